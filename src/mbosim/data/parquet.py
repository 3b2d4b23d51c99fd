"""Reading an event table back from the Parquet file `Events.to_parquet` wrote,
checked as the readers of recorded files check theirs."""

from __future__ import annotations

import datetime as dt
import hashlib
import json
import os
import re
import zoneinfo
from typing import Any, Final

import numpy as np

from mbosim.data.checks import RowChecks, tick_size_fault
from mbosim.data.codes import COLUMNS, PARQUET_DIGEST_KEY, PARQUET_FORMAT, PARQUET_KEY
from mbosim.data.events import Events
from mbosim.data.files import check_expansion, open_input
from mbosim.data.l2 import L2_PARQUET_KEY

__all__ = ["read_parquet"]

_ISO_DATE: Final = re.compile(r"\d{4}-\d{2}-\d{2}")
_BATCH_ROWS: Final = 1 << 20  # pyarrow's row group
_REQUIRED_KEYS: Final = ("source", "instrument", "tick_size", "time_zone")
_OPTIONAL_KEYS: Final = ("instrument_id", "date")  # written by every version, but defaulted
# Format 1 had no checksum of the metadata; its files still read (see `read_parquet`).
_FORMATS: Final = range(1, PARQUET_FORMAT + 1)


def read_parquet(path: str | os.PathLike[str], *, allow_large: bool = False) -> Events:
    """Reads a table written by `Events.to_parquet`, checked as the readers of
    recorded files check theirs.

    Refused, with a ValueError naming the file and the first bad row (0-based, as
    in `Events`) or key: a page whose checksum does not match (a flipped bit);
    metadata whose bytes do not match the SHA-256 stored beside them (a flipped
    bit in the footer), or without it; a column missing, of another type, with
    nulls, or not an events column; metadata that is not what `Events.metadata`
    gives (``source``, ``instrument``, ``time_zone`` strings and a time zone that
    exists, ``tick_size`` a number from 1e-9 to 1e6, ``date`` an ISO date or
    null, ``instrument_id`` an integer or null, no other keys); rows that break
    a promise of the readers (`mbosim.data.checks`: ``ts_ns`` going back in time,
    an unknown action or side, an add, cancel or modify without side B or A or
    without a price, a size that is not positive where it must be, a price
    beyond ±2**53 ticks). A file declaring more rows than fit 32 times its size
    in columns (and 64 MiB) is refused unless ``allow_large``. Raises
    FileNotFoundError for a missing file.

    A file of the first format, written before the metadata had a checksum,
    still reads, checked as before: it was sound when written, and refusing it
    would make every such file be converted again.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    name = os.fspath(path)
    try:
        fh = open_input(name)
    except FileNotFoundError:
        raise FileNotFoundError(f"{name}: no such file") from None
    with fh:
        size = os.fstat(fh.fileno()).st_size
        try:
            parquet = pq.ParquetFile(name, page_checksum_verification=True)
            meta = _parquet_metadata(parquet.metadata.metadata, name)  # the footer's key-value pairs
            kept = _parquet_columns(parquet.schema_arrow, name)
            rows = _declared_rows(parquet.metadata, kept, size, name, allow_large)
            columns = {column: np.empty(rows, COLUMNS[column]) for column in kept}
            checks = RowChecks(name, lambda row: f"row {row}")
            done = 0
            for batch in parquet.iter_batches(batch_size=_BATCH_ROWS, columns=kept):
                if done + batch.num_rows > rows:
                    raise ValueError(f"{name}: holds more rows than its metadata says ({rows:,})")
                for column, array in zip(kept, batch.columns):
                    if array.null_count:
                        raise ValueError(f"{name}: column {column!r} has a null at row "
                                         f"{done + array.is_null().index(True).as_py()}")
                    columns[column][done:done + batch.num_rows] = array.to_numpy()
                part = {column: values[done:done + batch.num_rows] for column, values in columns.items()}
                checks.check(ts=part["ts_ns"], action=part["action"], side=part["side"], price=part["price_ticks"],
                             size=part["size"], first=done)
                done += batch.num_rows
        except (pa.ArrowException, OSError, UnicodeDecodeError) as exc:  # the last: a damaged column name
            raise ValueError(f"{name}: not a readable Parquet file ({exc})") from None
    if done != rows:
        raise ValueError(f"{name}: holds {done:,} rows, not the {rows:,} its metadata says")
    checks.check_range(columns["price_ticks"])
    return Events(**columns, **meta)


def _parquet_metadata(stored: dict[bytes, bytes] | None, name: str) -> dict[str, Any]:
    """The Events metadata of the file, its checksum and every key checked."""
    stored = stored or {}
    raw, digest = stored.get(PARQUET_KEY), stored.get(PARQUET_DIGEST_KEY)
    key = PARQUET_KEY.decode()
    if raw is None:
        if L2_PARQUET_KEY in stored:
            raise ValueError(f"{name}: holds level-2 (market-by-price) data, not MBO events; read it with "
                             "mbosim.read_l2 for a level-2 backtest with a queue model")
        raise ValueError(f"{name}: not an mbosim events file (no {key} metadata)")
    # Checked before anything is read from the bytes: a flipped bit is a damaged
    # file, whatever the JSON then happens to say.
    if digest is not None and hashlib.sha256(raw).hexdigest().encode() != digest:
        raise ValueError(f"{name}: metadata {key} does not match its SHA-256: the file is damaged; "
                         "write it again from the recorded file")
    try:
        meta = json.loads(raw)
    except ValueError:
        raise ValueError(f"{name}: metadata {key} is not JSON") from None
    if not isinstance(meta, dict):
        raise ValueError(f"{name}: metadata {key} is not a JSON object")
    version = meta.pop("format", None)
    if isinstance(version, bool) or version not in _FORMATS:
        raise ValueError(f"{name}: unknown mbosim events format")
    if digest is None and version >= 2:
        raise ValueError(f"{name}: metadata {PARQUET_DIGEST_KEY.decode()} (the SHA-256 of {key}) is missing: "
                         "the file is damaged; write it again from the recorded file")
    for field in meta:
        if field not in _REQUIRED_KEYS + _OPTIONAL_KEYS:
            raise ValueError(f"{name}: metadata key {field!r} is unknown")
    for field in _REQUIRED_KEYS:
        if field not in meta:
            raise ValueError(f"{name}: metadata key {field!r} is missing")

    def bad(field: str, what: str) -> ValueError:
        return ValueError(f"{name}: metadata key {field!r} must be {what}, not {meta[field]!r}")

    for field in ("source", "instrument", "time_zone"):
        if not isinstance(meta[field], str):
            raise bad(field, "a string")
    try:
        zoneinfo.ZoneInfo(meta["time_zone"])
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        raise bad("time_zone", "an IANA time zone") from None
    fault = tick_size_fault(meta["tick_size"])
    if fault is not None:
        raise bad("tick_size", fault)
    meta["tick_size"] = float(meta["tick_size"])
    if meta.get("instrument_id") is not None and (isinstance(meta["instrument_id"], bool)
                                                  or not isinstance(meta["instrument_id"], int)):
        raise bad("instrument_id", "an integer or null")
    date = meta.get("date")
    if date is not None and not (isinstance(date, str) and _ISO_DATE.fullmatch(date) and _is_date(date)):
        raise bad("date", "an ISO date (YYYY-MM-DD) or null")
    return meta


def _is_date(text: str) -> bool:
    try:
        dt.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def _parquet_columns(schema: Any, name: str) -> list[str]:
    """The columns to read, each checked for its type; ts_event may be missing (a
    file written before the venue's clock was kept has one clock). Any other
    column is refused: the file is not ours, or its footer is damaged (a column
    name changed by a flipped bit would otherwise read as one missing)."""
    import pyarrow as pa

    for column in schema.names:
        if column not in COLUMNS:
            raise ValueError(f"{name}: column {column!r} is not an events column")
    kept = []
    for column, dtype in COLUMNS.items():
        if schema.get_field_index(column) < 0:
            if column == "ts_event":
                continue
            raise ValueError(f"{name}: column {column!r} is missing")
        field = schema.field(column)
        if field.type != pa.from_numpy_dtype(dtype):
            raise ValueError(f"{name}: column {column!r} has type {field.type}, not {pa.from_numpy_dtype(dtype)}")
        kept.append(column)
    return kept


def _declared_rows(metadata: Any, kept: list[str], size: int, name: str, allow_large: bool) -> int:
    """The row count the file declares, refused when implausible for its size."""
    # Only row-group figures: pyarrow aborts the process on some corrupt column
    # chunk metadata when Python asks for it (the read itself raises an error).
    rows = metadata.num_rows
    groups = [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]
    if rows < 0 or any(group < 0 for group in groups) or sum(groups) != rows:
        raise ValueError(f"{name}: corrupt: its row groups' row counts do not add up to {rows}")
    row_bytes = sum(COLUMNS[column].itemsize for column in kept)
    check_expansion(name, rows * row_bytes, size, "declares columns of", allow_large)
    return int(rows)
