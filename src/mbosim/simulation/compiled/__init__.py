"""Strategies compiled with numba that run inside the replay.

A compiled strategy is a dataclass subclass of `CompiledStrategy` whose callbacks
are plain functions in Python syntax, marked with `callback`. The backtest
compiles each one with numba into machine code with a C entry point and calls it
from the C++ loop, with no return to the interpreter per event, stop or call::

    import numpy as np
    from mbosim import compiled as cs

    @dataclasses.dataclass
    class JoinTheTouch(cs.CompiledStrategy):
        name = "join_the_touch"
        state_fields = {"bid_id": np.int64}
        size: int = 1

        @cs.callback
        def on_book(ctx, state):
            if ctx.best_bid > 0 and cs.order_state(ctx, state.bid_id) != cs.RESTING:
                state.bid_id = cs.place(ctx, cs.BID, ctx.best_bid, state.size, cs.POST_ONLY)
            return 0

A callback takes ``(ctx, state)`` and returns an integer: 0, or a negative number
to stop the run with an error. ``ctx`` is what the strategy sees at this call,
read only (`PUBLIC_FIELDS`: ``now_ns``, ``best_bid``, ``best_ask`` and their
sizes, ``position``, ``cash_ticks``, ``fees``, ``last_mid``, ``tick_size``,
``multiplier``, ``tick_value``, ``price_step``, in ``on_fill`` the fill
(``fill_order_id``, ``fill_ts_ns``, ``fill_price_ticks``, ``fill_size``,
``fill_side``, ``fill_maker``, ``fill_fee``), in ``on_timer`` ``timer_id`` and
``timer_tag``, in ``on_book`` ``changed``); the functions of this module act and
ask: `place`, `market`, `cancel`, `modify`, `set_timer`, `cancel_timer`,
`order_state`, `depth`, `own_orders`, `mid`, `cash`, `pnl`. ``state`` is the
strategy's own record (`CompiledStrategy.state_dtype`: its parameters, then
``state_fields``), which lives for the whole run and is kept as
``strategy.final_state`` after it.

The semantics are those of an interpreted `mbosim.Strategy` with the same
logic: the same loop calls both, a refused action stops the run with a
ValueError naming the strategy, the callback, the time and the reason, and an
exception raised in a callback stops it too. numba keeps the machine code on
disk (beside the source, or in numba's user cache directory when that is not
writable; ``NUMBA_CACHE_DIR`` chooses), so a second process, or a Dask worker,
pays no compile; an entry that cannot be loaded is compiled again. A checked
build (``mbosim.backtest(..., debug=True)``) checks array bounds and has its own
cache entry.

Importing this module does not import numba; compiling a strategy does.
"""

from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable
from typing import Any, ClassVar

import numpy as np

from mbosim.simulation.compiled.helpers import (cancel, cancel_timer, cash, depth, market, mid, modify, order_state,
                                                own_orders, place, pnl, set_timer)
from mbosim.simulation.compiled.view import (
    ASK,
    BID,
    CANCELLED,
    EMPTY,
    FILLED,
    FOK,
    GTC,
    IOC,
    LEVEL_DTYPE,
    OWN_ORDER_DTYPE,
    PENDING,
    POST_ONLY,
    PUBLIC_FIELDS,
    REJECTED,
    RESTING,
    VIEW_DTYPE,
    VIEW_FIELDS,
)
from mbosim.simulation.parameters import parameter_types
from mbosim.simulation.strategies import Strategy

__all__ = [
    "ASK", "BID", "CANCELLED", "EMPTY", "FILLED", "FOK", "GTC", "IOC", "LEVEL_DTYPE", "OWN_ORDER_DTYPE", "PENDING",
    "POST_ONLY", "PUBLIC_FIELDS", "REJECTED", "RESTING", "VIEW_DTYPE", "VIEW_FIELDS", "CompileError",
    "CompiledStrategy", "Kernels", "callback", "cancel", "cancel_timer", "cash", "depth", "market", "mid", "modify",
    "order_state", "own_orders", "place", "pnl", "set_timer",
]

DETAILS_ENV = "MBOSIM_COMPILE_DETAILS"  # set to 1: a compile error shows numba's whole message


class CompileError(RuntimeError):
    """A compiled strategy's callback did not compile: the file, line, callback and
    cause in a few lines (numba's whole message with MBOSIM_COMPILE_DETAILS=1)."""


class callback:  # noqa: N801 - used as a decorator, like staticmethod
    """Marks a function ``(ctx, state) -> int`` as a compiled callback of a
    `CompiledStrategy`: ``on_start``, ``on_book``, ``on_queue``, ``on_fill``,
    ``on_timer`` or ``on_end``. Nothing is compiled until a backtest needs it."""

    def __init__(self, function: Callable[..., int]) -> None:
        self.function = function
        self.__doc__ = function.__doc__
        self.__name__ = function.__name__
        self.dispatchers: dict[bool, Any] = {}  # numba's, plain and checked

    def __repr__(self) -> str:
        return f"<compiled callback {self.function.__qualname__}>"


@dataclasses.dataclass(frozen=True)
class Kernels:
    """The compiled callbacks of one strategy class, as the loop calls them."""

    addresses: tuple[int, ...]  # C entry points by the loop's call kinds (_CALLBACKS); 0: none
    compiled: dict[str, Any]  # name -> numba dispatcher

    def listens(self, name: str) -> bool:
        return name in self.compiled


_CALLBACKS = ("on_start", "on_book", "on_fill", "on_timer", "on_end", "on_queue")  # the loop's call kinds
_KERNELS: dict[tuple[type, bool], Kernels] = {}  # per class and checked build
_KINDS = {int: "<i8", float: "<f8", bool: "?"}
_STATE_DTYPES: dict[type, np.dtype] = {}


class CompiledStrategy(Strategy):
    """A strategy whose callbacks are compiled with numba and run inside the replay.

    Subclass it as a dataclass. Parameters are dataclass fields of type ``int``,
    ``float`` or ``bool`` (with a ``help`` in their metadata, as for `Strategy`);
    they become the first fields of the state record, followed by
    ``state_fields`` (name -> NumPy scalar type), all starting at zero. Override
    `initial_state` to start otherwise. Callbacks are `callback`-marked functions
    in the class body; one that is not there is never called (and a strategy
    without ``on_book`` is never stopped for the book). ``listen`` and
    ``view_levels`` mean what they mean for `Strategy`.
    """

    state_fields: ClassVar[dict[str, Any]] = {}
    on_start: ClassVar[Any] = None  # type: ignore[assignment]
    on_book: ClassVar[Any] = None  # type: ignore[assignment]
    on_queue: ClassVar[Any] = None  # type: ignore[assignment]
    on_fill: ClassVar[Any] = None  # type: ignore[assignment]
    on_timer: ClassVar[Any] = None  # type: ignore[assignment]
    on_end: ClassVar[Any] = None  # type: ignore[assignment]
    final_state: np.ndarray | None = None  # the state record after the last run

    @classmethod
    def state_dtype(cls) -> np.dtype:
        """The state record: the parameters, then ``state_fields``, C-aligned."""
        if cls not in _STATE_DTYPES:
            _STATE_DTYPES[cls] = cls._make_state_dtype()
        return _STATE_DTYPES[cls]

    @classmethod
    def _make_state_dtype(cls) -> np.dtype:
        fields: list[tuple[str, Any]] = []
        for name, kind in parameter_types(cls).items():
            if kind not in _KINDS:
                raise TypeError(f"{cls.strategy_name()}: parameter {name} must be int, float or bool "
                                f"to live in the state record, not {kind!r}")
            fields.append((name, _KINDS[kind]))
        names = {name for name, _ in fields}
        for name, kind in cls.state_fields.items():
            if name in names:
                raise TypeError(f"{cls.strategy_name()}: state field {name!r} has the name of a parameter")
            fields.append((name, np.dtype(kind).str))
        return np.dtype(fields, align=True)

    def initial_state(self) -> np.ndarray:
        """A one-record array of `state_dtype`: the parameters, the rest zero."""
        state = np.zeros(1, self.state_dtype())
        for name, value in self.params().items():
            state[name] = value
        return state

    @classmethod
    def compiled_callbacks(cls, debug: bool = False) -> Kernels:
        """The callbacks compiled (once per process; from numba's disk cache when it
        holds them). ``debug``: a checked build (array bounds checked), cached
        apart; NUMBA_BOUNDSCHECK=1 asks for it too."""
        checked = bool(debug) or os.environ.get("NUMBA_BOUNDSCHECK", "") not in ("", "0")
        if (cls, checked) not in _KERNELS:
            from mbosim.simulation.compiled import _build

            _KERNELS[cls, checked] = _build.compile_strategy(cls, cls.state_dtype(), checked, _CALLBACKS)
        return _KERNELS[cls, checked]
