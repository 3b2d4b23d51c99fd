"""Databento MBO files (DBN versions 1-3, zstd-compressed or plain) -> Events.

The metadata header is decoded by databento-dbn; the records, which have the same
56-byte MBO layout in all three versions, are read through a NumPy structured
view of the bytes.
"""

from __future__ import annotations

import contextlib
import datetime as dt
import mmap
import os
from collections.abc import Iterator
from typing import Final, NamedTuple

import databento_dbn
import numpy as np
import zstandard

from mbosim._ticks import to_ticks
from mbosim.events import NO_PRICE, Action, Events, Flag, Side

__all__ = ["read_dbn"]

ZSTD_MAGIC: Final = b"\x28\xb5\x2f\xfd"
DBN_MAGIC: Final = b"DBN"
_VERSIONS: Final = (1, 2, 3)
_MBO_RTYPE: Final = 0xA0
# Control records a live session writes between market data; they carry no book.
_CONTROL_RTYPES: Final = frozenset({0x15, 0x16, 0x17})  # error, symbol mapping, system
_PRICE_SCALE: Final = databento_dbn.FIXED_PRICE_SCALE  # prices are fixed-point 1e-9
_UNDEF_PRICE: Final = databento_dbn.UNDEF_PRICE
_MBO_FIELDS: Final = (
    ("length", "u1", 0), ("rtype", "u1", 1), ("publisher_id", "<u2", 2),
    ("instrument_id", "<u4", 4), ("ts_event", "<u8", 8), ("order_id", "<u8", 16),
    ("price", "<i8", 24), ("size", "<u4", 32), ("flags", "u1", 36), ("channel_id", "u1", 37),
    ("action", "u1", 38), ("side", "u1", 39), ("ts_recv", "<u8", 40),
    ("ts_in_delta", "<i4", 48), ("sequence", "<u4", 52),
)
_MBO_SIZE: Final = 56
_KEPT_FLAGS: Final = np.uint8(Flag.LAST | Flag.SNAPSHOT)
_IS_ACTION: Final = np.isin(np.arange(256), [a.value for a in Action])
_IS_SIDE: Final = np.isin(np.arange(256), [s.value for s in Side])
# Action (low byte) and side (high byte) read as one little-endian uint16.
_IS_ACTION_SIDE: Final = (_IS_ACTION[np.arange(1 << 16) & 0xFF] & _IS_SIDE[np.arange(1 << 16) >> 8])


def _mbo_dtype(record_size: int) -> np.dtype:
    names, formats, offsets = zip(*_MBO_FIELDS)
    return np.dtype({"names": list(names), "formats": list(formats), "offsets": list(offsets),
                     "itemsize": record_size})


def read_dbn(path: str | os.PathLike[str], *, instrument: int | str | None = None,
             tick_size: float | None = None) -> Events:
    """Reads a Databento MBO file (DBN version 1, 2 or 3; zstd-compressed or plain).

    Every MBO record of the instrument is kept, in file order. ``ts_ns`` is
    ``ts_recv`` (monotonic), ``ts_event`` the venue's time (a snapshot's can be a
    day old). Flags keep
    LAST and SNAPSHOT; the last record of a snapshot gets LAST when the file leaves
    it off, since the snapshot is one event.

    ``instrument`` (an id, or a symbol from the file's metadata) picks one
    instrument; a file with several needs it. ``tick_size`` is the price of a tick
    (0.25 for ES futures); without it the tick is the largest step that divides
    every price of the instrument in the file, which can be a multiple of the
    true tick on a short file. Raises ValueError naming the file (and record) for
    anything that is not a whole, readable MBO file, and FileNotFoundError.
    """
    name = os.fspath(path)
    with _mapped(name) as data:
        metadata, body_offset = _metadata(data, name)
        record_size = _MBO_SIZE + (8 if metadata.ts_out else 0)
        fields = _mbo_fields(data[body_offset:], record_size, name, body_offset)
        del data
    _check_fields(fields, name)

    symbols = _symbols_by_id(metadata)
    header = fields.header
    uniform = len(header) == 0 or bool((header == header[0]).all())
    ids = header[:1] >> np.uint64(32) if uniform else header >> np.uint64(32)
    instrument_id = _pick_instrument(ids, symbols, instrument, name)
    kept_rows = None
    if not uniform and instrument_id is not None and not (ids == instrument_id).all():
        kept_rows = np.flatnonzero(ids == instrument_id)
        fields = _Fields(*(column[kept_rows] for column in fields))

    price = fields.price.view(np.int64)
    priced = price != _UNDEF_PRICE
    all_priced = bool(priced.all())

    def where(i: int) -> str:  # only on the error path
        row = i if all_priced else np.flatnonzero(priced)[i]
        return f"record {int(row if kept_rows is None else kept_rows[row]) + 1}"

    step, ticks = to_ticks(price if all_priced else price[priced], tick_size,
                           unit=1 / _PRICE_SCALE, min_step=2, name=name, where=where)
    if not all_priced:
        priced_ticks = ticks
        ticks = np.full(len(price), NO_PRICE, np.int64)
        ticks[priced] = priced_ticks
    # size (u32), flags, channel, action, side: the fifth word of each record.
    word = fields.word4.view(np.uint8).reshape(-1, 8)
    flags = word[:, 4] & _KEPT_FLAGS
    # The snapshot is one event: its last row ends it even where the file has no LAST.
    in_snapshot = np.flatnonzero(flags & np.uint8(Flag.SNAPSHOT))
    if len(in_snapshot):
        run_ends = in_snapshot[np.append(np.diff(in_snapshot) != 1, True)]
        flags[run_ends] |= np.uint8(Flag.LAST)

    start = dt.datetime.fromtimestamp(metadata.start / 1e9, tz=dt.timezone.utc)
    return Events(
        ts_ns=fields.ts_recv.view(np.int64),
        action=np.ascontiguousarray(word[:, 6]),
        side=np.ascontiguousarray(word[:, 7]),
        price_ticks=ticks,
        size=np.ascontiguousarray(fields.word4.view(np.int32).reshape(-1, 2)[:, 0]),
        order_id=fields.order_id.view(np.int64),
        flags=flags,
        source="dbn",
        instrument=symbols.get(instrument_id, str(instrument_id)) if instrument_id is not None else "",
        tick_size=step / _PRICE_SCALE,
        time_zone="UTC",
        instrument_id=instrument_id,
        date=start.date().isoformat(),
        ts_event=fields.ts_event.view(np.int64),
    )


class _Fields(NamedTuple):
    """The 64-bit words of the MBO records that hold what is kept, as columns."""

    header: np.ndarray  # length, rtype, publisher_id, instrument_id
    ts_event: np.ndarray
    order_id: np.ndarray
    price: np.ndarray
    word4: np.ndarray  # size, flags, channel_id, action, side
    ts_recv: np.ndarray


_WORDS: Final = (0, 1, 2, 3, 4, 5)  # which 8-byte words of a record _Fields holds
_CHUNK: Final = 1 << 13  # records per copy step: the step's records stay in cache


@contextlib.contextmanager
def _mapped(name: str) -> Iterator[np.ndarray]:
    """The file's bytes: a plain file mapped into memory (read once, by the copy of
    its fields, instead of copied whole first), a compressed one decompressed."""
    with open(name, "rb") as fh:
        head = fh.read(8)
        if head[:4] == ZSTD_MAGIC:
            yield np.frombuffer(_decompress(head + fh.read(), name), dtype=np.uint8)
            return
        if os.fstat(fh.fileno()).st_size < 8:
            yield np.frombuffer(head, dtype=np.uint8)
            return
        mapping = mmap.mmap(fh.fileno(), 0, prot=mmap.PROT_READ,
                            flags=mmap.MAP_SHARED | getattr(mmap, "MAP_POPULATE", 0))
    try:
        yield np.frombuffer(mapping, dtype=np.uint8)
    finally:
        try:
            mapping.close()
        except BufferError:  # a view is still held (by a traceback): the GC closes it
            pass


def _mbo_fields(body: np.ndarray, record_size: int, name: str, offset: int) -> _Fields:
    """The kept words of every MBO record, skipping control records."""
    count = len(body) // record_size
    if len(body) % record_size == 0:
        fields = _copy_words(body.view("<u8").reshape(count, record_size // 8))
        expected = np.uint64(_MBO_RTYPE << 8 | record_size // 4)
        if ((fields.header & np.uint64(0xFFFF)) == expected).all():
            return fields
    records = _mbo_records(body, record_size, name, offset)
    return _copy_words(records.view(np.uint8).view("<u8").reshape(len(records), record_size // 8))


def _copy_words(words: np.ndarray) -> _Fields:
    # Column by column over the whole file would read every record five times from
    # memory; block by block each block is read once and then served from cache.
    count = len(words)
    columns = [np.empty(count, dtype=np.uint64) for _ in _WORDS]
    for start in range(0, count, _CHUNK):
        block = words[start:start + _CHUNK]
        for column, word in zip(columns, _WORDS):
            column[start:start + _CHUNK] = block[:, word]
    return _Fields(*columns)


def _decompress(data: bytes, name: str) -> bytes:
    """All zstd frames of the file; a frame cut short is an error, not a short read."""
    parts = []
    rest = data
    while rest:
        frame = zstandard.ZstdDecompressor().decompressobj(write_size=1 << 22)
        try:
            parts.append(frame.decompress(rest))
        except zstandard.ZstdError as exc:
            raise ValueError(f"{name}: corrupt zstd data ({exc})") from None
        if not frame.eof:
            raise ValueError(f"{name}: truncated: the zstd data ends inside a frame")
        rest = frame.unused_data
    return b"".join(parts)


def _metadata(buffer: np.ndarray, name: str) -> tuple[databento_dbn.Metadata, int]:
    data = buffer[:8].tobytes()
    if data[:3] != DBN_MAGIC:
        raise ValueError(f"{name}: not a DBN file (it starts with {data[:4]!r})")
    version = data[3] if len(data) > 3 else 0
    if version not in _VERSIONS:
        raise ValueError(f"{name}: DBN version {version} is not supported (1, 2 and 3 are)")
    if len(data) < 8:
        raise ValueError(f"{name}: truncated: the metadata header is cut short")
    end = 8 + int.from_bytes(data[4:8], "little")
    if end > len(buffer):
        raise ValueError(f"{name}: truncated: the metadata header is cut short")
    try:
        metadata = databento_dbn.Metadata.decode(
            buffer[:end].tobytes(), upgrade_policy=databento_dbn.VersionUpgradePolicy.AS_IS)  # type: ignore[arg-type]
    except databento_dbn.DBNError as exc:
        raise ValueError(f"{name}: corrupt DBN metadata ({exc})") from None
    schema = metadata.schema  # a Schema, or None when the file mixes schemas
    if schema is not None and str(getattr(schema, "value", schema)) != "mbo":
        raise ValueError(f"{name}: holds {getattr(schema, 'value', schema)} records, not MBO; "
                         "read_dbn reads MBO files")
    return metadata, end


def _rtype_name(rtype: int) -> str:
    try:
        return f"0x{rtype:02x} ({databento_dbn.RType.from_int(rtype).name})"
    except databento_dbn.DBNError:
        return f"0x{rtype:02x}"


def _mbo_records(body: np.ndarray, record_size: int, name: str, offset: int) -> np.ndarray:
    """The MBO records of a body that also holds other records (control records,
    say), as a structured array."""
    dtype = _mbo_dtype(record_size)
    words = record_size // 4
    # Some record is not a plain MBO record: walk runs of MBO records, viewing each
    # run at once, and step over the odd record between runs.
    runs = []
    pos = 0
    window = 1024
    while pos < len(body):
        count = min((len(body) - pos) // record_size, window)
        if count:
            run = body[pos:pos + count * record_size].view(dtype)
            odd = np.flatnonzero((run["length"] != words) | (run["rtype"] != _MBO_RTYPE))
            good = int(odd[0]) if len(odd) else count
            runs.append(run[:good])
            pos += good * record_size
            if good == count:
                window *= 2
                continue
            window = 1024
        at = offset + pos
        if len(body) - pos < 2:
            raise ValueError(f"{name}: truncated: the record at byte {at} is cut short")
        length, rtype = int(body[pos]) * 4, int(body[pos + 1])
        if length == 0:
            raise ValueError(f"{name}: corrupt: the record at byte {at} has length 0")
        if pos + length > len(body):
            raise ValueError(f"{name}: truncated: the record at byte {at} is cut short "
                             f"({len(body) - pos} of {length} bytes)")
        if rtype == _MBO_RTYPE:
            raise ValueError(f"{name}: corrupt: the MBO record at byte {at} has length {length}, "
                             f"not {record_size}")
        if rtype not in _CONTROL_RTYPES:
            raise ValueError(f"{name}: the record at byte {at} has type {_rtype_name(rtype)}, "
                             "not MBO; read_dbn reads MBO files")
        pos += length
    return np.concatenate(runs) if runs else np.zeros(0, dtype)


def _check_fields(fields: _Fields, name: str) -> None:
    """Refuses values no MBO record has; names the first bad record."""

    def fail(mask: np.ndarray, what: str) -> None:
        bad = np.flatnonzero(mask)
        if len(bad):
            raise ValueError(f"{name}: record {int(bad[0]) + 1}: {what}")

    action_side = fields.word4.view(np.uint16).reshape(-1, 4)[:, 3]
    if not _IS_ACTION_SIDE[action_side].all():
        word = fields.word4.view(np.uint8).reshape(-1, 8)
        fail(~_IS_ACTION[word[:, 6]], "unknown action")
        fail(~_IS_SIDE[word[:, 7]], "unknown side")
    sizes = fields.word4.view(np.int32).reshape(-1, 2)[:, 0]
    if len(sizes) and sizes.min() < 0:
        fail(sizes < 0, "size does not fit 32 bits")
    order_id = fields.order_id.view(np.int64)
    if len(order_id) and order_id.min() < 0:
        fail(order_id < 0, "order id does not fit 63 bits")
    ts = fields.ts_recv.view(np.int64)
    backwards = ts[1:] < ts[:-1]
    if backwards.any():
        fail(np.concatenate(([False], backwards)), "ts_recv goes backwards")
    if len(ts) and (ts[0] < 0 or ts[-1] < 0):  # sorted, so the ends bound the rest
        fail(ts < 0, "ts_recv out of range")
    venue = fields.ts_event.view(np.int64)
    if len(venue) and venue.min() < 0:
        fail(venue < 0, "ts_event out of range")


def _symbols_by_id(metadata: databento_dbn.Metadata) -> dict[int, str]:
    symbols = {}
    for raw_symbol, intervals in metadata.mappings.items():
        for interval in intervals:
            if str(interval["symbol"]).isdigit():
                symbols[int(interval["symbol"])] = raw_symbol
    return symbols


def _pick_instrument(ids: np.ndarray, symbols: dict[int, str], wanted: int | str | None,
                     name: str) -> int | None:
    if len(ids) == 0:
        present: list[int] = []
    elif (ids == ids[0]).all():
        present = [int(ids[0])]
    else:
        present = [int(i) for i in np.unique(ids)]
    listed = ", ".join(f"{symbols[i]} ({i})" if i in symbols else str(i) for i in present)
    if wanted is None:
        if len(present) > 1:
            raise ValueError(f"{name}: holds {len(present)} instruments: {listed}; "
                             "pick one with instrument=")
        return present[0] if present else None
    if isinstance(wanted, int) or str(wanted).isdigit():
        chosen = [int(wanted)]
    else:
        chosen = [i for i in present if symbols.get(i) == wanted]
    if not chosen or chosen[0] not in present:
        raise ValueError(f"{name}: no instrument {wanted!r} in the file; it holds {listed or 'none'}")
    if len(chosen) > 1:
        raise ValueError(f"{name}: symbol {wanted!r} names several instruments: "
                         f"{', '.join(map(str, chosen))}; pick one by id")
    return chosen[0]
