"""A strategy of one's own, compiled: it runs inside the replay, with no return to
Python per event.

It joins the best bid with one lot whenever it has no bid working, and once long
sells one lot at the best ask plus `edge` ticks; a timer cancels a quote that has
not filled within `patience_ns`. The same logic written as a plain `Strategy`
gives the same fills (checked at the end), only slower.

    python examples/compiled_strategy.py
"""

from __future__ import annotations

import dataclasses
import sys
import time
from pathlib import Path
from typing import ClassVar

import numpy as np

import mbosim
from mbosim import compiled as cs

DATA = Path(__file__).resolve().parents[1] / "tests" / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"


@cs.callback
def on_book(ctx, state):
    if ctx.best_bid == cs.EMPTY or ctx.best_ask == cs.EMPTY or ctx.best_bid >= ctx.best_ask:
        return 0  # a side empty, or a pre-open's crossed book
    working = state.order != 0 and cs.order_state(ctx, state.order) <= cs.RESTING
    if not working:
        if ctx.position <= 0:
            state.order = cs.place(ctx, cs.BID, ctx.best_bid, 1, cs.POST_ONLY)
        else:
            state.order = cs.place(ctx, cs.ASK, ctx.best_ask + state.edge, 1, cs.POST_ONLY)
        state.sent_at = ctx.now_ns
        cs.set_timer(ctx, ctx.now_ns + state.patience_ns)
    return 0


@cs.callback
def on_timer(ctx, state):
    # A quote still working after its patience is cancelled; the next book change sends another.
    if state.order != 0 and ctx.now_ns >= state.sent_at + state.patience_ns \
            and cs.order_state(ctx, state.order) == cs.RESTING:
        cs.cancel(ctx, state.order)
    return 0


@dataclasses.dataclass
class Patient(cs.CompiledStrategy):
    """Joins the bid, then sells `edge` ticks above the ask; gives up after `patience_ns`."""

    name: ClassVar[str] = "patient"
    state_fields: ClassVar[dict] = {"order": np.int64, "sent_at": np.int64}
    edge: int = dataclasses.field(default=1, metadata={"help": "ticks above the best ask to sell at"})
    patience_ns: int = dataclasses.field(default=5_000_000_000, metadata={"help": "ns before a quote is cancelled"})
    on_book = on_book
    on_timer = on_timer


@dataclasses.dataclass
class PatientInPython(mbosim.Strategy):
    """The same, interpreted."""

    edge: int = 1
    patience_ns: int = 5_000_000_000

    def __post_init__(self):
        self.order, self.sent_at = 0, 0

    def on_book(self, ctx):
        bid, ask = ctx.book_top()
        if bid == -1 or ask == -1 or bid >= ask:
            return
        if not (self.order and ctx.order_state(self.order) in (mbosim.OrderState.PENDING, mbosim.OrderState.RESTING)):
            if ctx.position <= 0:
                self.order = ctx.place("B", bid, 1, "POST_ONLY")
            else:
                self.order = ctx.place("A", ask + self.edge, 1, "POST_ONLY")
            self.sent_at = ctx.now_ns
            ctx.set_timer(ctx.now_ns + self.patience_ns)

    def on_timer(self, ctx):
        if self.order and ctx.now_ns >= self.sent_at + self.patience_ns \
                and ctx.order_state(self.order) is mbosim.OrderState.RESTING:
            ctx.cancel(self.order)


def main() -> int:
    events = mbosim.read_events(DATA)
    latency = mbosim.Latency(entry_ns=100_000)
    mbosim.backtest(events, Patient(), latency=latency, progress=False)  # compiles once (or loads the cache)
    started = time.perf_counter()
    fast = mbosim.backtest(events, Patient(patience_ns=2_000_000_000), latency=latency, progress=False)
    compiled_s = time.perf_counter() - started
    started = time.perf_counter()
    slow = mbosim.backtest(events, PatientInPython(patience_ns=2_000_000_000), latency=latency, progress=False)
    interpreted_s = time.perf_counter() - started
    assert fast.fills.equals(slow.fills) and fast.orders.equals(slow.orders)
    summary = fast.summary
    print(f"patient on {events.instrument}: {summary['fills']} fills, {summary['orders']} orders, "
          f"pnl {summary['pnl']:.2f} (multiplier {fast.settings['multiplier']:g})")
    print(f"compiled {compiled_s * 1e3:.0f} ms, interpreted {interpreted_s * 1e3:.0f} ms: the same fills")
    return 0


if __name__ == "__main__":
    sys.exit(main())
