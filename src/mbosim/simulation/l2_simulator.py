"""The level-2 venue: our orders against a recorded market-by-price stream, their
places in the queues estimated by a queue model.

The market book is the recording: its levels change only by the stream's level
updates and clears, never by our orders. The stream is judged by whole events, as
the MBO simulator judges its own: trade prints act as they come, level changes
when their event ends. A resting order of ours is filled by a print at its price
for what the print has beyond the size estimated ahead of it, by a print beyond
its price (the aggressor went through it) up to the print's size, and by size that
appears on the other side at or through its price at an event end where the
recorded book is neither locked nor crossed; one print's size is shared by our
orders best price first, then in time order. The estimate ahead of an order
starts at the level's size when it joins, falls by every print at its price, and
follows the queue model (`QueueModel`) when the level's size changes. Actions,
latency, the two clocks, time in force and self-trade prevention are those of
`Simulator`.
"""

from __future__ import annotations

import numpy as np

from mbosim import _simcore
from mbosim.data import L2Events
from mbosim.simulation.arguments import whole
from mbosim.simulation.queue_model import QueueModel
from mbosim.simulation.queue_model import queue_model as _queue_model
from mbosim.simulation.venue import Venue, venue_rules
from mbosim.types import CLOCK_CODE, INT64_MAX, Clock, OwnOrder, SelfTrade

__all__ = ["L2Simulator"]


class L2Simulator(Venue):
    """Replays `L2Events` with our own orders, their queues estimated by
    ``queue_model`` (a `QueueModel`, a name such as ``"power3:3"``, or a fitted
    model's JSON file; default ``"risk_averse"``).

    The other arguments and the methods are those of `Simulator`; `own_orders`
    reports the estimate ahead of each order (``orders_ahead`` is -1: level-2 data
    does not count orders), and `estimate_ahead` the unrounded estimate.
    ``ladder_window``: the prices kept in a flat window around the touch (a
    depth feed shows few levels, so its window is small: building and moving
    it is cheap; prices beyond it are kept in a map).
    """

    def __init__(self, events: L2Events, *, queue_model: QueueModel | str = "risk_averse",
                 entry_latency_ns: int = 0, self_trade: SelfTrade | str = SelfTrade.CANCEL_RESTING,
                 clock: Clock | str = Clock.EXCHANGE, ladder_window: int = 1 << 10) -> None:
        if not isinstance(events, L2Events):
            raise TypeError(f"events must be L2Events, not {type(events).__name__}; an MBO replay is "
                            "mbosim.Simulator (or mbosim.to_l2 for its level-2 view)")
        model = _queue_model(queue_model)
        self.entry_latency_ns = whole("entry_latency_ns", entry_latency_ns, 0, INT64_MAX)
        rule, sequence = venue_rules(self_trade, clock, ladder_window)
        self.events = events
        self.queue_model = model
        self.self_trade = rule
        self.clock = sequence
        self.price_step = _price_step(events)
        self._core = _simcore.L2Core(
            events.ts_ns, events.action, events.side, events.price_ticks, events.size, events.flags,
            events.ts_event, events.levels, 0 if rule is SelfTrade.CANCEL_RESTING else 1, CLOCK_CODE[sequence],
            model.code, model.param if model.param is not None else 0.0, ladder_window)
        self._start()

    def own_orders(self) -> list[OwnOrder]:
        """Our resting orders in id order, each with the estimate ahead of it (rounded;
        -1 while its level has not been seen), its level's size and how far the
        estimate fell during the last `run` (``taken_ahead``)."""
        return super().own_orders()

    def estimate_ahead(self, order_id: int) -> float:
        """The queue model's estimate of the size ahead of a resting order (NaN when
        it does not rest or its level has not been seen)."""
        self._known(order_id)
        value = self._core.estimate_ahead(int(order_id))
        return value if value >= 0 else float("nan")


def _price_step(events: L2Events) -> int:
    """The largest step dividing every price a level was shown at (0 for none), as
    `Simulator` finds it from the adds: prints are left out, since hidden executions
    print between the quoting steps."""
    shown = events.price_ticks[(events.action == ord("U")) & (events.size > 0)]
    return int(np.gcd.reduce(shown)) if len(shown) else 0
