"""Databento's CSV and JSON-lines exports of MBO records -> Events: the same table
as the DBN file they were exported from (see `read_dbn`).

The exports are what databento-dbn's encoders write (the ``dbn`` tool, the
``databento`` client's ``to_csv`` and ``to_json``, a batch download in the csv or
json encoding): CSV with its header row, or one JSON object per line; prices as
fixed-point integers (1e-9) or as decimals (``pretty_px``, the default of the
client), times as integer ns or ISO 8601 in UTC (``pretty_ts``), with or without
the ``symbol`` column (``map_symbols``); plain or zstd-compressed. pyarrow parses
each column and NumPy converts it: no Python object per record.
"""

from __future__ import annotations

import io
import os
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Final

import numpy as np

from mbosim.data.checks import RowChecks
from mbosim.data.codes import NO_PRICE
from mbosim.data.dbn import KEPT_FLAGS, mbo_events, open_source, pick_instrument, wanted_ids
from mbosim.data.events import Events
from mbosim.data.files import open_input

if TYPE_CHECKING:
    import pyarrow as pa  # type: ignore[import-untyped]

__all__ = ["CSV_COLUMNS", "export_kind", "read_dbn_export"]

# The columns of Databento's MBO CSV, in order; ``symbol`` follows when symbols are mapped.
CSV_COLUMNS: Final = ("ts_recv", "ts_event", "rtype", "publisher_id", "instrument_id", "action", "side", "price",
                      "size", "channel_id", "order_id", "flags", "ts_in_delta", "sequence")
_MBO_RTYPE: Final = 0xA0
_READ: Final = ("ts_recv", "ts_event", "rtype", "instrument_id", "action", "side", "price", "size", "order_id",
                "flags")
_INT32_MAX: Final = 2**31 - 1


def export_kind(head: bytes) -> str | None:
    """"csv" or "json" when ``head``, a file's (decompressed) first bytes, starts a
    Databento CSV or JSON-lines export of any schema; else None."""
    line = head.split(b"\n", 1)[0]
    if line.startswith(b"{") and b'"hd":{' in line:
        return "json"
    fields = line.rstrip(b"\r").split(b",")
    if b"rtype" in fields and b"publisher_id" in fields:
        return "csv"
    return None


def read_dbn_export(path: str | os.PathLike[str], *, instrument: int | str | None = None,
                    tick_size: float | None = None, allow_large: bool = False) -> Events:
    """Reads a Databento CSV or JSON-lines export of MBO records into the same
    Events as its DBN twin (``source`` "dbn"), with the same options and checks as
    `read_dbn`; a bad row is named by its line. Where the twin takes the date from
    its metadata, an export, which has none, takes the UTC date of its first
    record. Symbols come from the ``symbol`` column when there is one, else the
    instrument is named by its id. A compressed export may expand to 32 times its
    size (at least 64 MiB) unless ``allow_large``. Exports of other records than
    MBO, and anything else, are refused with a ValueError naming the file."""
    import pyarrow as pa

    name = os.fspath(path)
    with open_input(name) as fh:
        source = open_source(fh, name, allow_large)
        stream = io.BufferedReader(_Raw(source), 1 << 20)
        head = stream.peek(1 << 16)[:1 << 16]
        kind = export_kind(head)
        if kind is None:
            raise ValueError(f"{name}: not a Databento CSV or JSON export")
        try:
            table = _read_csv(stream, head, name) if kind == "csv" else _read_json(stream, name)
        except (pa.ArrowException, OSError) as exc:
            raise ValueError(f"{name}: not a readable Databento MBO {kind.upper()} export "
                             f"({' '.join(str(exc).split())})") from None
    first_line = 2 if kind == "csv" else 1
    return _events(table, name=name, first_line=first_line, instrument=instrument, tick_size=tick_size)


class _Raw(io.RawIOBase):
    """A file's bytes (decompressed if need be) as a raw stream for pyarrow."""

    def __init__(self, source: Any) -> None:
        self.source = source

    def readable(self) -> bool:
        return True

    def readinto(self, buffer: Any) -> int:
        return int(self.source.readinto(memoryview(buffer).cast("B")))


def _read_csv(stream: io.BufferedReader, head: bytes, name: str) -> pa.Table:
    import pyarrow as pa
    import pyarrow.csv as pacsv  # type: ignore[import-untyped]

    header = tuple(field.decode("utf-8", "replace")
                   for field in head.split(b"\n", 1)[0].rstrip(b"\r").split(b","))
    if header[:len(CSV_COLUMNS)] != CSV_COLUMNS or header[len(CSV_COLUMNS):] not in ((), ("symbol",)):
        if "order_id" not in header and "channel_id" not in header:
            raise ValueError(f"{name}: a Databento CSV export of other records than MBO (its columns: "
                             f"{', '.join(header)}); mbosim reads MBO records")
        raise ValueError(f"{name}: line 1: not the columns of Databento's MBO CSV ({', '.join(CSV_COLUMNS)}"
                         f"[, symbol]): {', '.join(header)}")
    types = {"ts_recv": pa.string(), "ts_event": pa.string(), "rtype": pa.uint8(), "instrument_id": pa.uint32(),
             "action": pa.string(), "side": pa.string(), "price": pa.string(), "size": pa.uint32(),
             "order_id": pa.uint64(), "flags": pa.uint8(), "symbol": pa.string()}
    kept = [*_READ, *header[len(CSV_COLUMNS):]]
    return pacsv.read_csv(stream, convert_options=pacsv.ConvertOptions(
        column_types={column: types[column] for column in kept}, include_columns=kept, null_values=[""],
        strings_can_be_null=True))


def _read_json(stream: io.BufferedReader, name: str) -> pa.Table:
    import pyarrow as pa
    import pyarrow.json as pajson  # type: ignore[import-untyped]

    header = pa.struct([("ts_event", pa.string()), ("rtype", pa.uint8()), ("publisher_id", pa.uint16()),
                        ("instrument_id", pa.uint32())])
    schema = pa.schema([("ts_recv", pa.string()), ("hd", header), ("action", pa.string()), ("side", pa.string()),
                        ("price", pa.string()), ("size", pa.uint32()), ("channel_id", pa.uint8()),
                        ("order_id", pa.string()), ("flags", pa.uint8()), ("ts_in_delta", pa.int32()),
                        ("sequence", pa.uint32()), ("symbol", pa.string())])
    table = pajson.read_json(stream, parse_options=pajson.ParseOptions(explicit_schema=schema,
                                                                       unexpected_field_behavior="error"))
    hd = table.column("hd").combine_chunks()
    columns = {column: table.column(column) for column in ("ts_recv", "action", "side", "price", "size",
                                                           "order_id", "flags")}
    columns.update({"ts_event": hd.field("ts_event"), "rtype": hd.field("rtype"),
                    "instrument_id": hd.field("instrument_id")})
    if hd.null_count:
        raise ValueError(f"{name}: line {hd.is_null().index(True).as_py() + 1}: hd is missing")
    if table.column("symbol").null_count < len(table):
        columns["symbol"] = table.column("symbol")
    return pa.table(columns)


def _events(table: pa.Table, *, name: str, first_line: int, instrument: int | str | None,
            tick_size: float | None) -> Events:
    """The Events of an export's rows: each column converted and checked, then
    the rows of one instrument made into Events as `read_dbn` makes them."""
    import pyarrow as pa

    def where(row: int) -> str:
        return f"line {row + first_line}"

    def fail(mask: np.ndarray, what: str | Callable[[int], str]) -> None:
        bad = np.flatnonzero(mask)
        if len(bad):
            row = int(bad[0])
            raise ValueError(f"{name}: {where(row)}: {what(row) if callable(what) else what}")

    arrays = {column: table.column(column).combine_chunks() for column in table.column_names}
    for column in _READ:
        if column != "price" and arrays[column].null_count:
            fail(arrays[column].is_null().to_numpy(zero_copy_only=False), f"{column} is missing")
    rtype = arrays["rtype"].to_numpy()
    fail(rtype != _MBO_RTYPE, lambda row: f"a record of rtype {rtype[row]}, not MBO ({_MBO_RTYPE}); "
                                          "mbosim reads MBO records")
    size = arrays["size"].to_numpy()
    fail(size > _INT32_MAX, "size does not fit 32 bits")
    order_id = _unsigned(arrays["order_id"], "order id", name)
    fail(order_id > np.iinfo(np.int64).max, "order id does not fit 63 bits")
    columns = {
        "ts_recv": _times(arrays["ts_recv"], "ts_recv", name), "ts_event": _times(arrays["ts_event"], "ts_event", name),
        "order_id": order_id.astype(np.int64), "price": _prices(arrays["price"], name),
        "size": size.astype(np.int32), "flags": arrays["flags"].to_numpy() & KEPT_FLAGS,
        "action": _chars(arrays["action"], "action", fail), "side": _chars(arrays["side"], "side", fail),
    }
    for column in ("ts_recv", "ts_event"):
        fail(columns[column] < 0, f"{column} out of range")
    checks = RowChecks(name, where, clock="ts_recv")
    checks.check(ts=columns["ts_recv"], action=columns["action"], side=columns["side"], price=columns["price"],
                 size=columns["size"], first=0)

    ids = arrays["instrument_id"].to_numpy().astype(np.int64)
    present, first = np.unique(ids, return_index=True)
    symbols: dict[int, str] = {}
    if "symbol" in arrays:  # the symbol of each instrument's first record: a few values only
        symbols = {int(i): str(s) for i, s in zip(present.tolist(), arrays["symbol"].take(pa.array(first)).to_pylist())
                   if s is not None}
    wanted = wanted_ids(instrument, symbols)
    instrument_id = pick_instrument(present.tolist(), symbols, instrument, name)
    rows = None
    if len(present) > 1 and wanted is not None:
        rows = np.flatnonzero(ids == instrument_id)
        columns = {column: values[rows] for column, values in columns.items()}
    start = int(columns["ts_recv"][0]) if len(columns["ts_recv"]) else None
    return mbo_events(columns, name=name, symbols=symbols, instrument_id=instrument_id, tick_size=tick_size,
                      where=where if rows is None else lambda row: where(int(rows[row])), promises=checks,
                      start_ns=start)


def _unsigned(array: pa.Array, what: str, name: str) -> np.ndarray:
    """An unsigned 64-bit column, from numbers or from the decimal text JSON gives."""
    import pyarrow as pa
    import pyarrow.compute as pc  # type: ignore[import-untyped]

    if pa.types.is_string(array.type):
        try:
            array = pc.cast(array, pa.uint64())
        except pa.ArrowInvalid as exc:
            raise ValueError(f"{name}: an {what} is not a whole number ({exc})") from None
    return array.to_numpy()


def _times(array: pa.Array, column: str, name: str) -> np.ndarray:
    """ns since the epoch from integer text, or from ISO 8601 in UTC (``...Z``)."""
    import pyarrow as pa
    import pyarrow.compute as pc

    iso = len(array) and pc.any(pc.match_substring(array, "T")).as_py()
    try:
        times = pc.cast(array, pa.timestamp("ns", tz="UTC")).cast(pa.int64()) if iso else pc.cast(array, pa.int64())
    except pa.ArrowInvalid as exc:
        form = "ISO 8601 times in UTC" if iso else "integer ns"
        raise ValueError(f"{name}: {column} is not all {form} (or out of range: {' '.join(str(exc).split())})") \
            from None
    return times.to_numpy()


def _prices(array: pa.Array, name: str) -> np.ndarray:
    """DBN's fixed-point prices (1e-9), from integers or from decimals; an empty
    price (undefined) is `NO_PRICE`."""
    import pyarrow as pa
    import pyarrow.compute as pc

    decimal = len(array) and pc.any(pc.match_substring(array, ".")).as_py()
    try:
        if not decimal:
            return np.array(pc.fill_null(pc.cast(array, pa.int64()), NO_PRICE).to_numpy(), np.int64)  # a copy
        fixed = pc.cast(array, pa.decimal128(38, 9))
    except pa.ArrowInvalid as exc:
        raise ValueError(f"{name}: a price is not a number of at most 9 decimals "
                         f"({' '.join(str(exc).split())})") from None
    # The unscaled integers, little-endian 128 bits each: the low word is the fixed-point price.
    words = np.frombuffer(fixed.buffers()[1], np.int64, count=2 * len(fixed), offset=16 * fixed.offset).reshape(-1, 2)
    low = words[:, 0].copy()
    if ((words[:, 1] != low >> 63) & ~fixed.is_null().to_numpy(zero_copy_only=False)).any():
        raise ValueError(f"{name}: a price does not fit DBN's 64-bit fixed-point prices")
    if fixed.null_count:
        low[fixed.is_null().to_numpy(zero_copy_only=False)] = NO_PRICE
    return low


def _chars(array: pa.Array, column: str, fail: Callable[..., None]) -> np.ndarray:
    """A column of one-character codes as their bytes."""
    import pyarrow.compute as pc

    lengths = pc.binary_length(array).to_numpy()
    fail(lengths != 1, lambda row: f"{column} {array[row].as_py()!r} is not one character")
    offsets = np.frombuffer(array.buffers()[1], np.int32, count=len(array) + 1, offset=4 * array.offset)
    start = int(offsets[0]) if len(array) else 0
    return np.frombuffer(array.buffers()[2] or b"", np.uint8)[start:start + len(array)].copy()
