"""numba's side of compiled strategies: the type of the view a callback reads
(read only), and the implementations of the functions of `helpers`.

A callback's ``ctx`` is a pointer to the loop's C struct (`view.VIEW_FIELDS`),
typed as `ViewType`: its public fields read as attributes, nothing can be
written, and the loop's pointer, buffers and functions are reached only by the
helpers here. Each helper calls the loop through a function pointer it reads from
the view at run time (never a constant of the compiled code, so the code can be
cached and reused by another process), passing the loop's own pointer first.
"""

from __future__ import annotations

import math

from llvmlite import ir
from numba import njit, types
from numba.core import errors
from numba.core.datamodel import models
from numba.core.extending import (intrinsic, lower_getattr_generic, lower_setattr_generic, overload, register_model)
from numba.core.typing.templates import AttributeTemplate, infer_getattr
from numba.np import numpy_support
from numba.np.arrayobj import make_array, populate_array

from mbosim import _simcore
from mbosim.simulation.compiled import helpers
from mbosim.simulation.compiled.view import LEVEL_DTYPE, OWN_ORDER_DTYPE, PUBLIC_FIELDS, VIEW_DTYPE, fingerprint

_I32, _I64, _F64 = ir.IntType(32), ir.IntType(64), ir.DoubleType()
_VOID_P = ir.IntType(8).as_pointer()
_ARGUMENT = dict(_simcore.ARGUMENT_CODES)


# ---- the view's type ----------------------------------------------------------------

class ViewType(types.Type):
    """A compiled callback's ``ctx``: the loop's view, read only. Its name carries
    the layout's fingerprint, the callback's module and whether it is a checked
    build, so that numba's disk cache keeps one entry for each."""

    def __init__(self, key: str) -> None:
        super().__init__(name=f"StrategyView[{key}]")


register_model(ViewType)(models.OpaqueModel)

_FIELD_TYPES = {name: numpy_support.from_dtype(VIEW_DTYPE.fields[name][0]) for name in VIEW_DTYPE.names}
_OFFSETS = {name: VIEW_DTYPE.fields[name][1] for name in VIEW_DTYPE.names}
_PUBLIC = {name: _FIELD_TYPES[name] for name in PUBLIC_FIELDS}
_VIEW_TYPES: dict[str, ViewType] = {}


def view_type(module: str, checked: bool) -> ViewType:
    """The view's type for callbacks of `module` (numba's cache entry of a callback
    names its module, which must be importable by that name to load it)."""
    key = f"{fingerprint()},{module}{',checked' if checked else ''}"
    if key not in _VIEW_TYPES:
        _VIEW_TYPES[key] = ViewType(key)
    return _VIEW_TYPES[key]


@infer_getattr
class _ViewAttributes(AttributeTemplate):
    key = ViewType

    def generic_resolve(self, view, attr):  # type: ignore[no-untyped-def]
        return _PUBLIC.get(attr)


def _load_field(context, builder, view, name):  # type: ignore[no-untyped-def]
    address = builder.gep(view, [ir.Constant(_I64, _OFFSETS[name])])
    pointer = builder.bitcast(address, context.get_data_type(_FIELD_TYPES[name]).as_pointer())
    return builder.load(pointer)


@lower_getattr_generic(ViewType)
def _view_getattr(context, builder, typ, value, attr):  # type: ignore[no-untyped-def]
    return _load_field(context, builder, value, attr)


class ReadOnlyError(errors.NumbaError):
    """A callback writes to what it is given to read."""


@lower_setattr_generic(ViewType)
def _view_setattr(context, builder, sig, args, attr):  # type: ignore[no-untyped-def]
    raise ReadOnlyError(f"ctx is read only: ctx.{attr} cannot be set (keep what changes in state)")


@intrinsic
def _internal(typingctx, view, name):  # type: ignore[no-untyped-def]
    """An internal field of the view (a pointer) as a uint64."""
    if not isinstance(view, ViewType) or not isinstance(name, types.StringLiteral):
        return None
    field = name.literal_value

    def codegen(context, builder, sig, args):  # type: ignore[no-untyped-def]
        return _load_field(context, builder, args[0], field)

    return types.uint64(view, name), codegen


# ---- calls into the loop ------------------------------------------------------------

def _caller(returns: ir.Type, arguments: list[ir.Type]):  # type: ignore[no-untyped-def]
    """Code that calls the C function at address ``values[0]`` with the loop
    ``values[1]`` as its first argument, then the rest."""

    def codegen(context, builder, sig, values):  # type: ignore[no-untyped-def]
        function_type = ir.FunctionType(returns, [_VOID_P, *arguments])
        pointer = builder.inttoptr(values[0], function_type.as_pointer())
        return builder.call(pointer, [builder.inttoptr(values[1], _VOID_P), *values[2:]])

    return codegen


_U = types.uint64


@intrinsic
def _call4(typingctx, function, driver, a, b, c, d):  # type: ignore[no-untyped-def]
    """place: four int64 in, an int64 out."""
    return types.int64(_U, _U, types.int64, types.int64, types.int64, types.int64), _caller(_I64, [_I64] * 4)


@intrinsic
def _call3(typingctx, function, driver, a, b, c):  # type: ignore[no-untyped-def]
    """set_timer: three int64 in, an int64 out."""
    return types.int64(_U, _U, types.int64, types.int64, types.int64), _caller(_I64, [_I64] * 3)


@intrinsic
def _modify(typingctx, function, driver, a, b, c):  # type: ignore[no-untyped-def]
    return types.int32(_U, _U, types.int64, types.int64, types.int64), _caller(_I32, [_I64] * 3)


@intrinsic
def _call2(typingctx, function, driver, a, b):  # type: ignore[no-untyped-def]
    """market: two int64 in, an int64 out."""
    return types.int64(_U, _U, types.int64, types.int64), _caller(_I64, [_I64] * 2)


@intrinsic
def _call2_i32(typingctx, function, driver, a, b):  # type: ignore[no-untyped-def]
    """depth: two int64 in, an int32 out."""
    return types.int32(_U, _U, types.int64, types.int64), _caller(_I32, [_I64] * 2)


@intrinsic
def _call1(typingctx, function, driver, value):  # type: ignore[no-untyped-def]
    """cancel, cancel_timer and order_state: one int64 in, an int32 out."""
    return types.int32(_U, _U, types.int64), _caller(_I32, [_I64])


@intrinsic
def _call0(typingctx, function, driver):  # type: ignore[no-untyped-def]
    return types.int32(_U, _U), _caller(_I32, [])


@intrinsic
def _refuse(typingctx, function, driver, what, value):  # type: ignore[no-untyped-def]
    return types.int32(_U, _U, types.int32, types.float64), _caller(_I32, [_I32, _F64])


def _records(dtype):  # type: ignore[no-untyped-def]
    """An intrinsic making a read-only array of `dtype` records over the loop's buffer."""
    array_type = types.Array(numpy_support.from_dtype(dtype), 1, "C", readonly=True)

    @intrinsic
    def records(typingctx, address, count):  # type: ignore[no-untyped-def]
        def codegen(context, builder, sig, args):  # type: ignore[no-untyped-def]
            array = make_array(array_type)(context, builder)
            itemsize = context.get_constant(types.intp, dtype.itemsize)
            data = builder.bitcast(builder.inttoptr(args[0], _VOID_P), array.data.type)
            count = context.cast(builder, args[1], sig.args[1], types.intp)
            populate_array(array, data=data, shape=[count], strides=[itemsize], itemsize=itemsize, meminfo=None)
            return array._getvalue()

        return array_type(types.uint64, types.int32), codegen

    return records


_levels = _records(LEVEL_DTYPE)
_orders = _records(OWN_ORDER_DTYPE)


# ---- arguments ------------------------------------------------------------------------
# A whole number of any integer type goes to the loop as int64, which refuses it
# when out of range; a float or a bool is refused with its value; any other type
# does not compile.

def _whole(name: str, what: int, value):  # type: ignore[no-untyped-def]
    """The implementation turning `value` (a numba type) into an int64 for the loop."""
    if isinstance(value, types.Boolean):
        code = what | _ARGUMENT["bool"]

        def refuse_bool(ctx, value):  # type: ignore[no-untyped-def]
            _refuse(_internal(ctx, "refuse_argument"), _internal(ctx, "driver"), code, 1.0 if value else 0.0)
            return 0

        return njit(refuse_bool)
    if isinstance(value, types.Integer):
        return _integer
    if isinstance(value, types.Float):
        def refuse_float(ctx, value):  # type: ignore[no-untyped-def]
            _refuse(_internal(ctx, "refuse_argument"), _internal(ctx, "driver"), what, value)
            return 0

        return njit(refuse_float)
    raise errors.TypingError(f"{name} must be an integer, not {value}")


@intrinsic
def _as_int64(typingctx, value):  # type: ignore[no-untyped-def]
    """An integer of any width and sign as an int64, bit for bit where it fits."""

    def codegen(context, builder, sig, args):  # type: ignore[no-untyped-def]
        return context.cast(builder, args[0], sig.args[0], types.int64)

    return types.int64(value), codegen


def _check_ctx(function: str, ctx) -> None:  # type: ignore[no-untyped-def]
    if not isinstance(ctx, ViewType):
        raise errors.TypingError(f"{function}: its first argument must be the callback's ctx, not {ctx}")


def _omitted(value) -> bool:  # type: ignore[no-untyped-def]
    return value is None or isinstance(value, (int, types.Omitted, types.NoneType))  # a default left out


@njit
def _integer(ctx, value):  # type: ignore[no-untyped-def]
    return _as_int64(value)


@njit
def _zero(ctx, value):  # type: ignore[no-untyped-def]
    return 0


# One converter per argument, chosen when the caller is typed.
def _converter(name: str, what: str, value):  # type: ignore[no-untyped-def]
    if _omitted(value):
        return _zero  # an omitted tif, tag or every_ns: 0
    return _whole(name, _ARGUMENT[what], value)


@overload(helpers.place)
def _place(ctx, side, price_ticks, size, tif=0):  # type: ignore[no-untyped-def]
    _check_ctx("place", ctx)
    c_side = _converter("side", "side", side)
    c_price = _converter("price_ticks", "price_ticks", price_ticks)
    c_size = _converter("size", "size", size)
    c_tif = _converter("tif", "tif", tif)

    def impl(ctx, side, price_ticks, size, tif=0):  # type: ignore[no-untyped-def]
        return _call4(_internal(ctx, "place"), _internal(ctx, "driver"), c_side(ctx, side),
                      c_price(ctx, price_ticks), c_size(ctx, size), c_tif(ctx, tif))

    return impl


@overload(helpers.market)
def _market(ctx, side, size):  # type: ignore[no-untyped-def]
    _check_ctx("market", ctx)
    c_side = _converter("side", "side", side)
    c_size = _converter("size", "size", size)

    def impl(ctx, side, size):  # type: ignore[no-untyped-def]
        return _call2(_internal(ctx, "market"), _internal(ctx, "driver"), c_side(ctx, side), c_size(ctx, size))

    return impl


@overload(helpers.cancel)
def _cancel(ctx, order_id):  # type: ignore[no-untyped-def]
    _check_ctx("cancel", ctx)
    c_id = _converter("order_id", "order_id", order_id)

    def impl(ctx, order_id):  # type: ignore[no-untyped-def]
        return _call1(_internal(ctx, "cancel"), _internal(ctx, "driver"), c_id(ctx, order_id)) == 0

    return impl


@overload(helpers.modify)
def _modify_order(ctx, order_id, price_ticks, size):  # type: ignore[no-untyped-def]
    _check_ctx("modify", ctx)
    c_id = _converter("order_id", "order_id", order_id)
    c_price = _converter("price_ticks", "price_ticks", price_ticks)
    c_size = _converter("size", "size", size)

    def impl(ctx, order_id, price_ticks, size):  # type: ignore[no-untyped-def]
        return _modify(_internal(ctx, "modify"), _internal(ctx, "driver"), c_id(ctx, order_id),
                       c_price(ctx, price_ticks), c_size(ctx, size)) == 0

    return impl


@overload(helpers.set_timer)
def _set_timer(ctx, at_ns, tag=0, every_ns=0):  # type: ignore[no-untyped-def]
    _check_ctx("set_timer", ctx)
    c_at = _converter("at_ns", "at_ns", at_ns)
    c_tag = _converter("tag", "tag", tag)
    c_every = _converter("every_ns", "every_ns", every_ns)

    def impl(ctx, at_ns, tag=0, every_ns=0):  # type: ignore[no-untyped-def]
        return _call3(_internal(ctx, "set_timer"), _internal(ctx, "driver"), c_at(ctx, at_ns), c_tag(ctx, tag),
                      c_every(ctx, every_ns))

    return impl


@overload(helpers.cancel_timer)
def _cancel_timer(ctx, timer_id):  # type: ignore[no-untyped-def]
    _check_ctx("cancel_timer", ctx)
    c_id = _converter("timer_id", "timer_id", timer_id)

    def impl(ctx, timer_id):  # type: ignore[no-untyped-def]
        return _call1(_internal(ctx, "cancel_timer"), _internal(ctx, "driver"), c_id(ctx, timer_id)) == 1

    return impl


@overload(helpers.order_state)
def _order_state(ctx, order_id):  # type: ignore[no-untyped-def]
    _check_ctx("order_state", ctx)
    c_id = _converter("order_id", "order_id", order_id)

    def impl(ctx, order_id):  # type: ignore[no-untyped-def]
        return _call1(_internal(ctx, "order_state"), _internal(ctx, "driver"), c_id(ctx, order_id))

    return impl


@overload(helpers.depth)
def _depth(ctx, side, count):  # type: ignore[no-untyped-def]
    _check_ctx("depth", ctx)
    c_side = _converter("side", "side", side)
    c_count = _converter("count", "levels", count)

    def impl(ctx, side, count):  # type: ignore[no-untyped-def]
        found = _call2_i32(_internal(ctx, "depth"), _internal(ctx, "driver"), c_side(ctx, side), c_count(ctx, count))
        return _levels(_internal(ctx, "levels"), max(found, 0))

    return impl


@overload(helpers.own_orders)
def _own_orders(ctx):  # type: ignore[no-untyped-def]
    _check_ctx("own_orders", ctx)

    def impl(ctx):  # type: ignore[no-untyped-def]
        found = _call0(_internal(ctx, "own_orders"), _internal(ctx, "driver"))
        return _orders(_internal(ctx, "orders"), max(found, 0))

    return impl


@overload(helpers.mid)
def _mid(ctx):  # type: ignore[no-untyped-def]
    _check_ctx("mid", ctx)

    def impl(ctx):  # type: ignore[no-untyped-def]
        if ctx.best_bid < 0 or ctx.best_ask < 0:
            return math.nan
        return (ctx.best_bid + ctx.best_ask) / 2.0

    return impl


@overload(helpers.cash)
def _cash(ctx):  # type: ignore[no-untyped-def]
    _check_ctx("cash", ctx)
    return lambda ctx: ctx.cash_ticks * ctx.tick_value - ctx.fees


@overload(helpers.pnl)
def _pnl(ctx):  # type: ignore[no-untyped-def]
    _check_ctx("pnl", ctx)

    def impl(ctx):  # type: ignore[no-untyped-def]
        cash = ctx.cash_ticks * ctx.tick_value - ctx.fees
        if ctx.position == 0:
            return cash
        marked = math.nan if ctx.best_bid < 0 or ctx.best_ask < 0 else (ctx.best_bid + ctx.best_ask) / 2.0
        if math.isnan(marked):
            marked = ctx.last_mid
        return cash + ctx.position * marked * ctx.tick_value

    return impl

