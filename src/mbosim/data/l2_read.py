"""One entry point for level-2 inputs: Databento MBP-1 / MBP-10 files and L2
Parquet files (mbosim's own, or a plain table of level updates and trades)."""

from __future__ import annotations

import json
import math
import numbers
import os
from typing import Any, Final

import numpy as np

from mbosim.data.codes import NO_PRICE, PARQUET_KEY, Flag, Side
from mbosim.data.dbn import DBN_MAGIC, ZSTD_MAGIC
from mbosim.data.files import check_expansion, open_input
from mbosim.data.l2 import L2_COLUMNS, L2_PARQUET_FORMAT, L2_PARQUET_KEY, L2Action, L2Events
from mbosim.data.mbp import read_mbp
from mbosim.data.ticks import to_ticks

__all__ = ["is_level2", "read_l2"]

_PARQUET_MAGIC: Final = b"PAR1"
_REQUIRED_KEYS: Final = ("source", "instrument", "tick_size", "time_zone", "levels")
_OPTIONAL_KEYS: Final = ("instrument_id", "date")
_PLAIN_REQUIRED: Final = ("ts_ns", "action", "side", "size")
_PLAIN_OPTIONAL: Final = ("ts_event", "level", "count", "flags", "price", "price_ticks")
_PRICE_UNIT: Final = 1e-9  # float prices of a plain table are read to this unit, then to ticks
_IS_L2_ACTION: Final = np.isin(np.arange(256), list(L2Action))
_IS_SIDE: Final = np.isin(np.arange(256), list(Side))


def read_l2(path: str | os.PathLike[str], *, instrument: int | str | None = None, tick_size: float | None = None,
            levels: int | None = None, allow_large: bool = False) -> L2Events:
    """Reads level-2 data: a Databento MBP-1 or MBP-10 file (`read_mbp`), a Parquet
    file written by `L2Events.to_parquet`, or a plain Parquet table of level
    updates and trades.

    A plain table has one row per level update or trade print, in time order:
    ``ts_ns`` (int64 ns, or a timestamp), ``action`` (``"U"`` a level's new total
    size, ``"T"`` a trade, ``"R"`` a clear), ``side`` (``"B"``/``"A"``; a trade's
    aggressor side, ``"N"`` when not known), ``price`` (float, in currency; or
    ``price_ticks`` int64 with ``tick_size``), ``size`` (integer: the level's new
    total, or the size traded); optionally ``ts_event``, ``level``, ``count`` and
    ``flags`` (`Flag.LAST` on each event's last row; without it each row time is
    one event). ``levels``: the levels per side the feed shows (0: all; a plain
    table's default), ``tick_size`` as for `read_dbn` (found from the prices
    without it). An MBO file is refused with a line saying to read it with
    `read_events`.
    """
    name = os.fspath(path)
    with open_input(name) as fh:
        head = fh.read(4)
    if head == ZSTD_MAGIC or head.startswith(DBN_MAGIC) or name.endswith((".dbn", ".dbn.zst")):
        if levels is not None:
            raise ValueError(f"{name}: levels= does not apply to an MBP file (its schema says)")
        return read_mbp(name, instrument=instrument, tick_size=tick_size, allow_large=allow_large)
    if head != _PARQUET_MAGIC:
        raise ValueError(f"{name}: not a DBN MBP or Parquet file; LOBSTER and other MBO files are read with "
                         "mbosim.read_events")
    if instrument is not None and not isinstance(instrument, str):
        raise ValueError(f"{name}: instrument= names a plain table's instrument (a string)")
    return _read_parquet(name, instrument=instrument, tick_size=tick_size, levels=levels, allow_large=allow_large)


def is_level2(path: str | os.PathLike[str]) -> bool:
    """Whether a file holds level-2 data (a DBN MBP-1 or MBP-10 file, an L2 Parquet
    file), judged from its header; anything else (MBO, LOBSTER, what no reader
    reads) is not, and its reader says what is wrong with it."""
    import databento_dbn

    from mbosim.data.dbn import _read, open_source

    name = os.fspath(path)
    with open_input(name) as fh:
        head = fh.read(4)
        fh.seek(0)
        if head == ZSTD_MAGIC or head.startswith(DBN_MAGIC):
            try:
                source = open_source(fh, name, allow_large=True)
                data = _read(source, 8)
                if data[:3] != DBN_MAGIC or len(data) < 8:
                    return False
                rest = _read(source, int.from_bytes(data[4:8], "little"))
                metadata = databento_dbn.Metadata.decode(
                    data + rest, upgrade_policy=databento_dbn.VersionUpgradePolicy.AS_IS)  # type: ignore[arg-type]
            except (ValueError, databento_dbn.DBNError):
                return False
            schema = metadata.schema
            return str(getattr(schema, "value", schema)) in ("mbp-1", "mbp-10")
    if head != _PARQUET_MAGIC:
        return False
    import pyarrow as pa
    import pyarrow.parquet as pq

    try:
        schema = pq.read_schema(name)
    except (pa.ArrowException, OSError):
        return False
    if L2_PARQUET_KEY in (schema.metadata or {}):
        return True
    # A plain table of level updates and trades: no order ids, and the L2 columns.
    names = set(schema.names)
    return PARQUET_KEY not in (schema.metadata or {}) and "order_id" not in names and \
        set(_PLAIN_REQUIRED) <= names and bool(names & {"price", "price_ticks"})


def _read_parquet(name: str, *, instrument: str | None, tick_size: float | None, levels: int | None,
                  allow_large: bool) -> L2Events:
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.parquet as pq  # type: ignore[import-untyped]

    size_on_disk = os.path.getsize(name)
    try:
        parquet = pq.ParquetFile(name, page_checksum_verification=True)
        metadata = parquet.schema_arrow.metadata or {}
        if PARQUET_KEY in metadata:
            raise ValueError(f"{name}: holds MBO (level-3) events, not level-2 data; read it with "
                             "mbosim.read_events for an exact backtest (mbosim.to_l2 gives its level-2 view)")
        check_expansion(name, parquet.metadata.num_rows * 48, size_on_disk, "declares columns of", allow_large)
        table = parquet.read()
    except (pa.ArrowException, OSError) as exc:
        raise ValueError(f"{name}: not a readable Parquet file ({exc})") from None
    if L2_PARQUET_KEY in metadata:
        if tick_size is not None or levels is not None or instrument is not None:
            raise ValueError(f"{name}: an mbosim L2 file carries its own metadata; tick_size=, levels= and "
                             "instrument= do not apply")
        return _ours(table, metadata[L2_PARQUET_KEY], name)
    return _plain(table, name, instrument=instrument or "", tick_size=tick_size, levels=levels)


def _ours(table: Any, raw: bytes, name: str) -> L2Events:
    try:
        meta = json.loads(raw)
    except ValueError:
        raise ValueError(f"{name}: metadata {L2_PARQUET_KEY.decode()} is not JSON") from None
    if not isinstance(meta, dict) or meta.pop("format", None) != L2_PARQUET_FORMAT:
        raise ValueError(f"{name}: unknown mbosim L2 format")
    for key in meta:
        if key not in _REQUIRED_KEYS + _OPTIONAL_KEYS:
            raise ValueError(f"{name}: metadata key {key!r} is unknown")
    for key in _REQUIRED_KEYS:
        if key not in meta:
            raise ValueError(f"{name}: metadata key {key!r} is missing")
    tick = meta["tick_size"]
    if isinstance(tick, bool) or not isinstance(tick, (int, float)) or not 0 < tick < math.inf:
        raise ValueError(f"{name}: metadata key 'tick_size' must be a positive finite number, not {tick!r}")
    meta["tick_size"] = float(tick)
    if set(table.column_names) != set(L2_COLUMNS):
        raise ValueError(f"{name}: its columns are not the L2 columns {list(L2_COLUMNS)}")
    columns = {}
    for column, dtype in L2_COLUMNS.items():
        array = table.column(column)
        if array.null_count:
            raise ValueError(f"{name}: column {column!r} has nulls")
        values = array.to_numpy()
        if values.dtype != dtype:
            raise ValueError(f"{name}: column {column!r} has type {values.dtype}, not {dtype}")
        columns[column] = values
    _check_rows(columns, name)
    try:
        return L2Events(**columns, **meta)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{name}: {exc}") from None


def _plain(table: Any, name: str, *, instrument: str, tick_size: float | None, levels: int | None) -> L2Events:
    import pyarrow as pa

    present = set(table.column_names)
    for column in present:
        if column not in _PLAIN_REQUIRED + _PLAIN_OPTIONAL:
            raise ValueError(f"{name}: column {column!r} is not a level-2 column (expected {list(_PLAIN_REQUIRED)}, "
                             f"price or price_ticks, and optionally {['ts_event', 'level', 'count', 'flags']})")
    for column in _PLAIN_REQUIRED:
        if column not in present:
            raise ValueError(f"{name}: column {column!r} is missing")
    if ("price" in present) == ("price_ticks" in present):
        raise ValueError(f"{name}: give either a price column (currency) or price_ticks (with tick_size=)")
    if "price_ticks" in present and tick_size is None:
        raise ValueError(f"{name}: a price_ticks column needs tick_size=")
    if levels is not None and (isinstance(levels, bool) or not isinstance(levels, numbers.Integral) or levels < 0):
        raise ValueError(f"levels must be a non-negative integer, not {levels!r}")
    for column in present:
        if table.column(column).null_count:
            raise ValueError(f"{name}: column {column!r} has nulls")

    def integers(column: str, dtype: Any) -> np.ndarray:
        array = table.column(column)
        if pa.types.is_timestamp(array.type):
            array = array.cast(pa.timestamp("ns")).cast(pa.int64())
        if not pa.types.is_integer(array.type):
            raise ValueError(f"{name}: column {column!r} must hold integers, not {array.type}")
        return array.to_numpy().astype(dtype)

    def codes(column: str) -> np.ndarray:
        import pyarrow.compute as pc  # type: ignore[import-untyped]

        array = table.column(column)
        if not (pa.types.is_string(array.type) or pa.types.is_large_string(array.type)):
            return integers(column, np.uint8)
        text = array.combine_chunks()
        array = text.cast(pa.large_binary())
        lengths = pc.binary_length(array).to_numpy(zero_copy_only=False)
        if (lengths != 1).any():
            bad = int(np.flatnonzero(lengths != 1)[0])
            raise ValueError(f"{name}: row {bad}: {column} {text[bad].as_py()!r} is not one letter")
        if not len(array):
            return np.empty(0, np.uint8)
        offsets = np.frombuffer(array.buffers()[1], np.int64)[array.offset:array.offset + len(array)]
        return np.frombuffer(array.buffers()[2], np.uint8)[offsets].copy()

    ts = integers("ts_ns", np.int64)
    action = codes("action")
    side = codes("side")
    size = integers("size", np.int64)
    n = len(ts)
    if "price" in present:
        price = table.column("price").to_numpy().astype(np.float64)
        scaled = np.where(action == L2Action.CLEAR, 0.0, price / _PRICE_UNIT)
        if not np.isfinite(scaled).all() or (np.abs(scaled) > 2**62).any():
            bad = int(np.flatnonzero(~np.isfinite(scaled) | (np.abs(scaled) > 2**62))[0])
            raise ValueError(f"{name}: row {bad}: price {price[bad]!r} is not a finite price")
        ticks = np.round(scaled).astype(np.int64)
        ticks[action == L2Action.CLEAR] = NO_PRICE
        step = to_ticks(ticks, tick_size, unit=_PRICE_UNIT, min_step=1, name=name, where=lambda i: f"row {i}")
        tick = step * _PRICE_UNIT
    else:
        ticks = integers("price_ticks", np.int64)
        tick = float(tick_size)  # type: ignore[arg-type]
    if "flags" in present:
        flags = integers("flags", np.uint8)
    else:
        last = np.ones(n, bool)
        last[:-1] = ts[1:] != ts[:-1]
        flags = np.where(last, np.uint8(Flag.LAST), np.uint8(0)).astype(np.uint8)
    columns = {
        "ts_ns": ts, "action": action, "side": side, "price_ticks": ticks, "size": size,
        "level": integers("level", np.int32) if "level" in present else np.full(n, -1, np.int32),
        "count": integers("count", np.int32) if "count" in present else np.full(n, -1, np.int32),
        "flags": flags, "ts_event": integers("ts_event", np.int64) if "ts_event" in present else ts.copy(),
    }
    _check_rows(columns, name)
    return L2Events(**columns, source="parquet", instrument=instrument, tick_size=float(round(tick, 12)),
                    time_zone="UTC", levels=int(levels or 0))


def _check_rows(columns: dict[str, np.ndarray], name: str) -> None:
    """Refuses, naming the first bad row: times going back, unknown actions or
    sides, a level update without side B or A or with a negative size, a trade
    whose size is not positive."""
    ts, action, side, size = columns["ts_ns"], columns["action"], columns["side"], columns["size"]
    update = action == L2Action.UPDATE
    trade = action == L2Action.TRADE
    problems = [
        (np.concatenate(([False], ts[1:] < ts[:-1])) if len(ts) else np.zeros(0, bool), "ts_ns goes back in time"),
        (~_IS_L2_ACTION[action], "unknown action (U, T or R)"),
        (~_IS_SIDE[side], "unknown side (B, A or N)"),
        (update & (side != Side.BID) & (side != Side.ASK), "a level update needs side B or A"),
        (update & (size < 0), "a level's size is negative"),
        (trade & (size < 1), "a trade's size is not positive"),
        ((update | trade) & (columns["price_ticks"] == NO_PRICE), "a level update or trade without a price"),
    ]
    bad = [(int(np.argmax(mask)), what) for mask, what in problems if mask.any()]
    if bad:
        row, what = min(bad)
        raise ValueError(f"{name}: row {row}: {what}")
