"""A strategy that samples queues: one-lot quotes at the touch at a steady pace,
each left to wait its turn for a while. Its orders rest long enough for the
queue ahead of them to change, which is what grading and calibrating a queue
model needs to see."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, ClassVar

from mbosim.simulation.strategies import Strategy, _param, _require
from mbosim.types import OrderState

if TYPE_CHECKING:
    from mbosim.types import Context

__all__ = ["QueueProbe"]

_WORKING = (OrderState.PENDING, OrderState.RESTING)


@dataclasses.dataclass
class QueueProbe(Strategy):
    """Every ``every_ns`` from ``start_ns`` on, joins the best bid and the best ask
    with ``size`` units each (post-only), while the book it sees is two-sided and
    neither crossed nor locked; cancels each order ``hold_ns`` after sending it
    unless it has filled. It never reacts to fills: its position is whatever the
    queues gave it."""

    name: ClassVar[str] = "queue_probe"

    size: int = _param(1, "units per order")
    every_ns: int = _param(5_000_000_000, "ns between two pairs of orders")
    hold_ns: int = _param(60_000_000_000, "ns an order waits before it is cancelled")
    start_ns: int = _param(0, "the first pair's earliest time (the events' clock); 0: the start of the data")

    def __post_init__(self) -> None:
        for name in ("size", "every_ns", "hold_ns"):
            value = getattr(self, name)
            _require(self, isinstance(value, int) and value >= 1, name, "an integer of at least 1")
        _require(self, isinstance(self.start_ns, int) and self.start_ns >= 0, "start_ns",
                 "a non-negative integer")
        self._live: list[tuple[int, int]] = []
        self._next = 0

    def on_start(self, ctx: Context) -> None:
        self._live = []
        self._next = max(ctx.now_ns + self.every_ns, self.start_ns)
        ctx.set_timer(self._next)

    def on_timer(self, ctx: Context) -> None:
        now = ctx.now_ns
        waiting = []
        for order_id, until in self._live:
            if until > now:
                waiting.append((order_id, until))
            elif ctx.order_state(order_id) in _WORKING:
                ctx.cancel(order_id)
        self._live = waiting
        if now >= self._next:
            bid, ask = ctx.book_top()
            if bid > 0 and ask > 0 and bid < ask:
                for side, price in (("B", bid), ("A", ask)):
                    self._live.append((ctx.place(side, price, self.size, "POST_ONLY"), now + self.hold_ns))
            self._next = now + self.every_ns
        ctx.set_timer(min([self._next, *(until for _, until in self._live)]))
