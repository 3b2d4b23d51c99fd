"""A second opinion on every fill: an independent replay, written from the
simulator's documented rules alone (docs/simulator.md), of what a post-only
quoter's orders should have got, compared fill by fill with `mbosim.Simulator`.

The quoter runs on the simulator: at every whole-book boundary (the end of an
event and of its receive time) it puts a bid and an ask of SIZE at the touch, or
INSIDE ticks inside it (never crossing the other side), cancelling an order that
is off its price before placing the new one, all post-only. Its actions, as the
simulator's order log records them (sent times, cancels, the latency), then go
through this replay, which keeps its own recorded book (orders by id, their
arrival order, what each gave us) and applies the rules:

- our order stands behind every recorded order at its price when it takes
  effect; a post-only order that meets the recorded or our own other side is
  rejected; actions take effect after their latency, before the first row the
  venue processed at that time or later (``ts_event`` as a running maximum) or,
  on the receive clock, received then;
- a fill (F) of an order behind ours at our price, or of any order beyond our
  price for the aggressor, fills us from its volume, best price then time; a
  fill naming an id never seen counts (ahead of ours at its price) when the same
  event takes that size off it;
- a recorded add, move or size increase on the other side at or through our
  price fills us at its row for what it has not given us yet (kept for its life),
  unless at the end of its event (the last row of its receive time that ends an
  event) it still rests locking or crossing the recorded book, or, gone by then,
  it locked the book it met;
- a cancel naming an id never seen takes nothing from the orders we know (the
  files here have no starting book).

Prints, per file and setting, how many of the simulator's fills the replay
agrees with, and the first disagreements. Exits non-zero on any.

    python bench/check_fills.py [--data DIR] [--quick]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections import defaultdict
from pathlib import Path

import numpy as np

import mbosim
from mbosim import FillKind, OrderState, Simulator

DATA = Path(os.environ.get("MBOSIM_DATA") or Path(__file__).resolve().parents[2] / "shared" / "data")
ESH4 = "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"
AAPL = "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"
EXCERPT = Path(__file__).resolve().parents[1] / "tests" / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
LAST = 0x80


def whole_book_ends(events: mbosim.Events) -> np.ndarray:
    """Rows after which the recorded book is whole: an event's last row with no
    row of the same receive time after it, and the last row."""
    ts = events.ts_ns
    last = (events.flags & LAST) != 0
    if not last.any():
        last[:] = True
    ends = last.copy()
    ends[:-1] &= ts[1:] != ts[:-1]
    ends[-1] = True
    return np.flatnonzero(ends)


# ---- the quoter, on the simulator ---------------------------------------------------------

def quote(events: mbosim.Events, *, clock: str, latency_ns: int, size: int, inside: int) -> Simulator:
    sim = Simulator(events, clock=clock, entry_latency_ns=latency_ns)
    step = max(sim.price_step, 1)
    live: dict[str, int | None] = {"B": None, "A": None}
    price: dict[int, int] = {}
    for end in whole_book_ends(events):
        sim.run(stop_on_fill=False, stop_on_top=False, max_rows=int(end) + 1 - sim.row)
        bid, ask = sim.book_top()
        if bid < 0 or ask < 0 or bid >= ask:
            continue
        want = {"B": min(bid + inside * step, ask - step), "A": max(ask - inside * step, bid + step)}
        cancels, places = [], []
        for side in ("B", "A"):
            order = live[side]
            if order is not None and sim.order_state(order) in (OrderState.RESTING, OrderState.PENDING):
                if price[order] == want[side]:
                    continue
                cancels.append(order)
            places.append(side)
        for order in cancels:
            sim.cancel(order)
        for side in places:
            order = sim.place(side, want[side], size, "POST_ONLY")
            price[order] = want[side]
            live[side] = order
    sim.run(stop_on_fill=False, stop_on_top=False)
    return sim


# ---- the independent replay -----------------------------------------------------------------

class Replay:
    """The recorded book and our orders, by the documented rules (see the module's text)."""

    def __init__(self, events: mbosim.Events, *, clock: str, latency_ns: int) -> None:
        self.ev = events
        self.n = len(events)
        self.action = [chr(a) for a in events.action]
        self.side = [chr(s) for s in events.side]
        self.price = events.price_ticks.tolist()
        self.size = events.size.tolist()
        self.oid = events.order_id.tolist()
        self.ts = events.ts_ns.tolist()
        venue = np.maximum.accumulate(events.ts_event) if clock == "exchange" else events.ts_ns
        self.seq_time = venue.tolist()  # the clock that sequences our actions
        self.latency = latency_ns
        ends = whole_book_ends(events)
        self.group_end = np.repeat(ends, np.diff(np.r_[-1, ends])).tolist()  # row -> last row of its group
        self.best_at_end = self._best_at_group_ends(ends)
        self.orders: dict[int, list] = {}  # id -> [side, price, size, seq, given]
        self.levels: dict[tuple[str, int], int] = defaultdict(int)
        self.seq = 0
        self.own: dict[int, dict] = {}
        self.resting: set[int] = set()
        self.fills: list[tuple[int, int, int, str]] = []  # (order id, row, size, kind)

    def _best_at_group_ends(self, ends: np.ndarray) -> dict[int, tuple[int | None, int | None]]:
        """(best bid, best ask) of the recorded book at every group end, from a
        replay of its own."""
        book: dict[int, tuple[str, int, int]] = {}
        levels: dict[str, dict[int, int]] = {"B": defaultdict(int), "A": defaultdict(int)}
        out = {}
        wanted = set(ends.tolist())
        for r in range(self.n):
            self._book_row(r, book, levels)
            if r in wanted:
                bids = [p for p, q in levels["B"].items() if q > 0]
                asks = [p for p, q in levels["A"].items() if q > 0]
                out[r] = (max(bids) if bids else None, min(asks) if asks else None)
        return out

    def _book_row(self, r, book, levels) -> None:
        a, s, p, q, i = self.action[r], self.side[r], self.price[r], self.size[r], self.oid[r]
        if a == "R":
            book.clear()
            levels["B"].clear()
            levels["A"].clear()
            return
        if s not in ("B", "A"):
            return
        if a == "A" or (a == "M" and i not in book):
            if i in book:
                os_, op, oq = book.pop(i)
                levels[os_][op] -= oq
            if q > 0:
                book[i] = (s, p, q)
                levels[s][p] += q
        elif a == "M":
            os_, op, oq = book.pop(i)
            levels[os_][op] -= oq
            if q > 0:
                book[i] = (s, p, q)
                levels[s][p] += q
        elif a == "C" and i in book and q > 0:
            os_, op, oq = book[i]
            cut = min(q, oq)
            levels[os_][op] -= cut
            if cut == oq:
                del book[i]
            else:
                book[i] = (os_, op, oq - cut)

    # -- our orders --

    def run(self, log: np.ndarray) -> None:
        # (effect time, send order, kind, order id, the first row it can go before:
        # the quoter sends at whole-book boundaries, after every row of its time)
        actions = []
        for record in log:
            order = int(record["order_id"])
            self.own[order] = {"side": chr(record["side"]), "price": int(record["price_ticks"]),
                               "size": int(record["size"]), "state": "pending", "seq": None}
            sent = [(int(record["sent_ns"]), 2 * order, "place")]
            if record["cancel_sent_ns"] >= 0:
                sent.append((int(record["cancel_sent_ns"]), 2 * order + 1, "cancel"))
            for at, tie, kind in sent:
                after = int(np.searchsorted(self.ev.ts_ns, at, side="right"))
                actions.append((at + self.latency, tie, kind, order, after))
        actions.sort()
        k = 0
        waiting: list = []
        for r in range(self.n):
            while k < len(actions) and actions[k][0] <= self.seq_time[r]:
                waiting.append(actions[k])
                k += 1
            if waiting:
                due = [x for x in waiting if x[4] <= r]
                waiting = [x for x in waiting if x[4] > r]
                for x in due:
                    self._act(x[2], x[3], r)
            self._row(r)
        for _, _, kind, order in actions[k:]:
            pass  # after the last row: never in effect

    def _best(self, side: str) -> int | None:
        prices = [p for (s, p), q in self.levels.items() if s == side and q > 0]
        if not prices:
            return None
        return max(prices) if side == "B" else min(prices)

    def _act(self, kind: str, order: int, r: int) -> None:
        o = self.own[order]
        if kind == "cancel":
            if o["state"] == "resting":
                o["state"] = "cancelled"
                self.resting.discard(order)
            return
        other = "A" if o["side"] == "B" else "B"
        best = self._best(other)
        meets = best is not None and (best <= o["price"] if o["side"] == "B" else best >= o["price"])
        own_other = any(self.own[k]["side"] == other and
                        (self.own[k]["price"] <= o["price"] if o["side"] == "B" else self.own[k]["price"] >= o["price"])
                        for k in self.resting)
        if meets or own_other:
            o["state"] = "rejected"
            return
        self.seq += 1
        o["state"], o["seq"] = "resting", self.seq
        self.resting.add(order)

    def _resting(self, side: str, worst: int) -> list[int]:
        """Our resting orders on `side` at `worst` or better, price then time."""
        chosen = [(k, self.own[k]) for k in self.resting if self.own[k]["side"] == side
                  and (self.own[k]["price"] >= worst if side == "B" else self.own[k]["price"] <= worst)]
        chosen.sort(key=lambda kx: ((-kx[1]["price"] if side == "B" else kx[1]["price"]), kx[1]["seq"]))
        return [k for k, _ in chosen]

    def _fill(self, order: int, size: int, r: int, kind: str) -> None:
        o = self.own[order]
        o["size"] -= size
        if o["size"] == 0:
            o["state"] = "filled"
            self.resting.discard(order)
        self.fills.append((order, r, size, kind))

    def _removed_later(self, order_id: int, r: int) -> bool:
        for j in range(r + 1, self.group_end[r] + 1):
            if self.action[j] in ("C", "M") and self.side[j] in ("B", "A") and self.oid[j] == order_id:
                return True
        return False

    def _withheld(self, order_id: int, r: int, locked_at_row: bool) -> bool:
        """The crossing order at row r still rests locking or crossing the recorded
        book at the end of its event (or is gone then, having met a book it locked)."""
        end = self.group_end[r]
        state = self.orders.get(order_id)
        side, price, size = (state[0], state[1], state[2]) if state else (None, None, 0)
        for j in range(r + 1, end + 1):
            a, i = self.action[j], self.oid[j]
            if a == "R":
                return True
            if i != order_id or self.side[j] not in ("B", "A"):
                continue
            if a == "A" or (a == "M" and size <= 0):
                side, price, size = self.side[j], self.price[j], max(self.size[j], 0)
            elif a == "M":
                side, price, size = self.side[j], self.price[j], max(self.size[j], 0)
            elif a == "C" and size > 0 and self.size[j] > 0:
                size -= min(size, self.size[j])
        if size <= 0:
            return locked_at_row
        bid, ask = self.best_at_end[end]
        other = ask if side == "B" else bid
        return other is not None and (other <= price if side == "B" else other >= price)

    def _locks(self, side: str, price: int) -> bool:
        other = self._best("A" if side == "B" else "B")
        return other is not None and (other <= price if side == "B" else other >= price)

    def _cross(self, order_id: int, r: int, volume: int) -> None:
        state = self.orders[order_id]
        side, price = state[0], state[1]
        ours = "A" if side == "B" else "B"
        candidates = self._resting(ours, price)
        if not candidates:
            return
        if self._withheld(order_id, r, self._locks(side, price)):
            return
        give = min(volume, state[2] - state[4])
        for order in candidates:
            if give <= 0:
                break
            part = min(give, self.own[order]["size"])
            self._fill(order, part, r, "CROSSING")
            give -= part
            state[4] += part

    def _add(self, order_id: int, side: str, price: int, size: int, given: int, r: int) -> None:
        self.seq += 1
        given = min(given, size)
        self.orders[order_id] = [side, price, size, self.seq, given]
        self.levels[(side, price)] += size
        if given < size:
            self._cross(order_id, r, size - given)

    def _remove(self, order_id: int) -> list:
        state = self.orders.pop(order_id)
        self.levels[(state[0], state[1])] -= state[2]
        return state

    def _row(self, r: int) -> None:
        a, s, p, q, i = self.action[r], self.side[r], self.price[r], self.size[r], self.oid[r]
        if a == "R":
            self.orders.clear()
            self.levels.clear()
            return
        if s not in ("B", "A"):
            return
        if a == "A" or (a == "M" and i not in self.orders):
            given = self._remove(i)[4] if i in self.orders else 0
            if q > 0:
                self._add(i, s, p, q, given, r)
        elif a == "M":
            state = self.orders[i]
            if state[0] != s or state[1] != p or q <= 0:
                given = self._remove(i)[4]
                if q > 0:
                    self._add(i, s, p, q, given, r)
            elif q < state[2]:
                self.levels[(s, p)] -= state[2] - q
                state[2], state[4] = q, min(state[4], q)
            elif q > state[2]:
                more = q - state[2]
                self.levels[(s, p)] += more
                self.seq += 1
                state[2], state[3] = q, self.seq  # to the back of its queue
                self._cross(i, r, more)
        elif a == "C":
            if i in self.orders and q > 0:
                state = self.orders[i]
                if q >= state[2]:
                    self._remove(i)
                else:
                    self.levels[(s, p)] -= q
                    state[2] -= q
                    state[4] = min(state[4], state[2])
        elif a == "F" and q > 0:
            if i in self.orders:
                state = self.orders[i]
                if state[0] != s or state[1] != p:
                    return
                filled_seq = state[3]
            elif self.ev.flags[r] & 0x01:  # hidden: behind every displayed order
                filled_seq = float("inf")
            elif self._removed_later(i, r):
                filled_seq = 0
            else:
                return
            volume = q
            for order in self._resting(s, p):
                if volume == 0:
                    break
                o = self.own[order]
                if o["price"] == p and o["seq"] > filled_seq:
                    continue
                part = min(volume, o["size"])
                volume -= part
                self._fill(order, part, r, "BEHIND" if o["price"] == p else "THROUGH")


def compare(events: mbosim.Events, name: str, *, clock: str, latency_ns: int, size: int, inside: int,
            show: int = 5) -> bool:
    started = time.perf_counter()
    sim = quote(events, clock=clock, latency_ns=latency_ns, size=size, inside=inside)
    simulated = [(int(f["order_id"]), int(f["row"]), int(f["size"]), FillKind(f["kind"]).name)
                 for f in sim.fills()]
    replay = Replay(events, clock=clock, latency_ns=latency_ns)
    replay.run(sim.order_log())
    ours = sorted(simulated, key=lambda f: (f[1], f[0]))
    theirs = sorted(replay.fills, key=lambda f: (f[1], f[0]))
    same = len(set(ours) & set(theirs))
    agree = ours == theirs
    latency = f"{latency_ns / 1000:g} µs" if latency_ns else "no latency"
    print(f"{name}, {clock} clock, {latency}, {size} x {'touch' if inside == 0 else f'{inside} tick inside'}: "
          f"{same}/{len(ours)} fills agree ({len(theirs)} in the replay), "
          f"self-check {sim._core.check_invariants() or 'ok'}, {time.perf_counter() - started:.1f} s")
    if not agree:
        only_sim = sorted(set(ours) - set(theirs), key=lambda f: f[1])[:show]
        only_replay = sorted(set(theirs) - set(ours), key=lambda f: f[1])[:show]
        print(f"    only the simulator (order, row, size, kind): {only_sim}")
        print(f"    only the replay: {only_replay}")
    return agree and not sim._core.check_invariants()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=DATA)
    parser.add_argument("--quick", action="store_true", help="the ESH4 excerpt shipped with the tests only")
    args = parser.parse_args()
    files = [("ESH4 excerpt", EXCERPT, 1)]
    if not args.quick:
        files += [("ESH4 day", args.data / ESH4, 1), ("AAPL hour", args.data / AAPL, 100)]
    ok = True
    for name, path, unit in files:
        if not path.exists():
            print(f"{name}: {path} not found, skipped")
            continue
        events = mbosim.read_events(path)
        clocks = ("receive", "exchange") if events.source == "dbn" else ("receive",)
        for clock in clocks:
            for latency in (0, 100_000):
                for size, inside in ((unit, 0), (3 * unit, 1)):
                    ok &= compare(events, name, clock=clock, latency_ns=latency, size=size, inside=inside)
    print("all fills agree" if ok else "DISAGREEMENTS")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
