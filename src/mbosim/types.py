"""Types that strategies, the simulator, the backtest and the report share: the
closed sets, the latency and fee models, a fill as a strategy hears of it, and
what a strategy's context offers. Imports only NumPy, so every other module can
import it."""

from __future__ import annotations

import dataclasses
import enum
import math
import numbers
from collections.abc import Sequence
from typing import NamedTuple, Protocol

import numpy as np

__all__ = ["MARKOUT_HORIZONS_NS", "Clock", "Context", "EventReason", "Fees", "Fill", "FillKind", "Latency", "Listen",
           "OrderState", "OwnOrder", "QueueEntry", "SelfTrade", "StopReason", "TimeInForce"]

INT32_MAX = 2**31 - 1
INT64_MAX = 2**63 - 1
EMPTY = -1  # best price of an empty side


class TimeInForce(str, enum.Enum):
    """How long an own limit order lives."""

    GTC = "GTC"  # rests until filled or cancelled
    IOC = "IOC"  # takes what it can at once; the rest is cancelled
    FOK = "FOK"  # fills completely at once, or not at all
    POST_ONLY = "POST_ONLY"  # rests; rejected if it would take liquidity


class SelfTrade(str, enum.Enum):
    """What happens when our incoming order would trade with our resting one."""

    CANCEL_RESTING = "cancel_resting"
    CANCEL_INCOMING = "cancel_incoming"


class Clock(str, enum.Enum):
    """Which clock sequences our actions against the recorded rows."""

    EXCHANGE = "exchange"  # the venue's (ts_event): rows it processed first go first
    RECEIVE = "receive"  # ours (ts_ns), as if the feed had no delay


CLOCK_CODE = {Clock.EXCHANGE: 0, Clock.RECEIVE: 1}


class FillKind(enum.IntEnum):
    """What filled our order (`FILL_DTYPE.kind`)."""

    BEHIND = 0  # an execution of a recorded order queued behind ours at our price
    THROUGH = 1  # an execution at a price worse than ours for the aggressor
    CROSSING = 2  # a recorded order added, moved or grown at or through our price
    FRONT = 3  # a recorded trade (no named orders) after the size ahead of ours
    TAKING = 4  # our order took displayed liquidity


class StopReason(enum.IntEnum):
    """Why `Simulator.run` returned."""

    END = 0  # no rows left
    FILL = 1  # an own order was filled
    TOP = 2  # the market's best bid or ask changed
    TIME = 3  # the next row is later than the time asked for
    ROWS = 4  # the number of rows asked for is applied
    EVENT = 5  # an event ended (used by the backtest loop)


STOP_REASONS = tuple(StopReason)  # by code, without an enum lookup per stop


class OrderState(enum.IntEnum):
    """State of an own order."""

    PENDING = 0  # sent, not yet in effect
    RESTING = 1
    FILLED = 2
    CANCELLED = 3  # by us, as an IOC/FOK/market remainder, or by self-trade prevention
    REJECTED = 4  # a post-only order that would have taken


ORDER_STATES = tuple(OrderState)  # by code


class OwnOrder(NamedTuple):
    """A resting own order and its queue."""

    order_id: int
    side: str  # "B" or "A"
    price_ticks: int
    size: int  # remaining
    size_ahead: int  # recorded size queued ahead of it
    orders_ahead: int  # recorded orders queued ahead of it that the recording showed arriving
    level_size: int = 0  # the recorded size of its level
    # Recorded size that left the queue ahead of it (cancels and executions ahead,
    # judged at event ends): in a backtest since the strategy's last call, for a
    # Simulator during the last run(); since it started resting if that is later.
    taken_ahead: int = 0


class Listen(enum.IntFlag):
    """What a strategy listens to (its ``listen``), and in ``on_book`` what changed
    (``ctx.changed``). Every change is judged where the recorded book is whole (at
    the end of an event and of its receive time)."""

    NONE = 0
    TOUCH_PRICE = 1  # the best bid or ask price: on_book
    TOUCH_SIZE = 2  # the best prices or the sizes there: on_book
    DEPTH = 4  # the prices or sizes of the best `view_levels` levels of either side: on_book
    EVERY_EVENT = 8  # every end of an event, whether or not the book changed: on_book
    QUEUE = 16  # the size ahead, orders ahead or level size of a resting order of ours: on_queue

    @classmethod
    def book(cls) -> Listen:
        """The flags `on_book` hears."""
        return cls.TOUCH_PRICE | cls.TOUCH_SIZE | cls.DEPTH | cls.EVERY_EVENT


class QueueEntry(NamedTuple):
    """One entry of a level's queue, front first."""

    order_id: int
    size: int
    own: bool


class EventReason(enum.IntEnum):
    """Why an own order's state changed (`ORDER_EVENT_DTYPE.reason`)."""

    ACCEPTED = 0
    FILLED = 1
    CANCELLED_BY_US = 2
    UNFILLED_REMAINDER = 3
    SELF_TRADE = 4
    WOULD_TAKE = 5
    CANCEL_TOO_LATE = 6  # a cancel or modify found the order no longer resting
    MODIFIED = 7
    FOK_UNFILLABLE = 8  # a FOK order that could not fill completely


# By member or by its text (a str enum member hashes and compares as its value).
TIF_CODE: dict[str, int] = {TimeInForce.GTC: 0, TimeInForce.IOC: 1, TimeInForce.FOK: 2, TimeInForce.POST_ONLY: 3}
SIDES = {"B": ord("B"), "A": ord("A")}


# Markouts are measured this long after each fill; the keys name them in tables.
MARKOUT_HORIZONS_NS: dict[str, int] = {
    "100ms": 100_000_000,
    "1s": 1_000_000_000,
    "10s": 10_000_000_000,
    "60s": 60_000_000_000,
}

def _ns(owner: str, name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{owner}.{name} must be an integer number of ns, not {value!r}")
    if value < 0:
        raise ValueError(f"latency must not be negative: {name}={value}")
    if value > INT64_MAX:
        raise ValueError(f"{owner}.{name} must fit in 64 bits, not {value}")
    return int(value)


@dataclasses.dataclass(frozen=True)
class Latency:
    """Delays between the strategy and the venue, in nanoseconds.

    ``entry_ns``: from sending an action (place, market, cancel, modify) to its
    effect at the venue. ``entry_samples_ns``: measured entry latencies; when
    given, each action's entry latency is drawn from them (uniformly, with the
    backtest's ``seed``) instead of being ``entry_ns``.
    ``feed_ns``: from a change of the book to the strategy hearing of it; the
    strategy then sees the book as it was at the change.
    ``response_ns``: from a fill of ours or a change of our order's state at the
    venue to the strategy hearing of it (never before the recorded row that made
    it was received). None: the entry latency (the median of ``entry_samples_ns``
    when they are given).
    """

    entry_ns: int = 0
    feed_ns: int = 0
    entry_samples_ns: Sequence[int] | None = None  # kept as a tuple
    response_ns: int | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "entry_ns", _ns("Latency", "entry_ns", self.entry_ns))
        object.__setattr__(self, "feed_ns", _ns("Latency", "feed_ns", self.feed_ns))
        if self.response_ns is not None:
            object.__setattr__(self, "response_ns", _ns("Latency", "response_ns", self.response_ns))
        if self.entry_samples_ns is None:
            return
        samples = np.asarray(self.entry_samples_ns)
        if samples.ndim != 1 or samples.size == 0 or samples.dtype.kind not in "iu":
            raise ValueError("Latency.entry_samples_ns must be a non-empty sequence of integer ns")
        if samples.min() < 0:
            raise ValueError(f"latency must not be negative: entry_samples_ns holds {samples.min()}")
        if samples.max() > INT64_MAX:
            raise ValueError(f"Latency.entry_samples_ns holds {samples.max()}, beyond int64")
        if self.entry_ns:
            raise ValueError("Latency: give entry_ns or entry_samples_ns, not both")
        object.__setattr__(self, "entry_samples_ns", tuple(int(v) for v in samples))

    @property
    def response(self) -> int:
        """The response latency in effect: ``response_ns``, or the entry latency."""
        if self.response_ns is not None:
            return self.response_ns
        if self.entry_samples_ns is not None:
            return int(np.median(self.entry_samples_ns))
        return self.entry_ns


@dataclasses.dataclass(frozen=True)
class Fees:
    """Fees charged per fill, in currency; a negative value is a rebate.

    ``*_per_unit``: currency per unit (share, contract) filled. ``*_bps``: basis
    points of the fill's value (price x size x multiplier). Maker fills are our
    resting orders' passive fills; taker fills are our orders that took liquidity.
    """

    maker_per_unit: float = 0.0
    taker_per_unit: float = 0.0
    maker_bps: float = 0.0
    taker_bps: float = 0.0

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
                raise ValueError(f"Fees.{field.name} must be a finite number, not {value!r}")
            object.__setattr__(self, field.name, float(value))


class Fill(NamedTuple):
    """One fill of our order, as `Strategy.on_fill` receives it."""

    order_id: int
    ts_ns: int  # when it happened (the strategy hears of it a response latency later)
    side: str  # "B" or "A": the side of our order
    price_ticks: int
    size: int
    maker: bool  # True: our resting order was filled; False: our order took liquidity
    fee: float  # currency; negative for a rebate




class Context(Protocol):
    """What a strategy sees and does during a backtest (its callbacks' ``ctx``).

    Prices are integer ticks of ``tick_size``; money is in currency (one tick of
    one unit is worth ``tick_value = tick_size * multiplier``). With a feed delay
    the book (``book_top``, ``book_depth``, ``mid``) is the book as it was
    ``feed_ns`` before the call. ``position``, ``cash``, ``pnl`` and
    ``order_state`` count only what the strategy has been told of (fills and
    state changes reach it a response latency after the venue made them);
    ``own_orders`` is the queue as it stands at the venue now. Valid only inside
    the callbacks of the backtest that made it.
    """

    @property
    def now_ns(self) -> int: ...
    @property
    def tick_size(self) -> float: ...
    @property
    def multiplier(self) -> float: ...
    @property
    def tick_value(self) -> float: ...
    @property
    def price_step(self) -> int: ...
    def book_top(self) -> tuple[int, int]: ...
    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]: ...
    @property
    def mid(self) -> float: ...
    def own_orders(self) -> list[OwnOrder]: ...
    def order_state(self, order_id: int) -> OrderState: ...
    @property
    def position(self) -> int: ...
    @property
    def cash(self) -> float: ...
    @property
    def pnl(self) -> float: ...
    def place(self, side: str, price_ticks: int, size: int, tif: TimeInForce | str = TimeInForce.GTC) -> int: ...
    def market(self, side: str, size: int) -> int: ...
    def cancel(self, order_id: int) -> None: ...
    def modify(self, order_id: int, price_ticks: int, size: int) -> None: ...
    def set_timer(self, at_ns: int, tag: int = 0, every_ns: int = 0) -> int: ...
    def cancel_timer(self, timer_id: int) -> bool: ...
    @property
    def changed(self) -> Listen: ...
    @property
    def timer_id(self) -> int: ...
    @property
    def timer_tag(self) -> int: ...
