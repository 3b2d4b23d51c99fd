"""Strategies: the base class whose callbacks `mbosim.backtest` calls, and the two
examples that ship with mbosim (their compiled twins are in `compiled.examples`;
`registry` names them all)."""

from __future__ import annotations

import dataclasses
import math
from typing import TYPE_CHECKING, Any, ClassVar

from mbosim.types import Listen, OrderState, TimeInForce

if TYPE_CHECKING:
    from mbosim.types import Context, Fill

__all__ = ["ImbalanceTaker", "MarketMaker", "Strategy"]

_EMPTY = -1  # best price of an empty side
_WORKING = (OrderState.PENDING, OrderState.RESTING)


class Strategy:
    """A trading strategy: a plain class whose callbacks the backtest calls.

    Override only the callbacks you need; each receives the backtest's `Context`
    (time, book, own orders with their queues, position, cash, PnL, and the actions):

    - ``on_start(ctx)``: once, after the first rows of the data (a starting
      snapshot) are applied.
    - ``on_book(ctx)``: the book changed in a way the strategy listens to
      (``listen``; by default the best bid or ask price). A strategy that does not
      override it is never stopped for book changes, so its replay runs faster.
    - ``on_queue(ctx)``: the queue of one of our resting orders changed (size or
      orders ahead of it, or its level's size); called when ``listen`` holds
      `Listen.QUEUE`, which it does by default for a strategy that overrides it.
    - ``on_fill(ctx, fill)``: one of our orders was filled (a `Fill`).
    - ``on_timer(ctx)``: a timer set with ``ctx.set_timer`` has come
      (``ctx.timer_id``, ``ctx.timer_tag`` say which).
    - ``on_end(ctx)``: the data has ended; no more orders can be sent.

    ``listen``: `Listen` flags, or None (the default) for what the overridden
    callbacks imply: `Listen.TOUCH_PRICE` with ``on_book``, `Listen.QUEUE` with
    ``on_queue``. ``view_levels``: with a feed delay, the book levels per side the
    strategy sees; the levels `Listen.DEPTH` watches.

    Calls come only where the recorded book is whole (between events). Parameters
    are dataclass fields (``int``, ``float``, ``bool`` or ``str``) with a ``help``
    in their metadata, so `make_strategy` can build a strategy from text and a
    backtest's result can list them.
    """

    name: ClassVar[str] = ""  # the registry name; the class name when empty
    view_levels: ClassVar[int] = 10  # with a feed delay, the book levels per side it sees; Listen.DEPTH's levels
    listen: ClassVar[Listen | None] = None  # what on_book and on_queue hear; None: what the callbacks imply

    def on_start(self, ctx: Context) -> None:
        """Once, after the first rows are applied."""

    def on_book(self, ctx: Context) -> None:
        """The book changed in a way the strategy listens to (``ctx.changed`` says how)."""

    def on_queue(self, ctx: Context) -> None:
        """The queue of one of our resting orders changed (see ``ctx.own_orders()``)."""

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        """One of our orders was filled."""

    def on_timer(self, ctx: Context) -> None:
        """A time set with ``ctx.set_timer`` has come."""

    def on_end(self, ctx: Context) -> None:
        """The data has ended."""

    def params(self) -> dict[str, Any]:
        """The strategy's parameters by name (its dataclass fields)."""
        if not dataclasses.is_dataclass(self):
            return {}
        return {f.name: getattr(self, f.name) for f in dataclasses.fields(self) if f.init}

    @classmethod
    def strategy_name(cls) -> str:
        return cls.name or cls.__name__


def _param(default: Any, help: str) -> Any:
    return dataclasses.field(default=default, metadata={"help": help})


def _require(strategy: Strategy, ok: bool, name: str, what: str) -> None:
    if not ok:
        raise ValueError(f"{strategy.strategy_name()}: {name} must be {what}, not {getattr(strategy, name)!r}")


@dataclasses.dataclass
class MarketMaker(Strategy):
    """Quotes one bid and one ask at the touch, skewed against its inventory.

    Both quotes move ``skew_steps`` price steps (`Context.price_step`) per lot of
    ``size`` units held, against the position: long, they move down (the bid
    backs off, the ask improves if the spread leaves room); short, up. They never
    cross the book they see (the ask stays above the best bid, the bid below the
    best ask) and are sent post-only, so the strategy only ever makes liquidity.
    A side stops quoting when one more fill would take the position beyond
    ``max_lots`` lots; both stop while a side of the book is empty or the book is
    crossed or locked (a pre-open, an auction). It requotes when the touch moves
    or a fill changes its position: a quote at a wrong price is cancelled and a new one sent to the back
    of the queue at the right price, the cancels of both sides before the new
    quotes; a partly filled quote at the right price keeps its place.
    """

    name: ClassVar[str] = "market_maker"

    size: int = _param(1, "units per quote (shares or contracts)")
    max_lots: int = _param(5, "position limit in lots of `size` units; a side stops quoting at it")
    skew_steps: float = _param(1.0, "price steps both quotes move per lot held, against the position")

    def __post_init__(self) -> None:
        _require(self, isinstance(self.size, int) and self.size >= 1, "size", "an integer of at least 1")
        _require(self, isinstance(self.max_lots, int) and self.max_lots >= 1, "max_lots", "an integer of at least 1")
        _require(self, isinstance(self.skew_steps, (int, float)) and math.isfinite(self.skew_steps)
                 and self.skew_steps >= 0, "skew_steps", "a number of at least 0")
        self._quotes: dict[str, tuple[int, int] | None] = {"B": None, "A": None}  # side -> (order id, price)

    def on_start(self, ctx: Context) -> None:
        self._quotes = {"B": None, "A": None}
        self._requote(ctx)

    def on_book(self, ctx: Context) -> None:
        self._requote(ctx)

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        self._requote(ctx)

    def _requote(self, ctx: Context) -> None:
        bid, ask = ctx.book_top()
        bid_price = ask_price = None
        if bid != _EMPTY and ask != _EMPTY and bid < ask:
            step = ctx.price_step
            position = ctx.position
            shift = round(self.skew_steps * position / self.size) * step
            limit = self.max_lots * self.size
            if position + self.size <= limit:
                bid_price = min(bid - shift, ask - step)
            if position - self.size >= -limit:
                ask_price = max(ask - shift, bid + step)
        # Stale quotes are cancelled before new ones go out: a new bid must not
        # reach the venue before the old ask at its price has left.
        wanted = {"B": bid_price, "A": ask_price}
        for side, price in wanted.items():
            self._cancel_stale(ctx, side, price)
        for side, price in wanted.items():
            if self._quotes[side] is None and price is not None and price >= 1:
                self._quotes[side] = (ctx.place(side, price, self.size, TimeInForce.POST_ONLY), price)

    def _cancel_stale(self, ctx: Context, side: str, price: int | None) -> None:
        current = self._quotes[side]
        if current is None:
            return
        order_id, at = current
        if ctx.order_state(order_id) in _WORKING:
            if at == price:
                return
            ctx.cancel(order_id)
        self._quotes[side] = None


@dataclasses.dataclass
class ImbalanceTaker(Strategy):
    """Takes liquidity when the book leans to one side, holds, then closes.

    At each change of the touch, when flat with nothing working and the book
    neither crossed nor locked, it sums the sizes of the best ``levels`` levels of
    each side: imbalance = (bids - asks) /
    (bids + asks), from -1 to 1. Above ``threshold`` it buys ``size`` units with
    an IOC order at the best ask; below ``-threshold`` it sells at the best bid.
    ``hold_ns`` after the entry fill it closes the position with a market order
    (again every ``hold_ns`` until flat). Every fill takes liquidity, so it pays
    taker fees.
    """

    name: ClassVar[str] = "imbalance_taker"

    size: int = _param(1, "units per trade (shares or contracts)")
    levels: int = _param(1, "book levels per side whose sizes are summed")
    threshold: float = _param(0.6, "imbalance, between 0 and 1, beyond which it trades")
    hold_ns: int = _param(1_000_000_000, "ns a position is held before it is closed")

    def __post_init__(self) -> None:
        _require(self, isinstance(self.size, int) and self.size >= 1, "size", "an integer of at least 1")
        _require(self, isinstance(self.levels, int) and self.levels >= 1, "levels", "an integer of at least 1")
        _require(self, isinstance(self.threshold, (int, float)) and 0 <= self.threshold < 1,
                 "threshold", "a number from 0 to below 1")
        _require(self, isinstance(self.hold_ns, int) and self.hold_ns >= 1, "hold_ns", "an integer of at least 1")
        self.view_levels = max(Strategy.view_levels, self.levels)  # type: ignore[misc]
        self._entry: int | None = None
        self._exit: int | None = None
        self._exit_at: int | None = None

    def on_start(self, ctx: Context) -> None:
        self._entry = self._exit = self._exit_at = None

    def _working(self, ctx: Context, order_id: int | None) -> bool:
        return order_id is not None and ctx.order_state(order_id) is OrderState.PENDING

    def on_book(self, ctx: Context) -> None:
        if self._exit_at is not None or ctx.position or self._working(ctx, self._entry) \
                or self._working(ctx, self._exit):
            return
        bids, asks = ctx.book_depth(self.levels)
        if not bids or not asks or bids[0][0] >= asks[0][0]:
            return  # a side is empty, or the book is crossed or locked (a pre-open, an auction)
        bid_size = sum(size for _, size in bids)
        ask_size = sum(size for _, size in asks)
        imbalance = (bid_size - ask_size) / (bid_size + ask_size)
        if imbalance > self.threshold:
            self._entry = ctx.place("B", asks[0][0], self.size, TimeInForce.IOC)
        elif imbalance < -self.threshold:
            self._entry = ctx.place("A", bids[0][0], self.size, TimeInForce.IOC)

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        if fill.order_id == self._entry and self._exit_at is None:
            self._exit_at = ctx.now_ns + self.hold_ns
            ctx.set_timer(self._exit_at)
        elif fill.order_id == self._exit and ctx.position == 0:
            self._exit_at = None

    def on_timer(self, ctx: Context) -> None:
        if self._exit_at is None or ctx.now_ns < self._exit_at:
            return  # a timer of an earlier position
        position = ctx.position
        if position == 0:
            self._exit_at = None
            return
        if not self._working(ctx, self._exit):
            self._exit = ctx.market("A" if position > 0 else "B", abs(position))
        self._exit_at = ctx.now_ns + self.hold_ns
        ctx.set_timer(self._exit_at)
