"""Level-2 (market-by-price) data: the `L2Events` table every L2 reader returns,
and `to_l2`, which derives from MBO events what a depth feed shows."""

from __future__ import annotations

import dataclasses
import enum
import json
import os
from pathlib import Path
from typing import Any, Final

import numpy as np
import numpy.typing as npt

from mbosim.data.checks import freeze_columns
from mbosim.data.codes import NO_PRICE, Flag, Side
from mbosim.data.files import write_atomically

__all__ = ["L2_COLUMNS", "L2_PARQUET_KEY", "L2Action", "L2Events", "MbpRecords"]


class L2Action(enum.IntEnum):
    """What an L2 row says; the value is the ASCII code stored in `L2Events.action`."""

    UPDATE = ord("U")  # a level's new total size (0: it left the feed's window)
    TRADE = ord("T")  # a trade print: size traded at the price, side the aggressor's (N: not known)
    CLEAR = ord("R")  # the book is cleared; the levels that follow rebuild it


# The columns of `L2Events`, in order, with their dtypes.
L2_COLUMNS: Final = {
    "ts_ns": np.dtype(np.int64),
    "action": np.dtype(np.uint8),
    "side": np.dtype(np.uint8),
    "price_ticks": np.dtype(np.int64),
    "size": np.dtype(np.int64),
    "level": np.dtype(np.int32),
    "count": np.dtype(np.int32),
    "flags": np.dtype(np.uint8),
    "ts_event": np.dtype(np.int64),
}
# Where and in which version an L2 Parquet file keeps its metadata.
L2_PARQUET_KEY: Final = b"mbosim.l2events"
L2_PARQUET_FORMAT: Final = 1


@dataclasses.dataclass(frozen=True, eq=False)
class L2Events:
    """Level-2 records as columns: level updates and trade prints, in time order.

    Columns (NumPy arrays, read-only, contiguous, equal length):

    - ``ts_ns`` int64: receive time in ns, on the clock of `Events.ts_ns`;
      ``ts_event`` int64: the venue's matching time (equal to ``ts_ns`` where
      the source has one clock).
    - ``action`` uint8: an `L2Action` code: ``U`` a level update, ``T`` a trade
      print, ``R`` a clear.
    - ``side`` uint8: a `Side` code: the level's side (``U``); the aggressor's
      side of a print (``T``, ``N`` when the feed does not say); ``N`` (``R``).
    - ``price_ticks`` int64: in ticks of ``tick_size`` (`NO_PRICE` for a clear).
    - ``size`` int64: the level's new total size (``U``; 0 when the level left
      the window: emptied, or pushed beyond the ``levels``-th level of a full
      window, which a consumer tells apart by the window's worst price); the size
      traded (``T``).
    - ``level`` int32: the level's index on its side after the update, 0 the
      best (-1 when it left the window, and for prints and clears).
    - ``count`` int32: the orders at the level, where the feed says (-1 when not).
    - ``flags`` uint8: `Flag.LAST` on the last row of an event: the book is whole
      after it.

    Metadata as `Events` (``source``, ``instrument``, ``tick_size``,
    ``time_zone``, ``instrument_id``, ``date``) and ``levels``: the levels per
    side the feed shows (0: all of them).
    """

    ts_ns: npt.NDArray[np.int64]
    action: npt.NDArray[np.uint8]
    side: npt.NDArray[np.uint8]
    price_ticks: npt.NDArray[np.int64]
    size: npt.NDArray[np.int64]
    level: npt.NDArray[np.int32]
    count: npt.NDArray[np.int32]
    flags: npt.NDArray[np.uint8]
    source: str
    instrument: str
    tick_size: float
    time_zone: str
    levels: int
    instrument_id: int | None = None
    date: str | None = None
    ts_event: npt.NDArray[np.int64] | None = None

    def __post_init__(self) -> None:
        if self.ts_event is None:  # one clock
            object.__setattr__(self, "ts_event", self.ts_ns)
        freeze_columns(self, L2_COLUMNS, self.tick_size)
        if isinstance(self.levels, bool) or not isinstance(self.levels, int) or self.levels < 0:
            raise ValueError(f"L2Events.levels must be a non-negative integer, not {self.levels!r}")

    @classmethod
    def from_rows(cls, rows: list[tuple[int, str, str, int, int]], *, levels: int = 0, tick_size: float = 1.0,
                  instrument: str = "", time_zone: str = "UTC") -> L2Events:
        """A small table from ``(ts_ns, action, side, price_ticks, size)`` tuples with
        one-letter codes (``U``, ``T``, ``R``; ``B``, ``A``, ``N``); the last row of
        each time ends an event. Handy for scenarios and tests."""
        rows = list(rows)
        for number, row in enumerate(rows):
            if len(row) != 5:
                raise ValueError(f"row {number} has {len(row)} values, not 5 "
                                 "(ts_ns, action, side, price_ticks, size)")
            for name, code, kind in (("action", row[1], L2Action), ("side", row[2], Side)):
                if not (isinstance(code, str) and len(code) == 1 and ord(code) in set(kind)):
                    raise ValueError(f"row {number} has an unknown {name} {code!r}")
        ts = np.array([row[0] for row in rows], np.int64)
        last = np.ones(len(rows), bool)
        last[:-1] = ts[1:] != ts[:-1]
        return cls(ts_ns=ts, action=np.array([ord(row[1]) for row in rows], np.uint8),
                   side=np.array([ord(row[2]) for row in rows], np.uint8),
                   price_ticks=np.array([row[3] for row in rows], np.int64),
                   size=np.array([row[4] for row in rows], np.int64),
                   level=np.full(len(rows), -1, np.int32), count=np.full(len(rows), -1, np.int32),
                   flags=np.where(last, np.uint8(Flag.LAST), np.uint8(0)).astype(np.uint8), ts_event=ts,
                   source="rows", instrument=instrument, tick_size=float(tick_size), time_zone=time_zone,
                   levels=levels)

    def __len__(self) -> int:
        return len(self.ts_ns)

    def __getitem__(self, rows: slice) -> L2Events:
        """A slice of the rows, sharing memory with this table."""
        if not isinstance(rows, slice):
            raise TypeError("L2Events can be indexed only by a slice; columns are attributes")
        return dataclasses.replace(self, **{name: getattr(self, name)[rows] for name in L2_COLUMNS})

    def __repr__(self) -> str:
        depth = f"{self.levels} levels" if self.levels else "all levels"
        return (f"L2Events({len(self)} rows, {depth}, source={self.source!r}, instrument={self.instrument!r}, "
                f"tick_size={self.tick_size!r}, time_zone={self.time_zone!r})")

    def columns(self) -> dict[str, np.ndarray]:
        """The nine columns by name."""
        return {name: getattr(self, name) for name in L2_COLUMNS}

    def metadata(self) -> dict[str, Any]:
        """Everything but the columns, as plain values."""
        return {field.name: getattr(self, field.name)
                for field in dataclasses.fields(self) if field.name not in L2_COLUMNS}

    def book_at(self, row: int, depth: int | None = None) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """The book the rows up to and including ``row`` build, best first per side:
        ``(bids, asks)`` of (price_ticks, size), at most ``depth`` levels (the
        feed's ``levels`` when None). For checks and small tables; a replay keeps
        its own book."""
        book: dict[int, dict[int, int]] = {Side.BID: {}, Side.ASK: {}}
        stop = int(row) + 1
        for action, side, price, size in zip(self.action[:stop].tolist(), self.side[:stop].tolist(),
                                             self.price_ticks[:stop].tolist(), self.size[:stop].tolist()):
            if action == L2Action.CLEAR:
                book = {Side.BID: {}, Side.ASK: {}}
            elif action == L2Action.UPDATE:
                if size > 0:
                    book[side][price] = size
                else:
                    book[side].pop(price, None)
        keep = self.levels if depth is None else depth
        bids = sorted(book[Side.BID].items(), reverse=True)
        asks = sorted(book[Side.ASK].items())
        return (bids[:keep], asks[:keep]) if keep else (bids, asks)

    def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes the table to a Parquet file with page checksums; `read_l2` reads it
        back whole. Written beside ``path`` and renamed when complete."""
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        table = pa.table(self.columns())
        meta = {"format": L2_PARQUET_FORMAT, **self.metadata()}
        table = table.replace_schema_metadata({L2_PARQUET_KEY: json.dumps(meta).encode()})
        write_atomically(Path(os.fspath(path)), lambda fh: pq.write_table(
            table, fh, compression="zstd", write_page_checksum=True))


@dataclasses.dataclass(frozen=True, eq=False)
class MbpRecords:
    """Records shaped as Databento's MBP-1 / MBP-10 schemas, as columns.

    One record per book event (an add, cancel or modify) at a level inside the top
    ``levels`` levels of its side, before or after it, per trade print and per
    clear: ``ts_ns`` (``ts_recv``), ``ts_event``, ``action`` (A, C, M, T, R),
    ``side`` (the order's; a print's aggressor's), ``depth`` (the index of the
    level it touched, 0 the best), ``price_ticks``, ``size`` (the order quantity
    of the event; a print's size) and ``flags`` (`Flag.LAST` on the last record
    of an event, `Flag.SNAPSHOT` kept); then the book after it: ``bid_px``,
    ``ask_px`` (ticks; `NO_PRICE` where the side has fewer levels), ``bid_sz``,
    ``ask_sz``, ``bid_ct``, ``ask_ct`` (orders at the level), each of shape
    (records, ``levels``).
    """

    ts_ns: npt.NDArray[np.int64]
    ts_event: npt.NDArray[np.int64]
    action: npt.NDArray[np.uint8]
    side: npt.NDArray[np.uint8]
    depth: npt.NDArray[np.uint8]
    price_ticks: npt.NDArray[np.int64]
    size: npt.NDArray[np.int64]
    flags: npt.NDArray[np.uint8]
    bid_px: npt.NDArray[np.int64]
    ask_px: npt.NDArray[np.int64]
    bid_sz: npt.NDArray[np.int64]
    ask_sz: npt.NDArray[np.int64]
    bid_ct: npt.NDArray[np.int32]
    ask_ct: npt.NDArray[np.int32]
    levels: int
    tick_size: float
    instrument: str
    time_zone: str
    source: str = "mbp"
    instrument_id: int | None = None
    date: str | None = None

    def __len__(self) -> int:
        return len(self.ts_ns)

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, np.ndarray):
                view = value.view()
                view.flags.writeable = False
                object.__setattr__(self, field.name, view)


assert NO_PRICE == np.iinfo(np.int64).max  # an empty MBP level's price, as the engine writes it
