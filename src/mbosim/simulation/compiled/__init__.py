"""Strategies compiled with numba that run inside the replay.

A compiled strategy is a dataclass subclass of `CompiledStrategy` whose callbacks
are plain functions in Python syntax, marked with `callback`. The backtest
compiles each one into a C function (numba's ``cfunc``) and calls it from the
C++ loop, with no return to the interpreter per event, stop or call::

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

A callback takes ``(ctx, state)`` and returns 0, or a negative number to stop the
run with an error. ``ctx`` is a record of what the strategy sees at this call
(`VIEW_FIELDS`: ``now_ns``, ``best_bid``, ``best_ask`` and their sizes,
``position``, ``cash_ticks``, ``fees``, ``last_mid``, ``tick_size``,
``multiplier``, ``tick_value``, ``price_step``, and in ``on_fill`` the fill:
``fill_order_id``, ``fill_ts_ns``, ``fill_price_ticks``, ``fill_size``,
``fill_side``, ``fill_maker``, ``fill_fee``); the functions of this module act and
ask: `place`, `market`, `cancel`, `modify`, `set_timer`, `order_state`, `depth`,
`own_orders`, `mid`, `cash`, `pnl`. ``state`` is the strategy's own record
(`CompiledStrategy.state_dtype`: its parameters, then ``state_fields``), which
lives for the whole run and is kept as ``strategy.final_state`` after it.

The semantics are those of an interpreted `mbosim.Strategy` with the same
logic: the same loop calls both, and a refused action stops the run with a
ValueError naming the strategy, the callback, the time and the reason. Numba
compiles with ``cache=True``: the machine code is kept on disk (beside the
source, or in numba's user cache directory when that is not writable; set
``NUMBA_CACHE_DIR`` to choose), so a second process, or a Dask worker on the same
machine, pays no compile. The cache is keyed by the view's layout and this
module's code, so a new mbosim never runs stale code. For out-of-bounds reads
in a callback, run with ``NUMBA_BOUNDSCHECK=1``.

Importing this module does not import numba; compiling a strategy does.
"""

from __future__ import annotations

import dataclasses
import sys
import time
from collections.abc import Callable
from typing import Any, ClassVar

import numpy as np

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
    REJECTED,
    RESTING,
    VIEW_DTYPE,
    VIEW_FIELDS,
)
from mbosim.simulation.parameters import parameter_types
from mbosim.simulation.strategies import Strategy

__all__ = [
    "ASK", "BID", "CANCELLED", "EMPTY", "FILLED", "FOK", "GTC", "IOC", "LEVEL_DTYPE", "OWN_ORDER_DTYPE", "PENDING",
    "POST_ONLY", "REJECTED", "RESTING", "VIEW_DTYPE", "VIEW_FIELDS", "CompileError", "CompiledStrategy", "Kernels",
    "callback", "cancel", "cash", "depth", "market", "mid", "modify", "order_state", "own_orders", "place", "pnl",
    "set_timer",
]

_NUMBA_HELPERS = frozenset({"place", "market", "cancel", "modify", "set_timer", "order_state", "depth",
                            "own_orders", "mid", "cash", "pnl"})


class CompileError(RuntimeError):
    """A compiled strategy's callback did not compile; numba's message comes first."""


class callback:  # noqa: N801 - used as a decorator, like staticmethod
    """Marks a function ``(ctx, state) -> int`` as a compiled callback of a
    `CompiledStrategy`: ``on_start``, ``on_book``, ``on_fill``, ``on_timer`` or
    ``on_end``. Nothing is compiled until a backtest needs it."""

    def __init__(self, function: Callable[..., int]) -> None:
        self.function = function
        self.__doc__ = function.__doc__
        self.__name__ = function.__name__

    def __repr__(self) -> str:
        return f"<compiled callback {self.function.__qualname__}>"


@dataclasses.dataclass(frozen=True)
class Kernels:
    """The compiled callbacks of one strategy class, as the loop calls them."""

    addresses: tuple[int, int, int, int, int]  # on_start, on_book, on_fill, on_timer, on_end; 0: none
    compiled: dict[str, Any]  # name -> numba cfunc

    def listens(self, name: str) -> bool:
        return name in self.compiled


_CALLBACKS = ("on_start", "on_book", "on_fill", "on_timer", "on_end")
_KERNELS: dict[type, Kernels] = {}  # per class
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
    without ``on_book`` is never stopped for the book).
    """

    state_fields: ClassVar[dict[str, Any]] = {}
    on_start: ClassVar[Any] = None  # type: ignore[assignment]
    on_book: ClassVar[Any] = None  # type: ignore[assignment]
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
    def compiled_callbacks(cls) -> Kernels:
        """The callbacks compiled (once per process; from numba's disk cache when it
        holds them)."""
        if cls not in _KERNELS:
            _KERNELS[cls] = _compile(cls, cls.state_dtype())
        return _KERNELS[cls]


def _compile(cls: type[CompiledStrategy], dtype: np.dtype) -> Kernels:
    import warnings

    import numba
    from numba import types

    signature = types.int32(numba.from_dtype(VIEW_DTYPE), numba.from_dtype(dtype))
    started = time.perf_counter()
    compiled: dict[str, Any] = {}
    by_function: dict[int, Any] = {}  # one function serving several callbacks is compiled once
    fresh = False
    for name in _CALLBACKS:
        marked = getattr(cls, name, None)
        if marked is None:
            continue
        if not isinstance(marked, callback):
            raise TypeError(f"{cls.strategy_name()}.{name} must be a function marked with "
                            f"@mbosim.compiled.callback, not {marked!r}")
        if id(marked.function) in by_function:
            compiled[name] = by_function[id(marked.function)]
            continue
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", numba.NumbaWarning)
                try:
                    kernel = numba.cfunc(signature, cache=True)(marked.function)
                except RuntimeError as exc:  # no cache location that can be written: compile each time
                    if "cannot cache" not in str(exc):
                        raise
                    kernel = numba.cfunc(signature)(marked.function)
        except Exception as exc:  # numba's typing and lowering errors
            raise CompileError(f"{exc}\ncompiled strategy {cls.strategy_name()}: {name} did not compile "
                               "(a callback takes (ctx, state) and returns 0, or a negative number to stop)") \
                from exc
        fresh = fresh or not getattr(kernel, "cache_hits", 0)
        compiled[name] = by_function[id(marked.function)] = kernel
    if fresh and compiled:
        print(f"compiling strategy {cls.strategy_name()} ... {time.perf_counter() - started:.1f} s", file=sys.stderr)
    addresses = tuple(compiled[name].address if name in compiled else 0 for name in _CALLBACKS)
    return Kernels(addresses, compiled)  # type: ignore[arg-type]


def __getattr__(name: str) -> Any:
    # The functions a callback calls are numba's: loaded with numba, on first use.
    if name in _NUMBA_HELPERS:
        from mbosim.simulation.compiled import _kernels  # numba, loaded with the first helper

        value = getattr(_kernels, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'mbosim.compiled' has no attribute {name!r}")
