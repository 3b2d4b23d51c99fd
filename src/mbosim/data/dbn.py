"""Databento MBO files (DBN versions 1-3, zstd-compressed or plain) -> Events.

The metadata header is decoded by databento-dbn. The records, which have the same
56-byte MBO layout in all three versions, are read a chunk at a time (a compressed
file is decompressed as it is read) and copied through a NumPy view of each chunk
into columns allocated once, so reading needs little more memory than the columns.
"""

from __future__ import annotations

import bisect
import datetime as dt
import os
from collections.abc import Callable
from typing import BinaryIO, Final

import databento_dbn
import numpy as np
import numpy.typing as npt

from mbosim.data.checks import RowChecks
from mbosim.data.codes import Flag
from mbosim.data.contracts import contract_for
from mbosim.data.events import Events
from mbosim.data.files import check_expansion, expansion_limit, open_input
from mbosim.data.ticks import to_ticks

__all__ = ["mbo_events", "open_source", "pick_instrument", "read_dbn", "wanted_ids"]

ZSTD_MAGIC: Final = b"\x28\xb5\x2f\xfd"
DBN_MAGIC: Final = b"DBN"
_VERSIONS: Final = (1, 2, 3)
_MBO_RTYPE: Final = 0xA0
# Control records a live session writes between market data; they carry no book.
_CONTROL_RTYPES: Final = frozenset({0x15, 0x16, 0x17})  # error, symbol mapping, system
PRICE_SCALE: Final = databento_dbn.FIXED_PRICE_SCALE  # prices are fixed-point 1e-9
_MBO_SIZE: Final = 56
KEPT_FLAGS: Final = np.uint8(Flag.LAST | Flag.SNAPSHOT)
_CHUNK_RECORDS: Final = 1 << 15  # records per read: about 2 MB, so a chunk's copies stay in cache
_COPY_BLOCK: Final = 1 << 12  # records per copy step: the step's records stay in the fastest cache
# The columns kept, filled from words 1-5 of each record.
_COLUMNS: Final = {"ts_recv": np.int64, "ts_event": np.int64, "order_id": np.int64, "price": np.int64,
                   "size": np.int32, "flags": np.uint8, "action": np.uint8, "side": np.uint8}


def read_dbn(path: str | os.PathLike[str], *, instrument: int | str | None = None,
             tick_size: float | None = None, allow_large: bool = False) -> Events:
    """Reads a Databento MBO file (DBN version 1, 2 or 3; zstd-compressed or plain).

    Every MBO record of the instrument is kept, in file order. ``ts_ns`` is
    ``ts_recv`` (monotonic), ``ts_event`` the venue's time (a snapshot's can be a
    day old). Flags keep LAST and SNAPSHOT; the last record of a snapshot gets LAST
    when the file leaves it off, since the snapshot is one event.

    ``instrument`` (an id, or a symbol from the file's metadata) picks one
    instrument; a file with several needs it. ``tick_size`` is the price of a tick
    (0.25 for ES futures). Without it the tick is the contract's when the symbol is
    a CME future the reader knows (`contract_for`) and every price fits it, and
    otherwise the largest step that divides every price, which can be a multiple
    of the true tick on a short file; a step that a few prices (under 0.1%, at most
    50) pull below the grid all others share is refused, naming them.

    A compressed file may expand to 32 times its size (at least 64 MiB); more is
    refused unless ``allow_large``. Raises ValueError naming the file (and record)
    for anything that is not a whole, readable MBO file, and FileNotFoundError.
    """
    name = os.fspath(path)
    with open_input(name) as fh:
        source = open_source(fh, name, allow_large)
        metadata, body_at = _metadata(source, name)
        symbols = _symbols_by_id(metadata)
        record_size = _MBO_SIZE + (8 if metadata.ts_out else 0)
        records = _Records(name, record_size, wanted_ids(instrument, symbols),
                           capacity=max(source.size_hint - body_at, 0) // record_size)
        _read_body(source, records, body_at)
    instrument_id = pick_instrument(sorted(records.present), symbols, instrument, name)
    return mbo_events(records.columns(), name=name, symbols=symbols, instrument_id=instrument_id, tick_size=tick_size,
                      where=lambda row: f"record {records.record_number(row)}", promises=records.promises,
                      start_ns=metadata.start)


def mbo_events(columns: dict[str, np.ndarray], *, name: str, symbols: dict[int, str], instrument_id: int | None,
               tick_size: float | None, where: Callable[[int], str], promises: RowChecks,
               start_ns: int | None) -> Events:
    """The Events of one instrument's MBO records, from their columns as `_COLUMNS`
    names them (prices in DBN's fixed-point units, flags but LAST and SNAPSHOT
    cleared), checked row by row by ``promises``: the snapshots' ends marked,
    prices in ticks (see `read_dbn`). ``where(row)`` names a row's place in the
    file; ``start_ns`` is the time whose UTC date is the data's."""
    _end_snapshots(columns["flags"])
    symbol = symbols.get(instrument_id, str(instrument_id)) if instrument_id is not None else ""
    contract = contract_for(symbol)
    step = to_ticks(columns["price"], tick_size, unit=1 / PRICE_SCALE, min_step=2, name=name, where=where,
                    contract_tick=contract.tick_size if contract else None)
    promises.check_range(columns["price"], step, where=where)
    date = None if start_ns is None else \
        dt.datetime.fromtimestamp(start_ns // 10**9, tz=dt.timezone.utc).date().isoformat()
    return Events(
        ts_ns=columns["ts_recv"], action=columns["action"], side=columns["side"],
        price_ticks=columns["price"], size=columns["size"], order_id=columns["order_id"],
        flags=columns["flags"], ts_event=columns["ts_event"],
        source="dbn", instrument=symbol, tick_size=step / PRICE_SCALE, time_zone="UTC",
        instrument_id=instrument_id, date=date,
    )


class _Records:
    """The MBO records of a file as they are read: checked, the instrument's kept in
    columns, the instruments present noted. Control records are stepped over."""

    def __init__(self, name: str, record_size: int, wanted: set[int] | None, capacity: int) -> None:
        self.name = name
        self.record_size = record_size
        self.wanted = wanted  # ids to keep; None keeps every row while one instrument is seen
        self.present: set[int] = set()
        self.count = 0  # MBO records seen
        self.kept = 0
        self.promises = RowChecks(name, lambda record: f"record {record + 1}", clock="ts_recv")
        self._columns = {field: np.empty(capacity, dtype) for field, dtype in _COLUMNS.items()}
        self.block = np.empty((6, _COPY_BLOCK), np.uint64)  # words 0-5 of a block of records
        self.header = np.empty(_CHUNK_RECORDS, np.uint64)  # length, rtype, publisher, instrument
        self.action_side = np.empty(_CHUNK_RECORDS, np.uint16)
        # Runs of kept rows: (first row, its record number, record offsets in the
        # chunk of each row when not all its rows were kept).
        self.runs: list[tuple[int, int, np.ndarray | None]] = []
        self.expected = np.uint16(_MBO_RTYPE << 8 | record_size // 4)

    def take(self, data: npt.NDArray[np.uint8], at: int) -> int:
        """Takes the whole records at the start of ``data`` (at byte ``at`` of the
        file); returns the bytes taken. The rest is a record the chunk's end cuts."""
        size = self.record_size
        pos = 0
        while True:
            count = (len(data) - pos) // size
            view = data[pos:pos + count * size].view("<u2").reshape(count, size // 2)
            odd = np.flatnonzero(view[:, 0] != self.expected)  # length and rtype of each record
            good = int(odd[0]) if len(odd) else count
            if good:
                self._keep(data[pos:pos + good * size].reshape(good, size))
                pos += good * size
            if pos + 2 > len(data):
                return pos
            length, rtype = int(data[pos]) * 4, int(data[pos + 1])
            if good == count and length == size and rtype == _MBO_RTYPE:
                return pos  # an MBO record, cut
            if length == 0:
                raise ValueError(f"{self.name}: corrupt: the record at byte {at + pos} has length 0")
            if rtype == _MBO_RTYPE:
                raise ValueError(f"{self.name}: corrupt: the MBO record at byte {at + pos} has length "
                                 f"{length}, not {size}")
            if rtype not in _CONTROL_RTYPES:
                raise ValueError(f"{self.name}: the record at byte {at + pos} has type "
                                 f"{_rtype_name(rtype)}, not MBO; read_dbn reads MBO files")
            if pos + length > len(data):
                return pos
            pos += length

    def truncated(self, rest: npt.NDArray[np.uint8], at: int) -> ValueError:
        """The error for a file that ends inside the record ``rest`` starts."""
        if len(rest) < 2:
            return ValueError(f"{self.name}: truncated: the record at byte {at} is cut short")
        return ValueError(f"{self.name}: truncated: the record at byte {at} is cut short "
                          f"({len(rest)} of {int(rest[0]) * 4} bytes)")

    def _keep(self, records: npt.NDArray[np.uint8]) -> None:
        """Copies a run of MBO records into the columns after the rows kept, checks
        them there, and keeps those of the instrument."""
        count = len(records)
        first = self.count
        self.count += count
        start = self.kept
        self._reserve(start + count)
        rows = {field: self._columns[field][start:start + count] for field in _COLUMNS}
        header, action_side = self.header[:count], self.action_side[:count]
        words = records.view("<u8")
        # A block at a time: the block's words are transposed into a small buffer
        # that stays in cache, then copied out row by row (strided copies straight
        # from the records cost twice as much).
        for at in range(0, count, _COPY_BLOCK):
            end = min(at + _COPY_BLOCK, count)
            block = self.block[:, :end - at]
            np.copyto(block, words[at:end, :6].T)
            header[at:end] = block[0]
            for field, word in (("ts_event", 1), ("order_id", 2), ("price", 3), ("ts_recv", 5)):
                rows[field][at:end] = block[word].view(np.int64)
            rows["size"][at:end] = block[4].view(np.int32)[0::2]
            word4 = block[4].view(np.uint8).reshape(-1, 8)  # size, flags, channel, action, side
            np.bitwise_and(word4[:, 4], KEPT_FLAGS, out=rows["flags"][at:end])
            rows["action"][at:end] = word4[:, 6]
            rows["side"][at:end] = word4[:, 7]
            action_side[at:end] = block[4].view("<u2")[3::4]
        self._check(rows, action_side, first)

        keep: npt.NDArray[np.bool_] | None = None  # None: every row
        if (header == header[0]).all():
            instrument = int(header[0] >> np.uint64(32))
            self.present.add(instrument)
            if self.wanted is not None and instrument not in self.wanted:
                return
        else:
            instruments = header >> np.uint64(32)
            self.present.update(int(i) for i in np.unique(instruments))
            if self.wanted is not None:
                keep = np.isin(instruments, list(self.wanted))
        if self.wanted is None and len(self.present) > 1:
            return  # several instruments and none picked: an error once all are known
        if keep is None or keep.all():
            self.runs.append((start, first, None))
        else:
            count = int(np.count_nonzero(keep))
            for column in rows.values():
                column[:count] = column[keep]
            self.runs.append((start, first, np.flatnonzero(keep).astype(np.uint32)))
        self.kept += count

    def _check(self, rows: dict[str, np.ndarray], action_side: np.ndarray, first: int) -> None:
        """Refuses values no MBO record has, then rows that break a promise of the
        readers (`RowChecks`); names the first bad record."""

        def fail(mask: np.ndarray, what: str) -> None:
            bad = np.flatnonzero(mask)
            if len(bad):
                raise ValueError(f"{self.name}: record {first + int(bad[0]) + 1}: {what}")

        if rows["size"].min() < 0:
            fail(rows["size"] < 0, "size does not fit 32 bits")
        if rows["order_id"].min() < 0:
            fail(rows["order_id"] < 0, "order id does not fit 63 bits")
        if rows["ts_event"].min() < 0:
            fail(rows["ts_event"] < 0, "ts_event out of range")
        self.promises.check(ts=rows["ts_recv"], action=rows["action"], side=rows["side"], price=rows["price"],
                            size=rows["size"], first=first, pairs=action_side)
        if rows["ts_recv"][0] < 0:  # in order now, so the first bounds the rest
            fail(rows["ts_recv"] < 0, "ts_recv out of range")

    def _reserve(self, rows: int) -> None:
        capacity = len(self._columns["ts_recv"])
        if rows > capacity:  # only when a compressed file did not declare its size
            for column in self._columns.values():
                column.resize(max(rows, capacity + capacity // 2, _CHUNK_RECORDS), refcheck=False)

    def columns(self) -> dict[str, np.ndarray]:
        """The kept columns, their spare capacity handed back."""
        for column in self._columns.values():
            column.resize(self.kept, refcheck=False)
        return self._columns

    def record_number(self, row: int) -> int:
        """The 1-based number among the file's MBO records of kept row ``row``."""
        run = bisect.bisect_right(self.runs, row, key=lambda r: r[0]) - 1
        start, first, offsets = self.runs[run]
        return first + (row - start if offsets is None else int(offsets[row - start])) + 1


# ---- the file's bytes --------------------------------------------------------------

class _Plain:
    """A plain file's bytes, read in order into buffers of ours (never mapped: a
    file that another process cuts short would kill the reader with SIGBUS)."""

    def __init__(self, fh: BinaryIO, name: str, size: int) -> None:
        self.fh, self.name, self.size = fh, name, size
        self.size_hint = size
        self.pos = 0

    def readinto(self, buffer: memoryview) -> int:
        """Fills ``buffer`` from the file; fewer bytes only at its end (0 there)."""
        want = min(len(buffer), self.size - self.pos)  # what was there when opened
        got = 0
        while got < want:
            n = self.fh.readinto(buffer[got:want])
            if not n:
                raise ValueError(f"{self.name}: changed size while being read ({self.pos + got:,} "
                                 f"of {self.size:,} bytes were there)")
            got += n
        self.pos += got
        return got


class _Zstd:
    """A zstd-compressed file's bytes, decompressed as they are read; refuses to
    expand beyond `expansion_limit` unless allowed."""

    def __init__(self, fh: BinaryIO, name: str, size: int, allow_large: bool) -> None:
        import pyarrow as pa  # type: ignore[import-untyped]

        self.name, self.size, self.allow_large = name, size, allow_large
        declared = _declared_size(fh)
        if declared is not None:
            check_expansion(name, declared, size, "decompresses to", allow_large)
        fh.seek(0)
        limit = expansion_limit(size)
        # Columns for what the frames declare; a guess, grown if need be, when they do not.
        self.size_hint = declared if declared is not None and declared <= limit else min(8 * size, limit)
        self.limit = None if allow_large else limit
        self.out = 0
        self.stream = pa.CompressedInputStream(pa.PythonFile(fh, mode="r"), "zstd")
        self.errors = (OSError, pa.ArrowException)

    def readinto(self, buffer: memoryview) -> int:
        """Fills ``buffer`` with decompressed bytes; fewer only at the end (0 there)."""
        got = 0
        while got < len(buffer):
            try:
                n = self.stream.readinto(buffer[got:])
            except self.errors as exc:  # the zstd library's, through pyarrow
                if "Truncated" in str(exc):
                    raise ValueError(f"{self.name}: truncated: the zstd data ends inside a frame") from None
                raise ValueError(f"{self.name}: corrupt zstd data ({exc})") from None
            if not n:
                break
            got += n
        self.out += got
        if self.limit is not None and self.out > self.limit:
            check_expansion(self.name, self.out, self.size, "decompresses to", self.allow_large)
        return got


def open_source(fh: BinaryIO, name: str, allow_large: bool) -> _Plain | _Zstd:
    size = os.fstat(fh.fileno()).st_size
    head = fh.read(4)
    fh.seek(0)
    return _Zstd(fh, name, size, allow_large) if head == ZSTD_MAGIC else _Plain(fh, name, size)


def _read(source: _Plain | _Zstd, count: int) -> bytes:
    """Up to ``count`` bytes of the source (fewer at its end), a megabyte at a time:
    a count the file declares is not trusted with memory before the bytes come."""
    data = bytearray()
    while len(data) < count:
        piece = bytearray(min(count - len(data), 1 << 20))
        got = source.readinto(memoryview(piece))
        data += piece[:got]
        if got < len(piece):
            break
    return bytes(data)


def _read_body(source: _Plain | _Zstd, records: _Records, at: int) -> None:
    """Feeds the records after the metadata to ``records``, a chunk at a time."""
    buffer = np.empty(_CHUNK_RECORDS * records.record_size, np.uint8)
    carry = 0  # bytes of a record cut by the previous chunk's end
    while True:
        got = source.readinto(memoryview(buffer)[carry:])
        if not got:
            break
        filled = carry + got
        taken = records.take(buffer[:filled], at)
        carry = filled - taken
        buffer[:carry] = buffer[taken:filled]
        at += taken
    if carry:
        raise records.truncated(buffer[:carry], at)


def _declared_size(fh: BinaryIO) -> int | None:
    """The bytes the file's zstd frames declare they decompress to, walking the
    frames' block headers; None when a frame does not say (or the frames cannot be
    walked: the decompressor says what is wrong then)."""
    import zstandard

    total = pos = 0
    while True:
        fh.seek(pos)
        head = fh.read(18)
        if not head:
            return total
        magic = int.from_bytes(head[:4], "little")
        if len(head) >= 8 and magic & 0xFFFFFFF0 == 0x184D2A50:  # a skippable frame
            pos += 8 + int.from_bytes(head[4:8], "little")
            continue
        try:
            frame = zstandard.get_frame_parameters(head)
            pos += zstandard.frame_header_size(head)
        except zstandard.ZstdError:
            return None
        if frame.content_size == zstandard.CONTENTSIZE_UNKNOWN:
            return None
        total += frame.content_size
        while True:
            fh.seek(pos)
            block = int.from_bytes(fh.read(3).ljust(3, b"\xff"), "little")
            kind = block >> 1 & 3
            if kind == 3:  # reserved: not zstd, or cut short
                return None
            pos += 3 + (1 if kind == 1 else block >> 3)
            if block & 1:
                break
        pos += 4 if frame.has_checksum else 0


def _metadata(source: _Plain | _Zstd, name: str) -> tuple[databento_dbn.Metadata, int]:
    data = _read(source, 8)
    if data[:3] != DBN_MAGIC:
        if data.startswith((b"ts_recv,", b"ts_event,", b'{"ts_recv"', b'{"hd"')):
            raise ValueError(f"{name}: a Databento CSV or JSON export, not DBN; read it with read_events or "
                             "read_dbn_export")
        raise ValueError(f"{name}: not a DBN file (it starts with {data[:4]!r})")
    version = data[3] if len(data) > 3 else 0
    if version not in _VERSIONS:
        raise ValueError(f"{name}: DBN version {version} is not supported (1, 2 and 3 are)")
    if len(data) < 8:
        raise ValueError(f"{name}: truncated: the metadata header is cut short")
    length = int.from_bytes(data[4:8], "little")
    rest = _read(source, length)
    if len(rest) < length:
        raise ValueError(f"{name}: truncated: the metadata header is cut short")
    try:
        metadata = databento_dbn.Metadata.decode(
            data + rest, upgrade_policy=databento_dbn.VersionUpgradePolicy.AS_IS)  # type: ignore[arg-type]
    except databento_dbn.DBNError as exc:
        raise ValueError(f"{name}: corrupt DBN metadata ({exc})") from None
    schema = metadata.schema  # a Schema, or None when the file mixes schemas
    if schema is not None and str(getattr(schema, "value", schema)) != "mbo":
        kind = str(getattr(schema, "value", schema))
        if kind in ("mbp-1", "mbp-10"):
            raise ValueError(f"{name}: holds {kind.upper()} (level-2, market-by-price) records, not MBO; read "
                             "it with mbosim.read_l2 for a level-2 backtest with a queue model")
        raise ValueError(f"{name}: holds {kind} records, not MBO; read_dbn reads MBO files")
    return metadata, 8 + length


def _rtype_name(rtype: int) -> str:
    try:
        return f"0x{rtype:02x} ({databento_dbn.RType.from_int(rtype).name})"
    except databento_dbn.DBNError:
        return f"0x{rtype:02x}"


# ---- instruments and snapshots ------------------------------------------------------

def _end_snapshots(flags: npt.NDArray[np.uint8]) -> None:
    """Sets LAST on the last row of every run of SNAPSHOT rows: a snapshot is one event."""
    snapshot = np.uint8(Flag.SNAPSHOT)
    for start in range(0, len(flags), _CHUNK_RECORDS):
        block = flags[start:start + _CHUNK_RECORDS + 1]  # one row beyond: a run may end there
        in_snapshot = (block & snapshot) != 0
        ends = np.flatnonzero(in_snapshot[:-1] & ~in_snapshot[1:])
        if start + len(block) == len(flags) and in_snapshot[-1]:
            ends = np.append(ends, len(block) - 1)
        block[ends] |= np.uint8(Flag.LAST)


def _symbols_by_id(metadata: databento_dbn.Metadata) -> dict[int, str]:
    symbols = {}
    for raw_symbol, intervals in metadata.mappings.items():
        for interval in intervals:
            if str(interval["symbol"]).isdigit():
                symbols[int(interval["symbol"])] = raw_symbol
    return symbols


def wanted_ids(wanted: int | str | None, symbols: dict[int, str]) -> set[int] | None:
    """The instrument ids whose rows to keep: None keeps every row (and a file of
    several instruments is refused once read)."""
    if wanted is None:
        return None
    if isinstance(wanted, int) or str(wanted).isdigit():
        return {int(wanted)}
    return {i for i, symbol in symbols.items() if symbol == wanted}


def pick_instrument(present: list[int], symbols: dict[int, str], wanted: int | str | None,
                    name: str) -> int | None:
    listed = ", ".join(f"{symbols[i]} ({i})" if i in symbols else str(i) for i in present)
    if wanted is None:
        if len(present) > 1:
            raise ValueError(f"{name}: holds {len(present)} instruments: {listed}; "
                             "pick one with instrument=")
        return present[0] if present else None
    chosen = sorted(wanted_ids(wanted, symbols) or ())
    chosen = [i for i in chosen if i in present] if len(chosen) > 1 else chosen
    if not chosen or chosen[0] not in present:
        raise ValueError(f"{name}: no instrument {wanted!r} in the file; it holds {listed or 'none'}")
    if len(chosen) > 1:
        raise ValueError(f"{name}: symbol {wanted!r} names several instruments: "
                         f"{', '.join(map(str, chosen))}; pick one by id")
    return chosen[0]
