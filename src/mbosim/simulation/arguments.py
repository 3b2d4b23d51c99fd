"""Arguments of our actions, checked and converted to plain values, with the
messages the simulator and the strategies' context share."""

from __future__ import annotations

import numbers

from mbosim.data import Side
from mbosim.types import INT32_MAX, INT64_MAX, SIDES, TIF_CODE, TimeInForce

__all__ = ["checked_limit", "checked_order_id", "side_code", "whole"]


def whole(name: str, value: object, low: int, high: int) -> int:
    """`value` as an int from `low` to `high`, or a ValueError naming `name`."""
    if type(value) is int and low <= value <= high:  # the usual case, checked cheaply
        return value
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, not {value!r}")
    if not low <= int(value) <= high:
        raise ValueError(f"{name} must be between {low} and {high}, not {value}")
    return int(value)


def side_code(value: object) -> int:
    """The code of side "B" or "A" (or `Side.BID`, `Side.ASK`), or a ValueError."""
    if type(value) is str and value in SIDES:
        return SIDES[value]
    if isinstance(value, Side) and value in (Side.BID, Side.ASK):
        return int(value)
    raise ValueError(f"side must be 'B' or 'A', not {value!r}")


def checked_limit(side: object, price_ticks: object, size: object, tif: object) -> tuple[str, int, int, str]:
    """The arguments of an order converted to plain values, or the simulator's refusal."""
    code = side_code(side)
    price = whole("price_ticks", price_ticks, 1, INT64_MAX)
    quantity = whole("size", size, 1, INT32_MAX)
    if not (isinstance(tif, str) and tif in TIF_CODE):
        raise ValueError(f"tif must be one of {[t.value for t in TimeInForce]}, not {tif!r}")
    return chr(code), price, quantity, tif


def checked_order_id(order_id: object) -> int:
    """An id of ours as an int, or the ValueError of an unknown one."""
    if type(order_id) is int and 0 < order_id <= INT64_MAX:
        return order_id
    if isinstance(order_id, bool) or not isinstance(order_id, numbers.Integral) or not 0 < order_id <= INT64_MAX:
        raise ValueError(f"no order of ours has id {order_id!r}")
    return int(order_id)
