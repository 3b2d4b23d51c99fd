"""Strategies: the base class whose callbacks `mbosim.backtest` calls, two examples,
and the registry the command line picks them from."""

from __future__ import annotations

import dataclasses
import hashlib
import math
import os
import numbers
import typing
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, ClassVar

from mbosim._types import OrderState, TimeInForce

if TYPE_CHECKING:
    from mbosim._types import Context, Fill

__all__ = ["STRATEGIES", "ImbalanceTaker", "MarketMaker", "Strategy", "convert_parameter", "make_strategy",
           "parameter_help", "parameter_types", "strategy_class", "strategy_reference"]

_EMPTY = -1  # best price of an empty side
_WORKING = (OrderState.PENDING, OrderState.RESTING)


class Strategy:
    """A trading strategy: a plain class whose callbacks the backtest calls.

    Override only the callbacks you need; each receives the backtest's `Context`
    (time, book, own orders, position, cash, PnL, and the actions):

    - ``on_start(ctx)``: once, after the first rows of the data (a starting
      snapshot) are applied.
    - ``on_book(ctx)``: the best bid or ask changed. A strategy that does not
      override it is never stopped for book changes, so its replay runs faster.
    - ``on_fill(ctx, fill)``: one of our orders was filled (a `Fill`).
    - ``on_timer(ctx)``: a time asked for with ``ctx.set_timer(at_ns)`` has come.
    - ``on_end(ctx)``: the data has ended; no more orders can be sent.

    Calls come only where the recorded book is whole (between events). Parameters
    are dataclass fields (``int``, ``float``, ``bool`` or ``str``) with a ``help``
    in their metadata, so `make_strategy` can build a strategy from text and a
    backtest's result can list them.
    """

    name: ClassVar[str] = ""  # the registry name; the class name when empty
    view_levels: ClassVar[int] = 10  # with a feed delay, the book levels per side the strategy sees

    def on_start(self, ctx: Context) -> None:
        """Once, after the first rows are applied."""

    def on_book(self, ctx: Context) -> None:
        """The best bid or ask changed."""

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
    of the queue at the right price; a partly filled quote at the right price keeps
    its place.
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
        self._quote(ctx, "B", bid_price)
        self._quote(ctx, "A", ask_price)

    def _quote(self, ctx: Context, side: str, price: int | None) -> None:
        current = self._quotes[side]
        if current is not None:
            order_id, at = current
            if ctx.order_state(order_id) in _WORKING:
                if at == price:
                    return
                ctx.cancel(order_id)
            self._quotes[side] = None
        if price is not None and price >= 1:
            self._quotes[side] = (ctx.place(side, price, self.size, TimeInForce.POST_ONLY), price)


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


def _examples() -> tuple[type[Strategy], ...]:
    # The compiled forms import this module: they come once it is there.
    from mbosim.compiled.examples import CompiledImbalanceTaker, CompiledMarketMaker

    return MarketMaker, ImbalanceTaker, CompiledMarketMaker, CompiledImbalanceTaker


STRATEGIES: dict[str, type[Strategy]] = {cls.name: cls for cls in _examples()}


def _convert(strategy: str, key: str, kind: Any, value: object) -> Any:
    def refuse(what: str) -> ValueError:
        return ValueError(f"{strategy}: parameter {key} must be {what}, not {value!r}")

    if kind is bool:
        if isinstance(value, bool):
            return value
        if isinstance(value, str) and value.lower() in ("true", "false", "1", "0", "yes", "no"):
            return value.lower() in ("true", "1", "yes")
        raise refuse("true or false")
    if kind is int:
        if isinstance(value, bool):
            raise refuse("an integer")
        if isinstance(value, numbers.Integral):
            return int(value)
        number: float | None = None
        if isinstance(value, str):
            text = value.strip().replace("_", "")
            try:
                return int(text)
            except ValueError:
                try:
                    number = float(text)  # 1e9 for ns
                except ValueError:
                    pass
        elif isinstance(value, numbers.Real):
            number = float(value)
        if number is not None and math.isfinite(number) and number == int(number):
            return int(number)
        raise refuse("an integer")
    if kind is float:
        if isinstance(value, bool):
            raise refuse("a number")
        try:
            number = float(value.strip()) if isinstance(value, str) else float(value)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            raise refuse("a number") from None
        if not math.isfinite(number):
            raise refuse("a finite number")
        return number
    if not isinstance(value, str):
        raise refuse("text")
    return value


def _fields(cls: type[Strategy]) -> dict[str, tuple[Any, dataclasses.Field[Any]]]:
    if not dataclasses.is_dataclass(cls):
        return {}  # a plain class: no parameters
    hints = typing.get_type_hints(cls)
    return {f.name: (hints[f.name], f) for f in dataclasses.fields(cls) if f.init}  # type: ignore[arg-type]


def parameter_types(strategy: type[Strategy]) -> dict[str, type]:
    """A strategy class's parameters and their types (int, float, bool or str)."""
    return {key: kind for key, (kind, _) in _fields(strategy).items()}


def convert_parameter(strategy: type[Strategy], key: str, value: object) -> Any:
    """`value` for parameter `key` of `strategy`, from a number or from text, as
    `make_strategy` takes it; ValueError for an unknown key or a wrong value."""
    fields = _fields(strategy)
    name = strategy.strategy_name()
    if key not in fields:
        raise ValueError(f"{name}: unknown parameter {key!r}; its parameters: {', '.join(fields)}")
    return _convert(name, key, fields[key][0], value)


def strategy_class(name: str) -> type[Strategy]:
    """The strategy class `name`: a registered one (see `STRATEGIES`), or one of
    your own as ``path/to/file.py:ClassName`` or ``package.module:ClassName``."""
    if name in STRATEGIES:
        return STRATEGIES[name]
    if ":" in name:
        return _load(name)
    raise ValueError(f"unknown strategy {name!r}; known: {', '.join(STRATEGIES)}, or FILE.py:CLASS or "
                     "MODULE:CLASS for one of your own")


def strategy_reference(name: str) -> str:
    """`name` as every process can load it: a ``FILE.py:CLASS`` with its file's
    absolute path (a sweep's workers may start elsewhere); anything else as it is."""
    source, sep, attribute = name.rpartition(":")
    if sep and _is_file_source(source):
        return f"{os.path.abspath(source)}:{attribute}"
    return name


def _is_file_source(source: str) -> bool:
    return source.endswith(".py") or os.sep in source or (os.altsep is not None and os.altsep in source)


def _pickle_by_value(module: Any) -> None:
    """A module loaded from a file is importable by no other process: Dask sends
    its classes by value."""
    try:
        import cloudpickle
    except ImportError:  # without Dask there is no one to send them to
        return
    cloudpickle.register_pickle_by_value(module)


def _load(reference: str) -> type[Strategy]:
    """The class a ``FILE.py:CLASS`` or ``MODULE:CLASS`` names, loaded once per
    process (so its identity, and a compiled strategy's cached code, stay)."""
    import importlib
    import importlib.util
    import sys

    source, _, attribute = reference.rpartition(":")
    if not source or not attribute:
        raise ValueError(f"strategy {reference!r}: give FILE.py:CLASS or MODULE:CLASS")
    from_file = _is_file_source(source)
    path = os.path.abspath(source) if from_file else ""
    if from_file and not os.path.isfile(path):
        raise ValueError(f"strategy {reference!r}: no file {path}")
    try:
        if from_file:
            key = "mbosim_strategy_" + hashlib.sha256(path.encode()).hexdigest()[:16]
            module = sys.modules.get(key)
            if module is None:
                loader = importlib.util.spec_from_file_location(key, path)
                assert loader is not None and loader.loader is not None
                module = importlib.util.module_from_spec(loader)
                sys.modules[key] = module  # dataclasses and numba look their module up here
                try:
                    loader.loader.exec_module(module)
                except BaseException:
                    del sys.modules[key]
                    raise
                _pickle_by_value(module)
        else:
            module = importlib.import_module(source)
    except Exception as exc:  # noqa: BLE001 - whatever the user's module raised, in one line
        raise ValueError(f"strategy {reference!r}: {type(exc).__name__}: {exc}") from exc
    cls = getattr(module, attribute, None)
    if not (isinstance(cls, type) and issubclass(cls, Strategy)):
        what = "nothing" if cls is None else repr(cls)
        raise ValueError(f"strategy {reference!r}: {source} has {what} by the name {attribute}, not a Strategy class")
    return cls


def make_strategy(name: str, params: Mapping[str, str | int | float] | None = None) -> Strategy:
    """The strategy `name` (see `strategy_class`) with `params`: values as numbers
    or as text (``"100"``, ``"0.5"``, ``"1e9"``), checked and converted."""
    cls = strategy_class(name)
    return cls(**{key: convert_parameter(cls, key, value) for key, value in (params or {}).items()})


def parameter_help(name: str) -> list[str]:
    """One line per parameter of a strategy (see `strategy_class`): name, meaning,
    type, default."""
    return [f"{key}: {field.metadata.get('help', '')} ({kind.__name__}, default {field.default})"
            for key, (kind, field) in _fields(strategy_class(name)).items()]
