"""The seeded benchmark stream as Events, and the same stream with each trade
written as the venue's fill records (a fill naming each order the trade used up
and the cancel that takes its size off), so that the overlay book moves as the
generator's does. Shared by the simulator and backtest benchmarks."""

from __future__ import annotations

from collections import deque
from pathlib import Path

import numpy as np

import mbosim
import replay_bench

STREAM_CACHE = Path(__file__).resolve().parent / ".cache"
ADD, CANCEL, MODIFY, TRADE, FILL = (ord(c) for c in "ACMTF")


def stream_events(n: int, seed: int) -> tuple[mbosim.Events, str, int]:
    """The stream as Events, where it came from, and how often the generator's touch moves."""
    cols, tops, _, origin = replay_bench.load_stream(n, seed)
    moves = int(np.count_nonzero((np.diff(tops.best_bid) != 0) | (np.diff(tops.best_ask) != 0)))
    events = mbosim.Events(
        ts_ns=cols.ts_ns.view(np.int64), action=cols.action, side=cols.side,
        price_ticks=cols.price_ticks.view(np.int64), size=cols.size, order_id=cols.order_id.view(np.int64),
        flags=np.zeros(len(cols.ts_ns), np.uint8), source="synthetic", instrument="BENCH", tick_size=0.01,
        time_zone="UTC")
    return events, origin, moves


def trades_as_fills(events: mbosim.Events) -> mbosim.Events:
    """The stream with each trade written as the venue's fill records: for every
    order the trade used up at the front of its level (the generator's queues), a
    fill naming it and the cancel that takes the filled size off, as one event.
    The overlay book then follows the generator's book, touch moves and all."""
    path = STREAM_CACHE / f"fills_of_{len(events)}_{int(events.ts_ns[-1])}.npz"
    if path.exists():
        with np.load(path) as z:
            return mbosim.Events(**{k: z[k] for k in z.files}, source="synthetic", instrument="BENCH-F",
                                 tick_size=0.01, time_zone="UTC")
    queues: dict[tuple[int, int], deque[list[int]]] = {}
    orders: dict[int, list[int]] = {}  # id -> [side, price, size, id]; size 0: gone
    out: list[tuple[int, int, int, int, int, int, int]] = []
    last = int(mbosim.Flag.LAST)
    for ts, action, side, price, size, oid in zip(*(c.tolist() for c in (
            events.ts_ns, events.action, events.side, events.price_ticks, events.size, events.order_id))):
        if action == ADD or (action == MODIFY and orders[oid][:2] != [side, price]):
            if action == MODIFY:
                orders[oid][2] = 0
            record = orders[oid] = [side, price, size, oid]
            queues.setdefault((side, price), deque()).append(record)
        elif action == MODIFY:
            orders[oid][2] = size
        elif action == CANCEL:
            orders[oid][2] -= size
        if action != TRADE:
            out.append((ts, action, side, price, size, oid, last))
            continue
        queue, left = queues[(side, price)], size
        while left:
            record = queue[0]
            take = min(record[2], left)
            if take:
                out.append((ts, FILL, side, price, take, record[3], 0))
                out.append((ts, CANCEL, side, price, take, record[3], 0))
                record[2] -= take
                left -= take
            if record[2] == 0:
                queue.popleft()
        out[-1] = out[-1][:6] + (last,)
    columns = dict(zip(("ts_ns", "action", "side", "price_ticks", "size", "order_id", "flags"), zip(*out)))
    dtypes = {"ts_ns": np.int64, "action": np.uint8, "side": np.uint8, "price_ticks": np.int64,
              "size": np.int32, "order_id": np.int64, "flags": np.uint8}
    arrays = {k: np.array(v, dtypes[k]) for k, v in columns.items()}
    STREAM_CACHE.mkdir(exist_ok=True)
    np.savez(path, **arrays)
    return mbosim.Events(**arrays, source="synthetic", instrument="BENCH-F", tick_size=0.01, time_zone="UTC")


def stream_with_fills(n: int, seed: int) -> mbosim.Events:
    """The stream of `n` rows and `seed` with its trades written as fills."""
    events, _, _ = stream_events(n, seed)
    return trades_as_fills(events)
