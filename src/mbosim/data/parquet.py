"""Reading an event table back from the Parquet file `Events.to_parquet` wrote,
checked as the readers of recorded files check theirs."""

from __future__ import annotations

import datetime as dt
import json
import math
import os
import re
import zoneinfo
from typing import Any, Final, NoReturn

import numpy as np

from mbosim.data.codes import COLUMNS, NO_PRICE, PARQUET_FORMAT, PARQUET_KEY, Action, Side
from mbosim.data.events import Events
from mbosim.data.files import check_expansion, open_input
from mbosim.data.l2 import L2_PARQUET_KEY

__all__ = ["read_parquet"]

_ISO_DATE: Final = re.compile(r"\d{4}-\d{2}-\d{2}")
_BATCH_ROWS: Final = 1 << 20  # pyarrow's row group
_REQUIRED_KEYS: Final = ("source", "instrument", "tick_size", "time_zone")
_OPTIONAL_KEYS: Final = ("instrument_id", "date")  # written by every version, but defaulted
_IS_ACTION: Final = np.isin(np.arange(256), list(Action))
_IS_SIDE: Final = np.isin(np.arange(256), list(Side))
_IS_BOOK: Final = np.isin(np.arange(256), [Action.ADD, Action.CANCEL, Action.MODIFY])
# By action: the smallest size a row may have (a modify's may be 0, a clear's anything).
_LEAST_SIZE: Final = np.where(np.arange(256) == Action.MODIFY, 0,
                              np.where(np.arange(256) == Action.CLEAR, np.iinfo(np.int32).min, 1)).astype(np.int32)
# By action | side << 8: a pair no row may have (unknown, or a book row without side B or A).
_BAD_PAIR: Final = ~(_IS_ACTION[None, :] & _IS_SIDE[:, None]
                     & ~(_IS_BOOK[None, :] & ~np.isin(np.arange(256), [Side.BID, Side.ASK])[:, None])).ravel()


def read_parquet(path: str | os.PathLike[str], *, allow_large: bool = False) -> Events:
    """Reads a table written by `Events.to_parquet`, checked as the readers of
    recorded files check theirs.

    Refused, with a ValueError naming the file and the first bad row (0-based, as
    in `Events`) or key: a page whose checksum does not match (a flipped bit); a
    column missing, of another type, with nulls, or not an events column;
    metadata that is not what `Events.metadata` gives (``source``,
    ``instrument``, ``time_zone`` strings and a time zone that exists,
    ``tick_size`` a positive finite number, ``date`` an ISO date or null,
    ``instrument_id`` an integer or null, no other keys); rows whose ``ts_ns``
    goes back in time, with an unknown action or side, an add, cancel or modify
    without side B or A or without a price, or a size that is not positive (a
    modify's may be 0, a clear's anything). A file declaring more rows than fit
    32 times its size in columns (and 64 MiB) is refused unless ``allow_large``.
    Raises FileNotFoundError for a missing file.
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
            meta = _parquet_metadata(parquet.schema_arrow.metadata, name)
            kept = _parquet_columns(parquet.schema_arrow, name)
            rows = _declared_rows(parquet.metadata, kept, size, name, allow_large)
            columns = {column: np.empty(rows, COLUMNS[column]) for column in kept}
            checks = _RowChecks(name)
            done = 0
            for batch in parquet.iter_batches(batch_size=_BATCH_ROWS, columns=kept):
                if done + batch.num_rows > rows:
                    raise ValueError(f"{name}: holds more rows than its metadata says ({rows:,})")
                for column, array in zip(kept, batch.columns):
                    if array.null_count:
                        raise ValueError(f"{name}: column {column!r} has a null at row "
                                         f"{done + array.is_null().index(True).as_py()}")
                    columns[column][done:done + batch.num_rows] = array.to_numpy()
                checks.check({column: values[done:done + batch.num_rows] for column, values in columns.items()},
                             done)
                done += batch.num_rows
        except (pa.ArrowException, OSError) as exc:
            raise ValueError(f"{name}: not a readable Parquet file ({exc})") from None
    if done != rows:
        raise ValueError(f"{name}: holds {done:,} rows, not the {rows:,} its metadata says")
    return Events(**columns, **meta)


def _parquet_metadata(schema_metadata: dict[bytes, bytes] | None, name: str) -> dict[str, Any]:
    """The Events metadata of the file, every key checked."""
    raw = (schema_metadata or {}).get(PARQUET_KEY)
    key = PARQUET_KEY.decode()
    if raw is None:
        if L2_PARQUET_KEY in (schema_metadata or {}):
            raise ValueError(f"{name}: holds level-2 (market-by-price) data, not MBO events; read it with "
                             "mbosim.read_l2 for a level-2 backtest with a queue model")
        raise ValueError(f"{name}: not an mbosim events file (no {key} metadata)")
    try:
        meta = json.loads(raw)
    except ValueError:
        raise ValueError(f"{name}: metadata {key} is not JSON") from None
    if not isinstance(meta, dict):
        raise ValueError(f"{name}: metadata {key} is not a JSON object")
    if meta.pop("format", None) != PARQUET_FORMAT:
        raise ValueError(f"{name}: unknown mbosim events format")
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
    tick = meta["tick_size"]
    if isinstance(tick, bool) or not isinstance(tick, (int, float)) or not 0 < tick < math.inf:
        raise bad("tick_size", "a positive finite number")
    meta["tick_size"] = float(tick)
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


class _RowChecks:
    """The promises of the readers of recorded files, checked a batch at a time;
    the first bad row is named."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.last_ts = np.iinfo(np.int64).min

    def check(self, rows: dict[str, np.ndarray], first: int) -> None:
        if not len(rows["ts_ns"]):
            return
        action, size, ts = rows["action"], rows["size"], rows["ts_ns"]
        # Counted, not looked up row by row: the fast way to learn that all is well.
        pairs = np.bincount((rows["side"].astype(np.uint16) << 8) | action, minlength=1 << 16)
        small = np.flatnonzero(size < 1)  # few: modifies to 0 and clears
        unpriced = np.flatnonzero(rows["price_ticks"] == NO_PRICE)  # few: clears
        if (ts[0] < self.last_ts or (ts[1:] < ts[:-1]).any() or pairs[_BAD_PAIR].any()
                or (size[small] < _LEAST_SIZE[action[small]]).any() or _IS_BOOK[action[unpriced]].any()):
            self._refuse(rows, first)
        self.last_ts = int(ts[-1])

    def _refuse(self, rows: dict[str, np.ndarray], first: int) -> NoReturn:
        """Raises for the first bad row of ``rows``, found the slow way."""
        action, side, size, ts = rows["action"], rows["side"], rows["size"], rows["ts_ns"]
        book = _IS_BOOK[action]
        problems = [
            (np.concatenate(([ts[0] < self.last_ts], ts[1:] < ts[:-1])), lambda i: "ts_ns goes back in time"),
            (~_IS_ACTION[action], lambda i: f"unknown action {_code(action[i])}"),
            (~_IS_SIDE[side], lambda i: f"unknown side {_code(side[i])}"),
            (book & (side != Side.BID) & (side != Side.ASK),
             lambda i: f"an add, cancel or modify needs side B or A, not {_code(side[i])}"),
            (book & (rows["price_ticks"] == NO_PRICE), lambda i: "an add, cancel or modify without a price"),
            (size < _LEAST_SIZE[action],
             lambda i: f"a modify's size {size[i]} is negative" if action[i] == Action.MODIFY else
             f"size {size[i]} is not positive"),
        ]
        row, what = min(((int(np.argmax(bad)), what) for bad, what in problems if bad.any()),
                        key=lambda item: item[0])
        raise ValueError(f"{self.name}: row {first + row}: {what(row)}")


def _code(value: int) -> str:
    """An action or side byte as it reads: 'X', or 0x05 when it is not printable."""
    return repr(chr(value)) if 32 < value < 127 else f"0x{value:02x}"
