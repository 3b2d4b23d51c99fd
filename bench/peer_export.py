"""Writes a recorded file's events as the L3 (market-by-order) feed of the peer
backtester, hftbacktest, for the peer benchmark (bench/peer.py).

Runs in our environment: it reads the file with ``mbosim.read_events`` and writes
an .npz in bench/.cache/ holding

- ``data``: the feed in hftbacktest's event layout (``ev`` flags, ``exch_ts``,
  ``local_ts``, ``px``, ``qty``, ``order_id``, ``ival``, ``fval``), with
  ``exch_ts`` = ``ts_event`` and ``local_ts`` = ``ts_ns``;
- ``batch_ts``, ``batch_bid``, ``batch_ask``: the recorded touch (in ticks) after
  the last row of each receive time, the answer the peer's book is checked
  against (``NO_BID``/``NO_ASK`` for an empty side);
- ``tick_size``, ``lot_size``, ``rows`` (rows read) and what the mapping changed.

How our actions map (hftbacktest's L3 exchange fails with "order not found" on any
event naming an order it does not hold, so none is written):

- A: an add. An add naming a live order replaces it (a modify).
- C (size removed): a cancel when it removes all that is left, else a modify to
  the rest at the same price (hftbacktest keeps the order's place when its size
  goes down, as venues do).
- M (new total size): a modify (a move or a size increase goes to the back); a
  modify to nothing is a cancel; one naming an order never seen is an add.
- F (fill of a resting order): a fill naming the order, on the order's own side
  (some DBN fills have side N, and hftbacktest skips fills without a side). It
  fills our orders queued ahead of that order at its price; the C or M that
  follows takes the size off the book, as in DBN and in our LOBSTER rows (a type 4
  execution is an F row, then a C row). A HIDDEN fill (LOBSTER type 5) or a fill
  naming an order not in the book is a trade: no book change, fills nothing.
- T (LOBSTER type 6 cross trades too, side N): a trade, side = the aggressor's.
  R: a depth clear. hftbacktest's L3 exchange ignores trades.
- An order that rests from before the recording (or, in a LOBSTER file, came in
  outside its window) shows first in a cancel or an execution. It is added right
  before that row with all the size the file takes from it; an execution that
  names it first fills nothing (it stands ahead of ours, as in our simulator).
  Adding such orders at the start instead would cross the AAPL book: many came in
  later, outside the 50-level window.
- The rows of a DBN start-of-day snapshot (flag SNAPSHOT) get exch_ts = ts_ns: their
  ts_event is when each order was entered (hftbacktest's own Databento converter
  does the same).

    python bench/peer_export.py FILE [FILE ...]   # prints the cached .npz paths
"""

from __future__ import annotations

import argparse
import hashlib
import heapq
import os
import sys
from pathlib import Path
from typing import NamedTuple

import numpy as np

import mbosim

CACHE_DIR = Path(__file__).resolve().parent / ".cache"
EXPORT_VERSION = 1  # part of the cache key: bump when the mapping changes

# hftbacktest's event record and flags (types.py of hftbacktest 2.x), written into
# the .npz so that the peer script checks them against the installed package.
EVENT_DTYPE = np.dtype([("ev", "u8"), ("exch_ts", "i8"), ("local_ts", "i8"), ("px", "f8"), ("qty", "f8"),
                        ("order_id", "u8"), ("ival", "i8"), ("fval", "f8")], align=True)
EXCH_EVENT = 1 << 31
LOCAL_EVENT = 1 << 30
BUY_EVENT = 1 << 29
SELL_EVENT = 1 << 28
TRADE_EVENT = 2
DEPTH_CLEAR_EVENT = 3
ADD_ORDER_EVENT = 10
CANCEL_ORDER_EVENT = 11
MODIFY_ORDER_EVENT = 12
FILL_EVENT = 13
EVENT_CODES = np.array([EXCH_EVENT, LOCAL_EVENT, BUY_EVENT, SELL_EVENT, TRADE_EVENT, DEPTH_CLEAR_EVENT,
                        ADD_ORDER_EVENT, CANCEL_ORDER_EVENT, MODIFY_ORDER_EVENT, FILL_EVENT], np.uint64)
NO_BID = np.iinfo(np.int64).min  # hftbacktest's tick for an empty bid side
NO_ASK = np.iinfo(np.int64).max  # and for an empty ask side

_A, _C, _M, _T, _F, _R = (ord(c) for c in "ACMTFR")
_BID, _ASK = ord("B"), ord("A")
_SIDE_FLAG = {_BID: BUY_EVENT, _ASK: SELL_EVENT}
_AGGRESSOR_FLAG = {_BID: SELL_EVENT, _ASK: BUY_EVENT}  # a fill's side is the resting order's


class Feed(NamedTuple):
    """The mapped feed before the clock flags, with the recorded touch per receive time."""
    ev: np.ndarray          # event kind | side flag
    exch_ts: np.ndarray
    local_ts: np.ndarray
    price_ticks: np.ndarray
    qty: np.ndarray
    order_id: np.ndarray
    ival: np.ndarray        # our row flags
    batch_ts: np.ndarray
    batch_bid: np.ndarray
    batch_ask: np.ndarray
    seeded: int             # orders added where they first show
    dropped: int            # cancels of orders never seen, no book change


class _Book:
    """Size per price level with lazily cleaned heaps: the recorded touch."""

    def __init__(self) -> None:
        self.levels: dict[tuple[int, int], int] = {}
        self.bids: list[int] = []  # negated prices
        self.asks: list[int] = []

    def change(self, side: int, price: int, delta: int) -> None:
        key = (side, price)
        before = self.levels.get(key, 0)
        self.levels[key] = before + delta
        if before == 0 and delta > 0:
            heapq.heappush(self.bids if side == _BID else self.asks, -price if side == _BID else price)

    def touch(self) -> tuple[int, int]:
        while self.bids and self.levels.get((_BID, -self.bids[0]), 0) <= 0:
            heapq.heappop(self.bids)
        while self.asks and self.levels.get((_ASK, self.asks[0]), 0) <= 0:
            heapq.heappop(self.asks)
        return (-self.bids[0] if self.bids else int(NO_BID), self.asks[0] if self.asks else int(NO_ASK))

    def clear(self) -> None:
        self.levels.clear()
        self.bids.clear()
        self.asks.clear()


def map_events(events: mbosim.Events) -> Feed:
    """Maps our rows to hftbacktest's L3 events (see the module's notes)."""
    action = events.action.tolist()
    side = events.side.tolist()
    price = events.price_ticks.tolist()
    size = events.size.tolist()
    oid = events.order_id.tolist()
    flags = events.flags.tolist()
    ts = events.ts_ns.tolist()
    snapshot, hidden = int(mbosim.Flag.SNAPSHOT), int(mbosim.Flag.HIDDEN)
    exch = [t if f & snapshot else e for t, e, f in zip(ts, events.ts_event.tolist(), flags)]

    out: list[tuple[int, int, int, int, int, int, int]] = []
    live: dict[int, list[int]] = {}  # id -> [side, price, size]
    book = _Book()

    def emit(kind: int, i: int, p: int, q: int, order: int) -> None:
        out.append((kind, exch[i], ts[i], p, q, order, flags[i]))

    def add(i: int, s: int, p: int, q: int, order: int) -> None:
        live[order] = [s, p, q]
        book.change(s, p, q)
        emit(ADD_ORDER_EVENT | _SIDE_FLAG[s], i, p, q, order)

    def remove(i: int, order: int) -> None:
        s, p, q = live.pop(order)
        book.change(s, p, -q)
        emit(CANCEL_ORDER_EVENT | _SIDE_FLAG[s], i, p, q, order)

    def modify(i: int, order: int, p: int, q: int) -> None:
        held = live[order]
        book.change(held[0], held[1], -held[2])
        book.change(held[0], p, q)
        held[1], held[2] = p, q
        emit(MODIFY_ORDER_EVENT | _SIDE_FLAG[held[0]], i, p, q, order)

    # Orders that rest from before the recording (or came in outside a LOBSTER
    # file's window): cancelled but never added first. Each is added where it first
    # shows, with all the size the file takes from it.
    unseen: dict[int, int] = {}  # id -> size
    added: set[int] = set()
    for i, a in enumerate(action):
        if a == _A or a == _M:
            added.add(oid[i])
        elif a == _C and oid[i] not in added and side[i] in _SIDE_FLAG:
            unseen[oid[i]] = unseen.get(oid[i], 0) + size[i]
        elif a == _R:
            added.clear()

    batch_ts: list[int] = []
    batch_bid: list[int] = []
    batch_ask: list[int] = []
    dropped = seeded = 0
    for i, a in enumerate(action):
        order = oid[i]
        held = live.get(order)
        first_show = held is None and (a == _C or a == _F) and unseen.get(order, 0) > 0 and not flags[i] & hidden
        if first_show:
            add(i, side[i], price[i], unseen.pop(order), order)
            seeded += 1
            held = live[order]
        if a == _A:
            if held is not None:
                modify(i, order, price[i], size[i])
            elif size[i] > 0 and side[i] in _SIDE_FLAG:
                add(i, side[i], price[i], size[i], order)
        elif a == _C:
            if held is None:
                dropped += 1
            elif size[i] >= held[2]:
                remove(i, order)
            elif size[i] > 0:
                modify(i, order, held[1], held[2] - size[i])
        elif a == _M:
            if held is None:
                if size[i] > 0 and side[i] in _SIDE_FLAG:
                    add(i, side[i], price[i], size[i], order)
            elif size[i] <= 0:
                remove(i, order)
            elif side[i] != held[0] and side[i] in _SIDE_FLAG:
                remove(i, order)
                add(i, side[i], price[i], size[i], order)
            else:
                modify(i, order, price[i], size[i])
        elif a == _F:
            if held is not None and not flags[i] & hidden and not first_show:
                emit(FILL_EVENT | _SIDE_FLAG[held[0]], i, price[i], size[i], order)
            else:
                emit(TRADE_EVENT | _AGGRESSOR_FLAG.get(side[i], 0), i, price[i], size[i], order)
        elif a == _T:
            emit(TRADE_EVENT | _SIDE_FLAG.get(side[i], 0), i, price[i], size[i], order)
        elif a == _R:
            live.clear()
            book.clear()
            emit(DEPTH_CLEAR_EVENT, i, 0, 0, 0)
        if i + 1 == len(action) or ts[i + 1] != ts[i]:
            bid, ask = book.touch()
            batch_ts.append(ts[i])
            batch_bid.append(bid)
            batch_ask.append(ask)

    columns = list(zip(*out)) if out else [()] * 7
    ev, exch_ts, local_ts, px, qty, ids, ival = (np.array(c, dtype=t) for c, t in zip(
        columns, (np.uint64, np.int64, np.int64, np.int64, np.int64, np.uint64, np.int64)))
    return Feed(ev, exch_ts, local_ts, px, qty, ids, ival, np.array(batch_ts, np.int64),
                np.array(batch_bid, np.int64), np.array(batch_ask, np.int64), seeded, dropped)


def to_records(feed: Feed, tick_size: float) -> np.ndarray:
    """The feed as hftbacktest's event records. Each row is seen by both its
    exchange and its local side; where exch_ts runs backwards, each row is written
    twice (once per side), so that each side sees its clock in order."""
    n = len(feed.ev)
    rows = np.zeros(n, EVENT_DTYPE)
    rows["ev"] = feed.ev
    rows["exch_ts"] = feed.exch_ts
    rows["local_ts"] = feed.local_ts
    rows["px"] = feed.price_ticks * tick_size
    rows["qty"] = feed.qty
    rows["order_id"] = feed.order_id
    rows["ival"] = feed.ival
    if n == 0 or np.all(np.diff(feed.exch_ts) >= 0):
        rows["ev"] |= EXCH_EVENT | LOCAL_EVENT
        return rows
    by_exch = np.argsort(feed.exch_ts, kind="stable")
    exch_rows, local_rows = rows[by_exch], rows.copy()
    exch_rows["ev"] |= EXCH_EVENT
    local_rows["ev"] |= LOCAL_EVENT
    both = np.concatenate([exch_rows, local_rows])
    key = np.concatenate([exch_rows["exch_ts"], local_rows["local_ts"]])
    return both[np.argsort(key, kind="stable")]


def cache_path(path: Path, cache_dir: Path = CACHE_DIR) -> Path:
    """Where the export of ``path`` is cached: keyed by its path, size and mtime."""
    stat = path.stat()
    key = f"{EXPORT_VERSION}|{path.resolve()}|{stat.st_size}|{stat.st_mtime_ns}"
    digest = hashlib.sha256(key.encode()).hexdigest()[:16]
    stem = path.name.split(".")[0]
    return cache_dir / f"peer_{stem}_{digest}.npz"


def export(path: str | os.PathLike[str], cache_dir: Path = CACHE_DIR) -> Path:
    """The .npz of ``path``'s events in hftbacktest's L3 format, made once and cached."""
    source = Path(path)
    if not source.is_file():
        raise FileNotFoundError(f"{source}: no such file")
    target = cache_path(source, cache_dir)
    if target.exists():
        return target
    events = mbosim.read_events(source)
    if len(events) == 0:
        raise ValueError(f"{source}: no events")
    feed = map_events(events)
    data = to_records(feed, events.tick_size)
    cache_dir.mkdir(parents=True, exist_ok=True)
    partial = target.with_suffix(".partial.npz")
    np.savez(partial, data=data, event_codes=EVENT_CODES, batch_ts=feed.batch_ts, batch_bid=feed.batch_bid, batch_ask=feed.batch_ask,
             tick_size=np.float64(events.tick_size), lot_size=np.float64(1.0), rows=np.int64(len(events)),
             seeded=np.int64(feed.seeded), dropped=np.int64(feed.dropped),
             source=np.str_(str(source.resolve())), instrument=np.str_(events.instrument))
    os.replace(partial, target)
    return target


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("files", nargs="+", type=Path, help="DBN, LOBSTER or Parquet files")
    args = parser.parse_args(argv)
    for file in args.files:
        try:
            print(export(file))
        except (OSError, ValueError) as error:
            print(f"peer_export: error: {error}", file=sys.stderr)
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
