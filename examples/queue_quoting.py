"""Queue-aware quoting, interpreted and compiled: a quoter that hears its queue.

It joins the best bid (and the best ask) with one post-only lot only while the
queue it would join is short and the book does not lean against it, and it
leaves when the queue ahead of it stops moving up or the book turns: it listens
to the touch's prices and sizes (`Listen.TOUCH_SIZE`, `on_book`) and to its own
queues (`Listen.QUEUE`, `on_queue`, which tells it the size that left ahead of
each order since its last call). Both twins make the same decisions, so they
give the same fills (checked below and in the tests).

    python examples/queue_quoting.py [FILE] [--plot queue.png]
"""

from __future__ import annotations

import argparse
import dataclasses
import sys
from pathlib import Path
from typing import ClassVar

import numba
import numpy as np

import mbosim
from mbosim import Listen, compiled as cs

DEMO = Path(__file__).resolve().parents[1] / "tests" / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"


@dataclasses.dataclass
class QueueQuoter(mbosim.Strategy):
    """Joins the touch while its queue is short and the book does not lean against
    it; leaves when the queue ahead stalls or the book turns."""

    name: ClassVar[str] = "queue_quoter"
    listen: ClassVar[Listen] = Listen.TOUCH_SIZE | Listen.QUEUE

    max_join: int = dataclasses.field(default=20, metadata={"help": "largest touch size (lots) it joins"})
    lean: float = dataclasses.field(default=0.3, metadata={"help": "imbalance against a side at which it leaves"})
    patience: int = dataclasses.field(default=8, metadata={
        "help": "changes of its queue with nothing leaving ahead before it leaves"})
    max_position: int = dataclasses.field(default=3, metadata={"help": "position limit in lots"})

    def on_start(self, ctx):
        self.quotes = {"B": [0, 0, 0], "A": [0, 0, 0]}  # side -> [order id, price, stalled]
        self._decide(ctx)

    def on_book(self, ctx):
        self._decide(ctx)

    def on_queue(self, ctx):
        for order in ctx.own_orders():
            quote = self.quotes[order.side]
            if order.order_id == quote[0]:
                quote[2] = 0 if order.taken_ahead > 0 or order.size_ahead == 0 else quote[2] + 1
        self._decide(ctx)

    def _decide(self, ctx):
        bids, asks = ctx.book_depth(1)
        two_sided = bool(bids) and bool(asks) and bids[0][0] < asks[0][0]
        imbalance = (bids[0][1] - asks[0][1]) / (bids[0][1] + asks[0][1]) if two_sided else 0.0
        wanted = {}
        for side, sign in (("B", 1), ("A", -1)):
            quote = self.quotes[side]
            if quote[0] and ctx.order_state(quote[0]) > mbosim.OrderState.RESTING:
                quote[0] = 0
            touch = (bids if side == "B" else asks)[0] if two_sided else (0, 0)
            against = sign * imbalance < -self.lean
            if quote[0] and (not two_sided or quote[1] != touch[0] or against or quote[2] >= self.patience):
                ctx.cancel(quote[0])
                quote[0] = 0
            room = sign * ctx.position < self.max_position
            if not quote[0] and two_sided and room and not against and touch[1] <= self.max_join:
                wanted[side] = touch[0]
        for side, price in wanted.items():  # cancels first, then the new quotes
            self.quotes[side] = [ctx.place(side, price, 1, "POST_ONLY"), price, 0]


@numba.njit(cache=True)
def _decide(ctx, state):  # shared by the callbacks below: a numba function in the same file
    two_sided = ctx.best_bid != cs.EMPTY and ctx.best_ask != cs.EMPTY and ctx.best_bid < ctx.best_ask
    imbalance = 0.0
    if two_sided:
        imbalance = (ctx.best_bid_size - ctx.best_ask_size) / (ctx.best_bid_size + ctx.best_ask_size)
    want_bid = want_ask = 0
    if state.bid_id != 0 and cs.order_state(ctx, state.bid_id) > cs.RESTING:
        state.bid_id = 0
    if state.ask_id != 0 and cs.order_state(ctx, state.ask_id) > cs.RESTING:
        state.ask_id = 0
    against_bid = imbalance < -state.lean
    against_ask = -imbalance < -state.lean
    if state.bid_id != 0 and (not two_sided or state.bid_price != ctx.best_bid or against_bid
                              or state.bid_stalled >= state.patience):
        cs.cancel(ctx, state.bid_id)
        state.bid_id = 0
    if state.bid_id == 0 and two_sided and ctx.position < state.max_position and not against_bid \
            and ctx.best_bid_size <= state.max_join:
        want_bid = 1
    if state.ask_id != 0 and (not two_sided or state.ask_price != ctx.best_ask or against_ask
                              or state.ask_stalled >= state.patience):
        cs.cancel(ctx, state.ask_id)
        state.ask_id = 0
    if state.ask_id == 0 and two_sided and -ctx.position < state.max_position and not against_ask \
            and ctx.best_ask_size <= state.max_join:
        want_ask = 1
    if want_bid:
        state.bid_id = cs.place(ctx, cs.BID, ctx.best_bid, 1, cs.POST_ONLY)
        state.bid_price = ctx.best_bid
        state.bid_stalled = 0
    if want_ask:
        state.ask_id = cs.place(ctx, cs.ASK, ctx.best_ask, 1, cs.POST_ONLY)
        state.ask_price = ctx.best_ask
        state.ask_stalled = 0
    return 0


@cs.callback
def _book_changed(ctx, state):
    return _decide(ctx, state)


@cs.callback
def _queue_changed(ctx, state):
    for order in cs.own_orders(ctx):
        moved = order.taken_ahead > 0 or order.size_ahead == 0
        if order.order_id == state.bid_id:
            state.bid_stalled = 0 if moved else state.bid_stalled + 1
        elif order.order_id == state.ask_id:
            state.ask_stalled = 0 if moved else state.ask_stalled + 1
    return _decide(ctx, state)


@dataclasses.dataclass
class CompiledQueueQuoter(QueueQuoter, cs.CompiledStrategy):  # type: ignore[misc]
    """`QueueQuoter` compiled: the same decisions inside the replay."""

    name: ClassVar[str] = "queue_quoter_compiled"
    state_fields: ClassVar[dict] = {"bid_id": np.int64, "bid_price": np.int64, "bid_stalled": np.int64,
                                    "ask_id": np.int64, "ask_price": np.int64, "ask_stalled": np.int64}
    on_start = _book_changed
    on_book = _book_changed
    on_queue = _queue_changed


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file", nargs="?", default=str(DEMO), help="a recorded file (default: the ESH4 demo excerpt)")
    parser.add_argument("--plot", metavar="PNG", help="write the queue picture of the compiled run there")
    args = parser.parse_args(argv)
    events = mbosim.read_events(args.file)
    latency = mbosim.Latency(entry_ns=100_000)
    results = {kind: mbosim.backtest(events, strategy, latency=latency, progress=False)
               for kind, strategy in (("interpreted", QueueQuoter()), ("compiled", CompiledQueueQuoter()))}
    for kind, result in results.items():
        summary = result.summary
        print(f"{kind:12s} {summary['fills']} fills, pnl {summary['pnl']:.2f}, {summary['orders']} orders, "
              f"{summary['callbacks']} calls")
    same = results["interpreted"].fills.equals(results["compiled"].fills)
    print("the same fills both ways" if same else "the fills differ")
    if args.plot:
        print(f"wrote {results['compiled'].plot_queue(args.plot)}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
