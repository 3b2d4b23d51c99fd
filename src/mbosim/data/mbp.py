"""Databento MBP-1 and MBP-10 files (DBN versions 1-3, zstd-compressed or plain)
-> `L2Events` (or `MbpRecords`, the records as they are).

The metadata header is decoded by databento-dbn; the records, which have the same
layout in all three versions, are read a chunk at a time and copied into columns
through a NumPy view of each chunk, as `read_dbn` does for MBO."""

from __future__ import annotations

import datetime as dt
import os
from typing import Final

import databento_dbn
import numpy as np
import numpy.typing as npt

from mbosim import _simcore
from mbosim.data.contracts import contract_for
from mbosim.data.dbn import (_VERSIONS, DBN_MAGIC, PRICE_SCALE, _read, _symbols_by_id, open_source, pick_instrument,
                             wanted_ids)
from mbosim.data.files import open_input
from mbosim.data.l2 import L2Events, MbpRecords
from mbosim.data.ticks import to_ticks

__all__ = ["read_mbp"]

_RTYPES: Final = {"mbp-1": (0x01, 1), "mbp-10": (0x0A, 10)}  # schema: (record type, levels)
_CONTROL_RTYPES: Final = frozenset({0x15, 0x16, 0x17})  # error, symbol mapping, system
_UNDEF: Final = np.iinfo(np.int64).max
_CHUNK_BYTES: Final = 1 << 22
_ACTIONS: Final = np.isin(np.arange(256), [ord(c) for c in "ACMTRFN"])
_SIDES: Final = np.isin(np.arange(256), [ord(c) for c in "BAN"])


def _record_dtype(levels: int, ts_out: bool) -> np.dtype:
    """One MBP record as the file lays it out (the same in DBN versions 1-3)."""
    level = np.dtype([("bid_px", "<i8"), ("ask_px", "<i8"), ("bid_sz", "<u4"), ("ask_sz", "<u4"),
                      ("bid_ct", "<u4"), ("ask_ct", "<u4")])
    layout = [("length", "u1"), ("rtype", "u1"), ("publisher_id", "<u2"), ("instrument_id", "<u4"),
              ("ts_event", "<i8"), ("price", "<i8"), ("size", "<u4"), ("action", "u1"), ("side", "u1"),
              ("flags", "u1"), ("depth", "u1"), ("ts_recv", "<i8"), ("ts_in_delta", "<i4"), ("sequence", "<u4"),
              ("levels", level, (levels,))]
    if ts_out:
        layout.append(("ts_out", "<u8"))
    return np.dtype(layout)


def read_mbp(path: str | os.PathLike[str], *, instrument: int | str | None = None, tick_size: float | None = None,
             allow_large: bool = False, form: str = "updates") -> L2Events | MbpRecords:
    """Reads a Databento MBP-1 or MBP-10 file (DBN version 1, 2 or 3; zstd or plain).

    ``form="updates"`` (default) gives `L2Events`: each record's trade print, and
    at every record that ends an event (`Flag.LAST`) the levels that differ from
    the window the previous one showed (see `to_l2`); ``form="mbp"`` gives the
    records as they are (`MbpRecords`). ``ts_ns`` is ``ts_recv``. ``instrument``
    and ``tick_size`` as for `read_dbn` (the tick comes from record and level
    prices). An MBO file is refused with a line saying to read it with
    `read_events`; anything else that is not a whole MBP file raises ValueError
    naming the file (and record).
    """
    if form not in ("updates", "mbp"):
        raise ValueError(f"form must be one of ['updates', 'mbp'], not {form!r}")
    name = os.fspath(path)
    with open_input(name) as fh:
        source = open_source(fh, name, allow_large)
        metadata, schema, body_at = _metadata(source, name)
        rtype, levels = _RTYPES[schema]
        dtype = _record_dtype(levels, bool(metadata.ts_out))
        symbols = _symbols_by_id(metadata)
        wanted = wanted_ids(instrument, symbols)
        chunks, present = _read_records(source, name, dtype, rtype, body_at, wanted)
    instrument_id = pick_instrument(sorted(present), symbols, instrument, name)
    records = np.concatenate(chunks) if chunks else np.empty(0, dtype)
    columns = _columns(records, name)
    symbol = symbols.get(instrument_id, str(instrument_id)) if instrument_id is not None else ""
    contract = contract_for(symbol)
    prices = np.concatenate([columns["price"], columns["bid_px"].ravel(), columns["ask_px"].ravel()])
    step = to_ticks(prices, tick_size, unit=1 / PRICE_SCALE, min_step=2, name=name,
                    where=lambda i: f"record {i % max(len(records), 1) + 1}",
                    contract_tick=contract.tick_size if contract else None)
    n = len(records)
    columns["price"] = prices[:n]
    columns["bid_px"] = prices[n:n + n * levels].reshape(n, levels)
    columns["ask_px"] = prices[n + n * levels:].reshape(n, levels)
    start = dt.datetime.fromtimestamp(metadata.start / 1e9, tz=dt.timezone.utc)
    meta = {"source": "dbn", "instrument": symbol, "tick_size": step / PRICE_SCALE, "time_zone": "UTC",
            "instrument_id": instrument_id, "date": start.date().isoformat()}
    if form == "mbp":
        return MbpRecords(ts_ns=columns["ts_recv"], ts_event=columns["ts_event"], action=columns["action"],
                          side=columns["side"], depth=columns["depth"], price_ticks=columns["price"],
                          size=columns["size"], flags=columns["flags"], bid_px=columns["bid_px"],
                          ask_px=columns["ask_px"], bid_sz=columns["bid_sz"], ask_sz=columns["ask_sz"],
                          bid_ct=columns["bid_ct"], ask_ct=columns["ask_ct"], levels=levels, **meta)
    rows = _simcore.mbp_to_l2(columns["ts_recv"], columns["ts_event"], columns["action"], columns["side"],
                              columns["price"], columns["size"], columns["flags"], columns["bid_px"],
                              columns["ask_px"], columns["bid_sz"], columns["ask_sz"], columns["bid_ct"],
                              columns["ask_ct"])
    return L2Events(**rows, levels=levels, **meta)


def records_to_l2(records: MbpRecords) -> L2Events:
    """The level updates and prints `MbpRecords` stand for (as `read_mbp` gives them)."""
    rows = _simcore.mbp_to_l2(records.ts_ns, records.ts_event, records.action, records.side, records.price_ticks,
                              records.size, records.flags, np.ascontiguousarray(records.bid_px),
                              np.ascontiguousarray(records.ask_px), np.ascontiguousarray(records.bid_sz),
                              np.ascontiguousarray(records.ask_sz), np.ascontiguousarray(records.bid_ct),
                              np.ascontiguousarray(records.ask_ct))
    return L2Events(**rows, levels=records.levels, source=records.source, instrument=records.instrument,
                    tick_size=records.tick_size, time_zone=records.time_zone, instrument_id=records.instrument_id,
                    date=records.date)


def _metadata(source: object, name: str) -> tuple[databento_dbn.Metadata, str, int]:
    data = _read(source, 8)  # type: ignore[arg-type]
    if data[:3] != DBN_MAGIC:
        raise ValueError(f"{name}: not a DBN file (it starts with {data[:4]!r})")
    version = data[3] if len(data) > 3 else 0
    if version not in _VERSIONS:
        raise ValueError(f"{name}: DBN version {version} is not supported (1, 2 and 3 are)")
    if len(data) < 8:
        raise ValueError(f"{name}: truncated: the metadata header is cut short")
    length = int.from_bytes(data[4:8], "little")
    rest = _read(source, length)  # type: ignore[arg-type]
    if len(rest) < length:
        raise ValueError(f"{name}: truncated: the metadata header is cut short")
    try:
        metadata = databento_dbn.Metadata.decode(
            data + rest, upgrade_policy=databento_dbn.VersionUpgradePolicy.AS_IS)  # type: ignore[arg-type]
    except databento_dbn.DBNError as exc:
        raise ValueError(f"{name}: corrupt DBN metadata ({exc})") from None
    schema = metadata.schema
    schema = None if schema is None else str(getattr(schema, "value", schema))
    if schema == "mbo":
        raise ValueError(f"{name}: holds MBO (level-3, market-by-order) records, not MBP; read it with "
                         "mbosim.read_events for an exact backtest (mbosim.to_l2 gives its level-2 view)")
    if schema not in _RTYPES:
        raise ValueError(f"{name}: holds {schema or 'mixed'} records, not MBP-1 or MBP-10; read_mbp reads "
                         "Databento's MBP-1 and MBP-10 files")
    return metadata, schema, 8 + length


def _read_records(source: object, name: str, dtype: np.dtype, rtype: int, at: int,
                  wanted: set[int] | None) -> tuple[list[np.ndarray], set[int]]:
    """The file's MBP records a chunk at a time, control records stepped over."""
    size = dtype.itemsize
    chunks: list[np.ndarray] = []
    present: set[int] = set()
    buffer = np.empty(_CHUNK_BYTES - _CHUNK_BYTES % size + size, np.uint8)
    carry = 0
    while True:
        got = source.readinto(memoryview(buffer)[carry:])  # type: ignore[attr-defined]
        filled = carry + got
        pos = 0
        while True:
            count = (filled - pos) // size
            if count:
                heads = buffer[pos:pos + count * size].reshape(count, size)[:, :2]
                odd = np.flatnonzero((heads[:, 0].astype(np.int64) * 4 != size) | (heads[:, 1] != rtype))
                good = int(odd[0]) if len(odd) else count
                if good:
                    records = buffer[pos:pos + good * size].view(dtype).copy()
                    ids = np.unique(records["instrument_id"])
                    present.update(int(i) for i in ids)
                    if wanted is not None:
                        records = records[np.isin(records["instrument_id"], list(wanted))]
                    chunks.append(records)
                    pos += good * size
            if filled - pos < 2:
                break
            length, kind = int(buffer[pos]) * 4, int(buffer[pos + 1])
            if kind == rtype and length == size:
                break  # a record cut by the chunk's end
            if length == 0:
                raise ValueError(f"{name}: corrupt: the record at byte {at + pos} has length 0")
            if kind == rtype:
                raise ValueError(f"{name}: corrupt: the MBP record at byte {at + pos} has length {length}, "
                                 f"not {size}")
            if kind == 0xA0:
                raise ValueError(f"{name}: the record at byte {at + pos} is MBO, not MBP; read it with "
                                 "mbosim.read_events")
            if kind not in _CONTROL_RTYPES:
                raise ValueError(f"{name}: the record at byte {at + pos} has type 0x{kind:02x}, not MBP")
            if pos + length > filled:
                break
            pos += length
        carry = filled - pos
        buffer[:carry] = buffer[pos:filled]
        at += pos
        if not got:
            break
    if carry:
        raise ValueError(f"{name}: truncated: the record at byte {at} is cut short ({carry} of {size} bytes)")
    return chunks, present


def _columns(records: np.ndarray, name: str) -> dict[str, npt.NDArray]:
    """The columns the L2 table keeps, checked: known actions and sides, receive
    times in order."""

    def fail(mask: np.ndarray, what: str) -> None:
        bad = np.flatnonzero(mask)
        if len(bad):
            raise ValueError(f"{name}: record {int(bad[0]) + 1}: {what}")

    action = records["action"].copy()
    side = records["side"].copy()
    ts = records["ts_recv"].copy()
    fail(~_ACTIONS[action], "unknown action")
    fail(~_SIDES[side], "unknown side")
    if len(ts):
        fail(np.concatenate(([ts[0] < 0], ts[1:] < ts[:-1])), "ts_recv goes backwards")
    levels = records["levels"]
    return {
        "ts_recv": ts, "ts_event": records["ts_event"].copy(), "action": action, "side": side,
        "depth": records["depth"].copy(), "price": records["price"].copy(),
        "size": records["size"].astype(np.int64), "flags": records["flags"].copy(),
        "bid_px": np.ascontiguousarray(levels["bid_px"]), "ask_px": np.ascontiguousarray(levels["ask_px"]),
        "bid_sz": levels["bid_sz"].astype(np.int64), "ask_sz": levels["ask_sz"].astype(np.int64),
        "bid_ct": levels["bid_ct"].astype(np.int32), "ask_ct": levels["ask_ct"].astype(np.int32),
    }
