"""What a venue with our orders offers, whichever data it replays: the replay's
stops, our actions with their latency, and what became of our orders. `Simulator`
(MBO, exact queues) and `L2Simulator` (level 2, estimated queues) are both one,
each over its C++ core, which takes the same calls."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from mbosim.data import Side
from mbosim.simulation.arguments import side_code, whole
from mbosim.simulation.records import FILL_DTYPE, ORDER_EVENT_DTYPE, ORDER_RECORD_DTYPE
from mbosim.types import (
    INT32_MAX,
    INT64_MAX,
    ORDER_STATES,
    STOP_REASONS,
    TIF_CODE,
    Clock,
    OrderState,
    OwnOrder,
    SelfTrade,
    StopReason,
    TimeInForce,
)

__all__ = ["Venue"]


def venue_rules(self_trade: SelfTrade | str, clock: Clock | str, ladder_window: int) -> tuple[SelfTrade, Clock]:
    """The self-trade rule and the clock, checked; ValueError naming a bad one."""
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
    return rule, sequence


class Venue:
    """The methods `Simulator` and `L2Simulator` share; a subclass sets ``events``,
    ``entry_latency_ns`` and ``_core``, then calls `_start`."""

    events: Any
    entry_latency_ns: int
    _core: Any

    def _start(self) -> None:
        self._fills_read = 0
        self._events_read = 0

    # ---- replay -----------------------------------------------------------------

    def run(self, until_ns: int | None = None, *, stop_on_fill: bool = True,
            stop_on_top: bool = True, max_rows: int | None = None) -> StopReason:
        """Replays rows until a stop; returns why it stopped.

        ``until_ns``: stop before the first row later than this time (after applying
        our actions due by then), with the clock set to it. ``max_rows``: stop once
        this many rows are applied by this call (for progress reports, say).
        """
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
        """The receive clock: the time of the last row or action applied."""
        return self._core.now_ns()

    @property
    def venue_ns(self) -> int:
        """The venue's clock: the latest ``ts_event`` of the rows applied, or action time."""
        return self._core.venue_ns()

    # ---- own actions --------------------------------------------------------------

    def _latency(self, latency_ns: int | None) -> int:
        if latency_ns is None:
            return self.entry_latency_ns
        return whole("latency_ns", latency_ns, 0, INT64_MAX)

    def place(self, side: str | Side, price_ticks: int, size: int,
              tif: TimeInForce | str = TimeInForce.GTC, *, latency_ns: int | None = None) -> int:
        """Sends a limit order; returns its id (whether or not it will rest)."""
        code = side_code(side)
        price = whole("price_ticks", price_ticks, 1, INT64_MAX)
        quantity = whole("size", size, 1, INT32_MAX)
        rule = TIF_CODE.get(tif) if isinstance(tif, str) else None
        if rule is None:
            raise ValueError(f"tif must be one of {[t.value for t in TimeInForce]}, not {tif!r}")
        latency = self._latency(latency_ns)
        return self._core.send_limit(code, price, quantity, rule, latency)

    def market(self, side: str | Side, size: int, *, latency_ns: int | None = None) -> int:
        """Sends a market order (it takes what it can; the rest is cancelled)."""
        code = side_code(side)
        quantity = whole("size", size, 1, INT32_MAX)
        return self._core.send_market(code, quantity, self._latency(latency_ns))

    def cancel(self, order_id: int, *, latency_ns: int | None = None) -> None:
        """Sends a cancel; it loses the race when the order fills first."""
        self._known(order_id)
        self._core.send_cancel(int(order_id), self._latency(latency_ns))

    def modify(self, order_id: int, price_ticks: int, size: int, *, latency_ns: int | None = None) -> None:
        """Sends a new price and remaining size. A smaller size at the same price
        keeps the order's place; anything else sends it to the back (and it may take)."""
        self._known(order_id)
        price = whole("price_ticks", price_ticks, 1, INT64_MAX)
        quantity = whole("size", size, 1, INT32_MAX)
        self._core.send_modify(int(order_id), price, quantity, self._latency(latency_ns))

    def _known(self, order_id: object) -> None:
        if type(order_id) is int and self._core.has_order(order_id):
            return
        if isinstance(order_id, bool) or not isinstance(order_id, numbers.Integral) \
                or not self._core.has_order(int(order_id)):
            raise ValueError(f"no order of ours has id {order_id!r}")

    def order_state(self, order_id: int) -> OrderState:
        """State of one of our orders."""
        self._known(order_id)
        return ORDER_STATES[self._core.order_state(int(order_id))]

    # ---- fills and accounting -------------------------------------------------------

    def fills(self) -> npt.NDArray[np.void]:
        """Every fill so far, as a record array of `FILL_DTYPE`."""
        return np.frombuffer(self._core.fills(0), FILL_DTYPE)

    def new_fills(self) -> npt.NDArray[np.void]:
        """The fills since the last call of `new_fills`."""
        fills = np.frombuffer(self._core.fills(self._fills_read), FILL_DTYPE)
        self._fills_read += len(fills)
        return fills

    def order_log(self) -> npt.NDArray[np.void]:
        """Every order of ours so far with its whole life, by id, as `ORDER_RECORD_DTYPE` records."""
        return np.frombuffer(self._core.order_log(), ORDER_RECORD_DTYPE)

    def new_order_events(self) -> npt.NDArray[np.void]:
        """Changes of our orders' states since the last call, as `ORDER_EVENT_DTYPE` records."""
        events = np.frombuffer(self._core.order_events(self._events_read), ORDER_EVENT_DTYPE)
        self._events_read += len(events)
        return events

    @property
    def position(self) -> int:
        """Signed position: buys minus sells."""
        return self._core.position()

    # ---- queries ---------------------------------------------------------------------

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) of the market book, -1 for an empty side."""
        return self._core.best_bid(), self._core.best_ask()

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """Up to `levels` (price_ticks, size) pairs per side of the market book, best first."""
        n = whole("levels", levels, 0, INT64_MAX)
        return self._core.depth(ord("B"), n), self._core.depth(ord("A"), n)

    def own_orders(self) -> list[OwnOrder]:
        """Our resting orders in id order, each with its queue: the size and orders
        ahead of it, its level's size, and what left the queue ahead of it during
        the last `run` (``taken_ahead``)."""
        return [OwnOrder(i, chr(s), p, q, ahead, count, level, taken)
                for i, s, p, q, ahead, count, level, taken in self._core.own_orders()]
