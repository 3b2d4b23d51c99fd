"""The functions a compiled callback calls, compiled with numba.

Each one calls the loop through a function pointer that it reads from the view at
run time (never a constant of the compiled code, so the code can be cached and
reused by another process), passing the loop's own pointer first.
"""

from __future__ import annotations

import math

import numpy as np
from llvmlite import ir
from numba import carray, njit, types
from numba.extending import intrinsic

from mbosim.simulation.compiled.view import LEVEL_DTYPE, OWN_ORDER_DTYPE

_I32, _I64 = ir.IntType(32), ir.IntType(64)
_VOID_P = ir.IntType(8).as_pointer()


def _codegen(returns: ir.Type, arguments: list[ir.Type]):  # type: ignore[no-untyped-def]
    """Code that calls the C function at address ``values[0]`` with the driver
    ``values[1]`` as its first argument, then the rest."""

    def codegen(context, builder, sig, values):  # type: ignore[no-untyped-def]
        function_type = ir.FunctionType(returns, [_VOID_P, *arguments])
        pointer = builder.inttoptr(values[0], function_type.as_pointer())
        return builder.call(pointer, [builder.inttoptr(values[1], _VOID_P), *values[2:]])

    return codegen


@intrinsic
def _place(typingctx, function, driver, side, price, size, tif):  # type: ignore[no-untyped-def]
    sig = types.int64(types.uint64, types.uint64, types.int32, types.int64, types.int32, types.int32)
    return sig, _codegen(_I64, [_I32, _I64, _I32, _I32])


@intrinsic
def _market(typingctx, function, driver, side, size):  # type: ignore[no-untyped-def]
    return types.int64(types.uint64, types.uint64, types.int32, types.int32), _codegen(_I64, [_I32, _I32])


@intrinsic
def _with_id(typingctx, function, driver, value):  # type: ignore[no-untyped-def]
    """cancel, set_timer and order_state: one int64 in, an int32 out."""
    return types.int32(types.uint64, types.uint64, types.int64), _codegen(_I32, [_I64])


@intrinsic
def _modify(typingctx, function, driver, order_id, price, size):  # type: ignore[no-untyped-def]
    sig = types.int32(types.uint64, types.uint64, types.int64, types.int64, types.int32)
    return sig, _codegen(_I32, [_I64, _I64, _I32])


@intrinsic
def _depth(typingctx, function, driver, side, count):  # type: ignore[no-untyped-def]
    return types.int32(types.uint64, types.uint64, types.int32, types.int32), _codegen(_I32, [_I32, _I32])


@intrinsic
def _no_args(typingctx, function, driver):  # type: ignore[no-untyped-def]
    return types.int32(types.uint64, types.uint64), _codegen(_I32, [])


@intrinsic
def _address(typingctx, value):  # type: ignore[no-untyped-def]
    """A uint64 as a void pointer."""

    def codegen(context, builder, sig, values):  # type: ignore[no-untyped-def]
        return builder.inttoptr(values[0], _VOID_P)

    return types.voidptr(types.uint64), codegen


@njit(cache=True)
def place(ctx, side, price_ticks, size, tif=0):  # type: ignore[no-untyped-def]
    """Sends a limit order (``tif``: GTC, IOC, FOK or POST_ONLY); returns its id,
    or -1 when refused (the run then stops as the callback returns)."""
    return _place(ctx.place, ctx.driver, np.int32(side), np.int64(price_ticks), np.int32(size), np.int32(tif))


@njit(cache=True)
def market(ctx, side, size):  # type: ignore[no-untyped-def]
    """Sends a market order; returns its id, or -1 when refused."""
    return _market(ctx.market, ctx.driver, np.int32(side), np.int32(size))


@njit(cache=True)
def cancel(ctx, order_id):  # type: ignore[no-untyped-def]
    """Sends a cancel; False when refused."""
    return _with_id(ctx.cancel, ctx.driver, np.int64(order_id)) == 0


@njit(cache=True)
def modify(ctx, order_id, price_ticks, size):  # type: ignore[no-untyped-def]
    """Sends a new price and remaining size; False when refused."""
    return _modify(ctx.modify, ctx.driver, np.int64(order_id), np.int64(price_ticks), np.int32(size)) == 0


@njit(cache=True)
def set_timer(ctx, at_ns):  # type: ignore[no-untyped-def]
    """Asks for on_timer at `at_ns`, after now; False when refused."""
    return _with_id(ctx.set_timer, ctx.driver, np.int64(at_ns)) == 0


@njit(cache=True)
def order_state(ctx, order_id):  # type: ignore[no-untyped-def]
    """The order's state as the strategy knows it (PENDING ... REJECTED); -1 for an
    id never sent."""
    return _with_id(ctx.order_state, ctx.driver, np.int64(order_id))


@njit(cache=True)
def depth(ctx, side, count):  # type: ignore[no-untyped-def]
    """Up to `count` levels of `side` as the strategy sees them, best first: an
    array of LEVEL_DTYPE records (``price_ticks``, ``size``), valid until the next
    call of `depth`."""
    found = _depth(ctx.depth, ctx.driver, np.int32(side), np.int32(count))
    return carray(_address(ctx.levels), max(found, 0), LEVEL_DTYPE)


@njit(cache=True)
def own_orders(ctx):  # type: ignore[no-untyped-def]
    """Our orders resting at the venue now, by id: an array of OWN_ORDER_DTYPE
    records (``order_id``, ``price_ticks``, ``size_ahead``, ``orders_ahead``,
    ``size``, ``side``), valid until the next call of `own_orders`."""
    found = _no_args(ctx.own_orders, ctx.driver)
    return carray(_address(ctx.orders), max(found, 0), OWN_ORDER_DTYPE)


@njit(cache=True)
def mid(ctx):  # type: ignore[no-untyped-def]
    """(best bid + best ask) / 2 in ticks as the strategy sees them; NaN with a side empty."""
    if ctx.best_bid < 0 or ctx.best_ask < 0:
        return math.nan
    return (ctx.best_bid + ctx.best_ask) / 2.0


@njit(cache=True)
def cash(ctx):  # type: ignore[no-untyped-def]
    """Currency: sells minus buys of the fills told, minus their fees."""
    return ctx.cash_ticks * ctx.tick_value - ctx.fees


@njit(cache=True)
def pnl(ctx):  # type: ignore[no-untyped-def]
    """`cash` plus the position marked at the mid (the last two-sided one)."""
    if ctx.position == 0:
        return cash(ctx)
    marked = mid(ctx)
    if math.isnan(marked):
        marked = ctx.last_mid
    return cash(ctx) + ctx.position * marked * ctx.tick_value
