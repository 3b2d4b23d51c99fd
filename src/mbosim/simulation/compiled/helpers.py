"""The functions a compiled callback calls: their names, arguments and meaning.

They work inside a compiled callback only, where numba replaces each with its
implementation (`_kernels`); called from Python they raise. Importing this
module does not import numba. Whole-number arguments take any integer type and
are never cut: a value out of range is refused, with the words the interpreted
`Context` uses; a float or a bool is refused likewise; any other type does not
compile.
"""

from __future__ import annotations

from typing import Any

__all__ = ["cancel", "cancel_timer", "cash", "depth", "market", "mid", "modify", "order_state", "own_orders", "place",
           "pnl", "set_timer"]


def _outside(name: str) -> RuntimeError:
    return RuntimeError(f"mbosim.compiled.{name} works inside a compiled callback only")


def place(ctx: Any, side: int, price_ticks: int, size: int, tif: int = 0) -> int:
    """Sends a limit order (``tif``: GTC, IOC, FOK or POST_ONLY); returns its id,
    or -1 when refused (the run then stops as the callback returns)."""
    raise _outside("place")


def market(ctx: Any, side: int, size: int) -> int:
    """Sends a market order; returns its id, or -1 when refused."""
    raise _outside("market")


def cancel(ctx: Any, order_id: int) -> bool:
    """Sends a cancel; False when refused."""
    raise _outside("cancel")


def modify(ctx: Any, order_id: int, price_ticks: int, size: int) -> bool:
    """Sends a new price and remaining size; False when refused."""
    raise _outside("modify")


def set_timer(ctx: Any, at_ns: int, tag: int = 0, every_ns: int = 0) -> int:
    """Asks for on_timer at `at_ns`, after now; returns the timer's id (``ctx.timer_id``
    in that call, with ``tag`` as ``ctx.timer_tag``), or -1 when refused.
    ``every_ns`` > 0 repeats it, at most once between two recorded rows."""
    raise _outside("set_timer")


def cancel_timer(ctx: Any, timer_id: int) -> bool:
    """Cancels a timer: True when it was still due, False when it had fired or was
    cancelled already (an unknown id is refused)."""
    raise _outside("cancel_timer")


def order_state(ctx: Any, order_id: int) -> int:
    """The order's state as the strategy knows it (PENDING ... REJECTED); -1 for an
    id never sent."""
    raise _outside("order_state")


def depth(ctx: Any, side: int, count: int) -> Any:
    """Up to `count` levels of `side` as the strategy sees them, best first: a
    read-only array of LEVEL_DTYPE records (``price_ticks``, ``size``), valid until
    the next call of `depth`."""
    raise _outside("depth")


def own_orders(ctx: Any) -> Any:
    """Our orders resting at the venue now, by id: a read-only array of
    OWN_ORDER_DTYPE records (``order_id``, ``price_ticks``, ``size_ahead``,
    ``orders_ahead``, ``level_size``, ``taken_ahead``, ``size``, ``side``), valid
    until the next call of `own_orders`."""
    raise _outside("own_orders")


def mid(ctx: Any) -> float:
    """(best bid + best ask) / 2 in ticks as the strategy sees them; NaN with a side empty."""
    raise _outside("mid")


def cash(ctx: Any) -> float:
    """Currency: sells minus buys of the fills told, minus their fees."""
    raise _outside("cash")


def pnl(ctx: Any) -> float:
    """`cash` plus the position marked at the mid (the last two-sided one)."""
    raise _outside("pnl")
