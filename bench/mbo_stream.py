"""Seeded synthetic market-by-order streams for benchmarks, soak runs and tests.

The stream models one instrument around a reference mid that moves as a random
walk. Orders are added at a distance from that mid (most close to the touch, some
deep in the book), cancelled (fully or in part), resized, moved by a few ticks,
and traded at the touch. The generator keeps its own copy of the book -- level
aggregates plus the FIFO queue behind every level -- so that every event it emits
agrees with what the engine holds after replaying the events before it:

* adds use fresh ids, never one that is still resting;
* cancels and modifies name a resting order, on its own side and price, and a
  cancel never takes more than the order has;
* a trade hits the best level of one side with at most that level's size, and
  the generator consumes its queue front first exactly as the engine will, so the
  orders a trade uses up are never referred to again;
* bids stay below the best ask and asks above the best bid (no crossed book);
* sizes stay positive, sides are 'B' or 'A', timestamps strictly increase.

Own orders placed into an engine during a replay are not known to the generator:
once one of them is filled, the engine's queue at that level differs from the
generator's, and later trades there no longer line up exactly.

All randomness comes from one numpy Generator seeded by the caller and is drawn
in fixed-size blocks, so a seed determines the stream whatever chunk sizes it is
read in.
"""

from __future__ import annotations

from collections import deque
from typing import NamedTuple

import numpy as np

ACTION_ADD = ord("A")
ACTION_CANCEL = ord("C")
ACTION_MODIFY = ord("M")
ACTION_TRADE = ord("T")
SIDE_BID = ord("B")
SIDE_ASK = ord("A")

STREAM_VERSION = 1  # raise whenever a seed's stream changes; it keys cached streams

NO_PRICE = -1  # best price of an empty side, as book_top() reports it

# dtypes the batch methods accept: buffer formats "q", "B", "B", "q", "i", "q".
COLUMN_NAMES = ("ts_ns", "action", "side", "price_ticks", "size", "order_id")
COLUMN_DTYPES = (np.longlong, np.uint8, np.uint8, np.longlong, np.int32, np.longlong)
COLUMN_FORMATS = ("q", "B", "B", "q", "i", "q")

# Record layout of one resting order in the generator's book (a small list, so
# the replay loop can update it in place).
_OID, _IS_BID, _PRICE, _SIZE, _SLOT = range(5)

_BLOCK = 1 << 16  # random numbers are drawn this many events at a time


class Columns(NamedTuple):
    """The six batch columns, in the order the batch methods take them."""

    ts_ns: np.ndarray
    action: np.ndarray
    side: np.ndarray
    price_ticks: np.ndarray
    size: np.ndarray
    order_id: np.ndarray

    @property
    def n_events(self) -> int:
        return len(self.ts_ns)

    def rows(self, start: int, stop: int | None = None) -> "Columns":
        """Contiguous views of rows [start, stop) of every column (no copy)."""
        return Columns(*(c[start:stop] for c in self))


class Tops(NamedTuple):
    """Best bid and best ask after every event (NO_PRICE for an empty side)."""

    best_bid: np.ndarray
    best_ask: np.ndarray


def concat_columns(parts: list[Columns]) -> Columns:
    return Columns(*(np.concatenate(cols) for cols in zip(*parts)))


class MboStream:
    """Generates a consistent MBO stream chunk by chunk, keeping its book between chunks.

    Parameters
    ----------
    seed: seeds the whole stream.
    target_orders: number of resting orders the book hovers around. The stream
        starts with that many adds (a snapshot being loaded), then follows the mix.
    start_mid: price in ticks of the bid touch of the reference mid at the start.
    mix: probabilities of add, cancel, modify and trade (trade takes the rest).
    track_tops: also record the best bid and ask after each event.
    """

    def __init__(
        self,
        seed: int,
        *,
        target_orders: int = 40_000,
        start_mid: int = 100_000,
        mix: tuple[float, float, float] = (0.40, 0.45, 0.08),
        near_mean_ticks: float = 4.0,
        far_fraction: float = 0.2,
        far_ticks: int = 300,
        mean_gap_ns: float = 5_000.0,
        trade_mean: float = 6.0,
        sweep_prob: float = 0.01,
        mid_step_prob: float = 1.0 / 2_000,
        track_tops: bool = False,
    ) -> None:
        if target_orders < 1:
            raise ValueError("target_orders must be positive")
        self._rng = np.random.Generator(np.random.PCG64(seed))
        self.target_orders = target_orders
        self.p_add = mix[0]
        self.p_cancel = mix[0] + mix[1]
        self.p_modify = mix[0] + mix[1] + mix[2]
        self.near_mean_ticks = near_mean_ticks
        self.far_fraction = far_fraction
        self.far_ticks = far_ticks
        self.mean_gap_ns = mean_gap_ns
        self.trade_mean = trade_mean
        self.sweep_prob = sweep_prob
        self.mid_step_prob = mid_step_prob
        self.track_tops = track_tops

        # Book state. Index 0 is the ask side, index 1 the bid side.
        self._qty: tuple[dict, dict] = ({}, {})  # price -> aggregate size
        self._queue: tuple[dict, dict] = ({}, {})  # price -> deque of records, FIFO
        self._count: tuple[dict, dict] = ({}, {})  # price -> number of resting orders
        self._best: list = [None, None]  # best ask, best bid; None when empty
        self._live: list = []  # every resting record; record[_SLOT] is its index here
        self._next_id = 1
        self._warmup_left = target_orders
        self.events_emitted = 0

        # Block of pre-drawn randomness and the position in it.
        self._last_ts = 0
        self._mid = start_mid
        self._cursor = _BLOCK
        self._blk: dict = {}

    # ---- public --------------------------------------------------------------

    def next_chunk(self, n: int) -> Columns | tuple[Columns, Tops]:
        """The next n events (with the tops after each one when track_tops is set)."""
        parts, top_parts = [], []
        left = n
        while left > 0:
            if self._cursor == _BLOCK:
                self._draw_block()
            k = min(left, _BLOCK - self._cursor)
            cols, tops = self._run(k)
            parts.append(cols)
            top_parts.append(tops)
            left -= k
        if not parts:
            empty = Columns(*(np.empty(0, dtype=d) for d in COLUMN_DTYPES))
            parts, top_parts = [empty], [Tops(np.empty(0, np.int64), np.empty(0, np.int64))]
        cols = concat_columns(parts)
        self.events_emitted += n
        if self.track_tops:
            return cols, Tops(*(np.concatenate(t) for t in zip(*top_parts)))
        return cols

    def top(self) -> tuple[int, int]:
        """(best bid, best ask) of the generator's book, NO_PRICE for an empty side."""
        bid, ask = self._best[1], self._best[0]
        return (NO_PRICE if bid is None else bid, NO_PRICE if ask is None else ask)

    def depth(self, n: int | None = None) -> tuple[list, list]:
        """Levels as book_depth(n) reports them: ([(price, size)...] bids, asks), best first."""
        bids = sorted(self._qty[1].items(), reverse=True)
        asks = sorted(self._qty[0].items())
        if n is not None:
            bids, asks = bids[:n], asks[:n]
        return bids, asks

    def resting_orders(self) -> int:
        return len(self._live)

    def queue_lengths_near_touch(self, levels: int = 5) -> tuple[list, list]:
        """Number of resting orders at the best `levels` prices of each side."""
        bids = sorted(self._count[1].items(), reverse=True)[:levels]
        asks = sorted(self._count[0].items())[:levels]
        return [c for _, c in bids], [c for _, c in asks]

    def check_book(self) -> None:
        """Asserts that the generator's aggregates, counts, queues and tops agree."""
        for s in (0, 1):
            sizes: dict = {}
            counts: dict = {}
            for rec in self._live:
                if rec[_IS_BID] == s:
                    p = rec[_PRICE]
                    sizes[p] = sizes.get(p, 0) + rec[_SIZE]
                    counts[p] = counts.get(p, 0) + 1
            assert sizes == self._qty[s], "level aggregates differ from resting sizes"
            assert counts == self._count[s], "level counts differ from resting orders"
            for p, q in self._queue[s].items():
                assert sum(1 for r in q if r[_SIZE] > 0) == counts[p]
            best = (max if s else min)(sizes) if sizes else None
            assert best == self._best[s], "best price is stale"
        for i, rec in enumerate(self._live):
            assert rec[_SLOT] == i and rec[_SIZE] > 0

    # ---- internals -------------------------------------------------------------

    def _draw_block(self) -> None:
        rng = self._rng
        n = _BLOCK
        gaps = rng.geometric(1.0 / self.mean_gap_ns, n)
        ts = self._last_ts + np.cumsum(gaps)
        self._last_ts = int(ts[-1])
        u_step = rng.random(n)
        steps = np.where(u_step < self.mid_step_prob / 2, -1,
                         np.where(u_step < self.mid_step_prob, 1, 0))
        mids = self._mid + np.cumsum(steps)
        self._mid = int(mids[-1])
        near = rng.geometric(1.0 / self.near_mean_ticks, n) - 1
        far = rng.integers(0, self.far_ticks, n)
        dist = np.where(rng.random(n) < self.far_fraction, far, near)
        size = rng.geometric(0.2, n)
        size = np.where(rng.random(n) < 0.03, size * rng.integers(5, 20, n), size)
        trade = rng.geometric(1.0 / self.trade_mean, n)
        self._blk = {
            "ts": ts.astype(np.longlong),
            "mid": mids.tolist(),
            "act": rng.random(n).tolist(),
            "u1": rng.random(n).tolist(),
            "u2": rng.random(n).tolist(),
            "dist": dist.tolist(),
            "size": size.tolist(),
            "trade": trade.tolist(),
        }
        self._cursor = 0

    def _run(self, k: int) -> tuple[Columns, Tops | None]:
        """Emits the next k events from the current block; k must fit in the block."""
        j0 = self._cursor
        blk = self._blk
        mids, acts, u1s, u2s = blk["mid"], blk["act"], blk["u1"], blk["u2"]
        dists, sizes, trades = blk["dist"], blk["size"], blk["trade"]
        qtys, queues, counts, best, live = self._qty, self._queue, self._count, self._best, self._live
        p_add, p_cancel, p_modify = self.p_add, self.p_cancel, self.p_modify
        target = self.target_orders
        sweep_prob = self.sweep_prob
        warm = self._warmup_left
        next_id = self._next_id
        track = self.track_tops

        out_act, out_side, out_price, out_size, out_id = [], [], [], [], []
        top_bid, top_ask = [], []
        emit_act, emit_side, emit_price = out_act.append, out_side.append, out_price.append
        emit_size, emit_id = out_size.append, out_id.append
        emit_bid, emit_ask = top_bid.append, top_ask.append

        def drop_level(s: int, p: int) -> None:
            # Called once a level holds no resting order.
            qty = qtys[s]
            del qty[p], queues[s][p], counts[s][p]
            if best[s] == p:
                if not qty:
                    best[s] = None
                elif s:
                    p -= 1
                    while p not in qty:
                        p -= 1
                    best[s] = p
                else:
                    p += 1
                    while p not in qty:
                        p += 1
                    best[s] = p

        def unlink(rec: list) -> None:
            # Takes a record out of the list of resting orders (swap with the last).
            last = live.pop()
            if last is not rec:
                slot = rec[_SLOT]
                live[slot] = last
                last[_SLOT] = slot

        def rest(rec: list) -> None:
            # Puts a record at the back of its level's queue, creating the level.
            s, p = rec[_IS_BID], rec[_PRICE]
            qty = qtys[s]
            if p in qty:
                qty[p] += rec[_SIZE]
                queues[s][p].append(rec)
                counts[s][p] += 1
            else:
                qty[p] = rec[_SIZE]
                queues[s][p] = deque((rec,))
                counts[s][p] = 1
                b = best[s]
                if b is None or (p > b if s else p < b):
                    best[s] = p

        def leave_level(rec: list) -> None:
            # Removes a record's size and count from its level; its queue slot goes stale.
            s, p = rec[_IS_BID], rec[_PRICE]
            qtys[s][p] -= rec[_SIZE]
            rec[_SIZE] = 0
            n_left = counts[s][p] - 1
            if n_left == 0:
                drop_level(s, p)
                return
            counts[s][p] = n_left
            q = queues[s][p]
            if len(q) > 2 * n_left + 64:  # keep stale slots from piling up
                queues[s][p] = deque(r for r in q if r[_SIZE] > 0)

        for j in range(j0, j0 + k):
            a = acts[j]
            if warm:
                warm -= 1
                a = 0.0
            elif not live:
                a = 0.0

            if a < p_add:
                is_bid = 1 if u1s[j] < 0.5 else 0
                if is_bid:
                    p = mids[j] - dists[j]
                    opp = best[0]
                    if opp is not None and p >= opp:
                        p = opp - 1
                else:
                    p = mids[j] + 1 + dists[j]
                    opp = best[1]
                    if opp is not None and p <= opp:
                        p = opp + 1
                sz = sizes[j]
                rec = [next_id, is_bid, p, sz, len(live)]
                live.append(rec)
                rest(rec)
                emit_act(ACTION_ADD)
                emit_id(next_id)
                next_id += 1

            elif a < p_cancel:
                rec = None
                m = mids[j]
                b = best[0]
                if b is not None and b <= m:
                    # The reference mid has moved through the best ask: its queue
                    # is pulled, as quotes are when the price moves away.
                    q = queues[0][b]
                    rec = q[int(u2s[j] * len(q))]
                else:
                    b = best[1]
                    if b is not None and b > m:
                        q = queues[1][b]
                        rec = q[int(u2s[j] * len(q))]
                if rec is None or rec[_SIZE] == 0:
                    rec = live[int(u1s[j] * len(live))]
                is_bid, p, sz = rec[_IS_BID], rec[_PRICE], rec[_SIZE]
                emit_act(ACTION_CANCEL)
                emit_id(rec[_OID])
                if sz > 1 and len(live) < target:
                    # Below the target depth, cancels trim orders instead of removing them.
                    sz = 1 + int(u2s[j] * (sz - 1))
                    rec[_SIZE] -= sz
                    qtys[is_bid][p] -= sz
                else:
                    unlink(rec)
                    leave_level(rec)

            elif a < p_modify:
                rec = live[int(u1s[j] * len(live))]
                is_bid, old_p = rec[_IS_BID], rec[_PRICE]
                u = u2s[j]
                p = old_p
                if u < 0.15:
                    # Move by one to three ticks, never through the other side.
                    frac = u / 0.15
                    delta = 1 + int(frac * 6) % 3
                    p = old_p + (delta if frac < 0.5 else -delta)
                    if is_bid:
                        opp = best[0]
                        if opp is not None and p >= opp:
                            p = opp - 1
                    else:
                        opp = best[1]
                        if opp is not None and p <= opp:
                            p = opp + 1
                    if p < 1:
                        p = old_p
                sz = sizes[j]
                emit_act(ACTION_MODIFY)
                emit_id(rec[_OID])
                if p == old_p:
                    # Same level: new total size, place in the queue kept.
                    qtys[is_bid][p] += sz - rec[_SIZE]
                    rec[_SIZE] = sz
                else:
                    # Moved: a fresh record joins the back of the new level.
                    moved = [rec[_OID], is_bid, p, sz, rec[_SLOT]]
                    live[rec[_SLOT]] = moved
                    leave_level(rec)
                    rest(moved)

            else:
                bid, ask = best[1], best[0]
                if bid is None:
                    is_bid = 0
                elif ask is None:
                    is_bid = 1
                else:
                    # Aggressors lean towards pulling the book back to the reference mid.
                    lag = bid + ask - 2 * mids[j] - 1  # twice the mid's excess over it
                    if lag > 8:
                        lag = 8
                    elif lag < -8:
                        lag = -8
                    is_bid = 1 if u1s[j] < 0.5 + 0.05 * lag else 0
                p = best[is_bid]
                level = qtys[is_bid][p]
                sz = trades[j]
                if sz > level or u2s[j] < sweep_prob:
                    sz = level  # the trade takes the whole level
                q = queues[is_bid][p]
                left = sz
                gone = 0
                while left:
                    rec = q[0]
                    rs = rec[_SIZE]
                    if rs == 0:  # stale slot of an order that left earlier
                        q.popleft()
                    elif rs <= left:
                        left -= rs
                        rec[_SIZE] = 0
                        q.popleft()
                        unlink(rec)
                        gone += 1
                    else:
                        rec[_SIZE] = rs - left
                        left = 0
                if sz == level:
                    drop_level(is_bid, p)
                else:
                    qtys[is_bid][p] = level - sz
                    counts[is_bid][p] -= gone
                emit_act(ACTION_TRADE)
                emit_id(0)

            emit_side(SIDE_BID if is_bid else SIDE_ASK)
            emit_price(p)
            emit_size(sz)
            if track:
                b, s = best[1], best[0]
                emit_bid(NO_PRICE if b is None else b)
                emit_ask(NO_PRICE if s is None else s)

        self._warmup_left = warm
        self._next_id = next_id
        self._cursor = j0 + k
        cols = Columns(
            blk["ts"][j0:j0 + k].copy(),
            np.array(out_act, dtype=np.uint8),
            np.array(out_side, dtype=np.uint8),
            np.array(out_price, dtype=np.longlong),
            np.array(out_size, dtype=np.int32),
            np.array(out_id, dtype=np.longlong),
        )
        tops = None
        if track:
            tops = Tops(np.array(top_bid, dtype=np.int64), np.array(top_ask, dtype=np.int64))
        return cols, tops


def generate(n: int, seed: int, **options) -> tuple[Columns, Tops, MboStream]:
    """n events in one piece, the tops after each, and the generator holding the final book."""
    stream = MboStream(seed, track_tops=True, **options)
    cols, tops = stream.next_chunk(n)
    return cols, tops, stream
