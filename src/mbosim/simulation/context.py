"""What an interpreted strategy sees and does during a backtest: its callbacks'
``ctx``, a thin face of the C++ loop."""

from __future__ import annotations

import math
import numbers
from typing import Any

from mbosim.data import Events
from mbosim.simulation.arguments import checked_limit, checked_order_id
from mbosim.simulation.simulator import Simulator
from mbosim.types import (EMPTY, INT32_MAX, INT64_MAX, ORDER_STATES, SIDES, TIF_CODE, Listen, OrderState, OwnOrder,
                          TimeInForce)

__all__ = ["Context"]


class Context:
    """What a strategy sees and does during a backtest (its callbacks' ``ctx``).

    Prices are integer ticks of ``tick_size``; money is in currency (one tick of
    one unit is worth ``tick_value = tick_size * multiplier``). With a feed delay
    the book (``book_top``, ``book_depth``, ``mid``) is the book as it was
    ``feed_ns`` before the call. ``position``, ``cash``, ``pnl`` and
    ``order_state`` count only what the strategy has been told of: fills and
    state changes reach it a response latency after the venue made them.
    ``own_orders`` is the queue as it stands at the venue now (a model figure a
    live strategy would estimate). Valid only inside the callbacks of the
    backtest that made it.
    """

    def __init__(self, core: Any, sim: Simulator, events: Events, multiplier: float, price_step: int) -> None:
        tick_size = events.tick_size
        self._events = events
        self._core = core
        self._sim = sim
        self._tick_size = tick_size
        self._multiplier = multiplier
        self._tick_value = tick_size * multiplier
        self._price_step = price_step

    # ---- time and instrument -------------------------------------------------

    @property
    def now_ns(self) -> int:
        """The time of this call, on the events' receive clock (see `Events.ts_ns`)."""
        return self._core.call_ns()

    @property
    def tick_size(self) -> float:
        """Price of one tick in quote units."""
        return self._tick_size

    @property
    def multiplier(self) -> float:
        """Currency per quote unit per unit of position (50 for ES futures, 1 for shares)."""
        return self._multiplier

    @property
    def tick_value(self) -> float:
        """Currency one tick is worth per unit: ``tick_size * multiplier``."""
        return self._tick_value

    @property
    def price_step(self) -> int:
        """Ticks between the prices recorded orders were placed at: the venue's quoting
        increment as the recording shows it (2 for a LOBSTER stock, whose tick is
        half a cent because hidden executions print at midpoints; 1 for ESH4)."""
        return self._price_step

    @property
    def changed(self) -> Listen:
        """In ``on_book``: what changed since the strategy last heard of the book
        (`Listen` flags: TOUCH_PRICE, TOUCH_SIZE, DEPTH; none for an event end told
        only because it listens to `Listen.EVERY_EVENT`). Elsewhere `Listen.NONE`."""
        return Listen(self._core.call_changed())

    @property
    def timer_id(self) -> int:
        """In ``on_timer``: the id `set_timer` returned for the timer that came; else 0."""
        return self._core.call_timer()[0]

    @property
    def timer_tag(self) -> int:
        """In ``on_timer``: the tag the timer was set with; else 0."""
        return self._core.call_timer()[1]

    # ---- the book -------------------------------------------------------------

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) in ticks, -1 for an empty side."""
        return self._core.view_top()

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """Up to `levels` (price_ticks, size) pairs per side, best first. With a feed
        delay, at most the strategy's ``view_levels`` levels."""
        if isinstance(levels, bool) or not isinstance(levels, numbers.Integral) or levels < 0:
            raise ValueError(f"levels must be a non-negative integer, not {levels!r}")
        return self._core.view_depth(min(int(levels), INT32_MAX))

    @property
    def mid(self) -> float:
        """(best bid + best ask) / 2 in ticks; NaN when a side is empty."""
        bid, ask = self._core.view_top()
        return (bid + ask) / 2 if bid != EMPTY and ask != EMPTY else math.nan

    # ---- our orders and money ---------------------------------------------------

    def own_orders(self) -> list[OwnOrder]:
        """Our orders resting at the venue now, in id order, each with its queue: the
        recorded size and orders ahead of it, its level's size, and the size that
        left the queue ahead of it since the strategy's last call (``taken_ahead``)."""
        return self._sim.own_orders()

    def order_state(self, order_id: int) -> OrderState:
        """State of one of our orders as the strategy knows it: PENDING until it hears
        that the order took effect."""
        code = self._core.known_state(checked_order_id(order_id))
        if code < 0:
            raise ValueError(f"no order of ours has id {order_id!r}")
        return ORDER_STATES[code]

    @property
    def position(self) -> int:
        """Units held: buys minus sells."""
        return self._core.known_position()

    @property
    def cash(self) -> float:
        """Currency: sells minus buys at their prices, minus fees."""
        core = self._core
        return core.known_cash_ticks() * self._tick_value - core.known_fees()

    @property
    def pnl(self) -> float:
        """``cash`` plus the position marked at the mid the strategy sees (the last
        two-sided one when a side is empty)."""
        core = self._core
        position = core.known_position()
        if not position:
            return self.cash
        mid = self.mid
        if math.isnan(mid):
            mid = core.last_view_mid()
        return self.cash + position * mid * self._tick_value

    # ---- actions -------------------------------------------------------------------
    # Arguments of the plain types go straight to the loop; anything else is
    # converted or refused with the simulator's messages. Each action takes effect
    # after the entry latency.

    def _refused(self) -> Exception:
        # After the data, acting at all is the mistake, not the arguments.
        return (RuntimeError if self._core.ended() else ValueError)(self._core.take_error())

    def place(self, side: str, price_ticks: int, size: int, tif: TimeInForce | str = TimeInForce.GTC) -> int:
        """Sends a limit order (``tif``: GTC, IOC, FOK or POST_ONLY); returns its id."""
        if not (type(side) is str and side in SIDES and type(price_ticks) is int and type(size) is int
                and 1 <= price_ticks <= INT64_MAX and 1 <= size <= INT32_MAX
                and type(tif) in (str, TimeInForce) and tif in TIF_CODE):
            side, price_ticks, size, tif = checked_limit(side, price_ticks, size, tif)
        order_id = self._core.place(SIDES[side], price_ticks, size, TIF_CODE[tif])
        if order_id < 0:
            raise self._refused()
        return order_id

    def market(self, side: str, size: int) -> int:
        """Sends a market order: it takes what the book has; the rest is cancelled."""
        if not (type(side) is str and side in SIDES and type(size) is int and 1 <= size <= INT32_MAX):
            side, _, size, _ = checked_limit(side, 1, size, TimeInForce.IOC)
        order_id = self._core.market(SIDES[side], size)
        if order_id < 0:
            raise self._refused()
        return order_id

    def cancel(self, order_id: int) -> None:
        """Sends a cancel; it loses the race when the order fills first."""
        if not self._core.cancel(checked_order_id(order_id)):
            raise self._refused()

    def modify(self, order_id: int, price_ticks: int, size: int) -> None:
        """Sends a new price and remaining size. A smaller size at the same price keeps
        the order's place in its queue; anything else sends it to the back (and at a
        crossing price it takes liquidity)."""
        order_id = checked_order_id(order_id)
        if not (type(price_ticks) is int and type(size) is int and 1 <= price_ticks <= INT64_MAX
                and 1 <= size <= INT32_MAX):
            _, price_ticks, size, _ = checked_limit("B", price_ticks, size, TimeInForce.GTC)
        if not self._core.modify(order_id, price_ticks, size):
            raise self._refused()

    def set_timer(self, at_ns: int, tag: int = 0, every_ns: int = 0) -> int:
        """Asks for `Strategy.on_timer` at `at_ns` (the events' clock), after now;
        returns the timer's id, which ``ctx.timer_id`` gives in that call (with
        ``tag``, any integer, as ``ctx.timer_tag``). A timer after the end of the data
        never fires. ``every_ns`` > 0 repeats it every ``every_ns`` from `at_ns`,
        calling at most once between two recorded rows: a tick with no new row since
        its last call is skipped, and it comes back at the first tick after the next
        row (a closed market costs no calls)."""
        if isinstance(at_ns, bool) or not isinstance(at_ns, numbers.Integral):
            raise ValueError(f"timer time must be an integer number of ns, not {at_ns!r}")
        if isinstance(tag, bool) or not isinstance(tag, numbers.Integral) or not -INT64_MAX - 1 <= tag <= INT64_MAX:
            raise ValueError(f"timer tag must be an integer, not {tag!r}")
        if isinstance(every_ns, bool) or not isinstance(every_ns, numbers.Integral):
            raise ValueError(f"every_ns must be an integer, not {every_ns!r}")
        now = self._core.call_ns()
        if at_ns <= now:
            raise ValueError(f"timer time {at_ns} must be after now ({now})")
        every = max(min(int(every_ns), INT64_MAX), -INT64_MAX - 1)
        timer_id = self._core.set_timer(min(int(at_ns), INT64_MAX), int(tag), every)
        if timer_id < 0:
            raise self._refused()
        return timer_id

    def cancel_timer(self, timer_id: int) -> bool:
        """Cancels a timer: True when it was still due (it never fires now), False
        when it had fired already (a one-shot timer) or was cancelled before."""
        if isinstance(timer_id, bool) or not isinstance(timer_id, numbers.Integral) \
                or not 0 < timer_id <= INT64_MAX:
            raise ValueError(f"no timer of ours has id {timer_id!r}")
        done = self._core.cancel_timer(int(timer_id))
        if done < 0:
            raise self._refused()
        return done == 1
