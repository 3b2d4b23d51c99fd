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
import numpy.typing as npt

from mbosim import _simcore
from mbosim.data import L2Events, Side
from mbosim.simulation.arguments import side_code, whole
from mbosim.simulation.queue_model import QueueModel
from mbosim.simulation.queue_model import queue_model as _queue_model
from mbosim.simulation.records import FILL_DTYPE, ORDER_EVENT_DTYPE, ORDER_RECORD_DTYPE
from mbosim.types import (CLOCK_CODE, INT32_MAX, INT64_MAX, ORDER_STATES, STOP_REASONS, TIF_CODE, Clock, OrderState,
                          OwnOrder, SelfTrade, StopReason, TimeInForce)

__all__ = ["L2Simulator"]


class L2Simulator:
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
        try:
            rule = SelfTrade(self_trade)
        except ValueError:
            raise ValueError(f"self_trade must be one of {[r.value for r in SelfTrade]}, not {self_trade!r}") from None
        try:
            sequence = Clock(clock)
        except ValueError:
            raise ValueError(f"clock must be one of {[c.value for c in Clock]}, not {clock!r}") from None
        if ladder_window < 64 or ladder_window & (ladder_window - 1):
            raise ValueError("ladder_window must be a power of two of at least 64")
        self.events = events
        self.queue_model = model
        self.self_trade = rule
        self.clock = sequence
        self.price_step = _price_step(events)
        self._core = _simcore.L2Core(
            events.ts_ns, events.action, events.side, events.price_ticks, events.size, events.flags,
            events.ts_event, events.levels, 0 if rule is SelfTrade.CANCEL_RESTING else 1, CLOCK_CODE[sequence],
            model.code, model.param if model.param is not None else 0.0, ladder_window)
        self._fills_read = 0
        self._events_read = 0

    # ---- replay ---------------------------------------------------------------------

    def run(self, until_ns: int | None = None, *, stop_on_fill: bool = True, stop_on_top: bool = True,
            max_rows: int | None = None) -> StopReason:
        """Replays rows until a stop; returns why it stopped (see `Simulator.run`)."""
        until = INT64_MAX if until_ns is None else whole("until_ns", until_ns, -INT64_MAX - 1, INT64_MAX)
        end = INT64_MAX
        if max_rows is not None:
            end = self._core.cursor() + whole("max_rows", max_rows, 0, INT64_MAX - len(self.events))
        return STOP_REASONS[self._core.run(until, bool(stop_on_fill), bool(stop_on_top), end)]

    @property
    def row(self) -> int:
        """Index of the next row to apply."""
        return self._core.cursor()

    @property
    def done(self) -> bool:
        """True when every row is applied and no action of ours is pending."""
        return self._core.cursor() >= len(self.events) and self._core.pending_actions() == 0

    @property
    def now_ns(self) -> int:
        return self._core.now_ns()

    @property
    def venue_ns(self) -> int:
        return self._core.venue_ns()

    # ---- own actions --------------------------------------------------------------------

    def _latency(self, latency_ns: int | None) -> int:
        return self.entry_latency_ns if latency_ns is None else whole("latency_ns", latency_ns, 0, INT64_MAX)

    def place(self, side: str | Side, price_ticks: int, size: int, tif: TimeInForce | str = TimeInForce.GTC, *,
              latency_ns: int | None = None) -> int:
        """Sends a limit order; returns its id."""
        code = side_code(side)
        price = whole("price_ticks", price_ticks, 1, INT64_MAX)
        quantity = whole("size", size, 1, INT32_MAX)
        rule = TIF_CODE.get(tif) if isinstance(tif, str) else None
        if rule is None:
            raise ValueError(f"tif must be one of {[t.value for t in TimeInForce]}, not {tif!r}")
        return self._core.send_limit(code, price, quantity, rule, self._latency(latency_ns))

    def market(self, side: str | Side, size: int, *, latency_ns: int | None = None) -> int:
        """Sends a market order."""
        return self._core.send_market(side_code(side), whole("size", size, 1, INT32_MAX), self._latency(latency_ns))

    def cancel(self, order_id: int, *, latency_ns: int | None = None) -> None:
        """Sends a cancel."""
        self._known(order_id)
        self._core.send_cancel(int(order_id), self._latency(latency_ns))

    def modify(self, order_id: int, price_ticks: int, size: int, *, latency_ns: int | None = None) -> None:
        """Sends a new price and remaining size (see `Simulator.modify`)."""
        self._known(order_id)
        price = whole("price_ticks", price_ticks, 1, INT64_MAX)
        quantity = whole("size", size, 1, INT32_MAX)
        self._core.send_modify(int(order_id), price, quantity, self._latency(latency_ns))

    def _known(self, order_id: object) -> None:
        if isinstance(order_id, bool) or not isinstance(order_id, (int, np.integer)) \
                or not self._core.has_order(int(order_id)):
            raise ValueError(f"no order of ours has id {order_id!r}")

    def order_state(self, order_id: int) -> OrderState:
        self._known(order_id)
        return ORDER_STATES[self._core.order_state(int(order_id))]

    # ---- fills and queries -------------------------------------------------------------------

    def fills(self) -> npt.NDArray[np.void]:
        return np.frombuffer(self._core.fills(0), FILL_DTYPE)

    def new_fills(self) -> npt.NDArray[np.void]:
        fills = np.frombuffer(self._core.fills(self._fills_read), FILL_DTYPE)
        self._fills_read += len(fills)
        return fills

    def order_log(self) -> npt.NDArray[np.void]:
        return np.frombuffer(self._core.order_log(), ORDER_RECORD_DTYPE)

    def new_order_events(self) -> npt.NDArray[np.void]:
        events = np.frombuffer(self._core.order_events(self._events_read), ORDER_EVENT_DTYPE)
        self._events_read += len(events)
        return events

    @property
    def position(self) -> int:
        return self._core.position()

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) of the recorded levels, -1 for an empty side."""
        return self._core.best_bid(), self._core.best_ask()

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        n = whole("levels", levels, 0, INT64_MAX)
        return self._core.depth(ord("B"), n), self._core.depth(ord("A"), n)

    def own_orders(self) -> list[OwnOrder]:
        """Our resting orders in id order, each with the estimate ahead of it (rounded;
        -1 while its level has not been seen), its level's size and how far the
        estimate fell during the last `run` (``taken_ahead``)."""
        return [OwnOrder(i, chr(s), p, q, ahead, count, level, taken)
                for i, s, p, q, ahead, count, level, taken in self._core.own_orders()]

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
