"""What a compiled callback sees: the layout of the view the loop hands it (field
for field the C struct of the loop, checked against it), the records of book
levels and own orders it reads, and the codes of sides, times in force and order
states."""

from __future__ import annotations

import hashlib
from pathlib import Path

import numpy as np

from mbosim import _simcore

__all__ = ["ASK", "BID", "CANCELLED", "EMPTY", "FILLED", "FOK", "GTC", "IOC", "LEVEL_DTYPE", "OWN_ORDER_DTYPE",
           "PENDING", "POST_ONLY", "PUBLIC_FIELDS", "REJECTED", "RESTING", "VIEW_DTYPE", "VIEW_FIELDS"]

# Sides, times in force and order states as the compiled functions take and give them.
BID, ASK = ord("B"), ord("A")
GTC, IOC, FOK, POST_ONLY = 0, 1, 2, 3
PENDING, RESTING, FILLED, CANCELLED, REJECTED = 0, 1, 2, 3, 4
EMPTY = -1  # the price of an empty side


def fingerprint() -> str:
    """The layout version and the code of the compiled helpers: part of numba's cache
    key (through the name of the view's numba type), since numba invalidates a
    cached function only when its own source file changes."""
    here = Path(__file__).parent
    source = b"".join((here / name).read_bytes() for name in ("_kernels.py", "view.py"))
    digest = hashlib.sha256(source + str(_simcore.STRATEGY_ABI_VERSION).encode()).hexdigest()[:12]
    return f"abi{_simcore.STRATEGY_ABI_VERSION}_{digest}"


# The loop's C struct, field for field (names starting with "_" are padding).
VIEW_FIELDS: dict[str, str] = {
    "abi_version": "<i4", "size": "<i4", "now_ns": "<i8", "best_bid": "<i8", "best_ask": "<i8",
    "best_bid_size": "<i8", "best_ask_size": "<i8", "position": "<i8", "cash_ticks": "<i8", "fees": "<f8",
    "last_mid": "<f8", "tick_size": "<f8", "multiplier": "<f8", "tick_value": "<f8", "price_step": "<i8",
    "fill_order_id": "<i8", "fill_ts_ns": "<i8", "fill_price_ticks": "<i8", "fill_fee": "<f8", "fill_size": "<i4",
    "fill_side": "u1", "fill_maker": "u1", "_reserved": "<u2", "timer_id": "<i8", "timer_tag": "<i8",
    "changed": "<u4", "_reserved2": "<u4", "levels": "<u8", "orders": "<u8", "driver": "<u8", "place": "<u8",
    "market": "<u8", "cancel": "<u8", "modify": "<u8", "set_timer": "<u8", "cancel_timer": "<u8",
    "refuse_argument": "<u8", "order_state": "<u8", "depth": "<u8", "own_orders": "<u8",
}
VIEW_DTYPE = np.dtype(list(VIEW_FIELDS.items()), align=True)
# What a callback reads from ``ctx`` (read only): the view less its buffers, the
# loop's pointer and functions, which only the helpers reach.
_INTERNAL = ("levels", "orders", "driver", "place", "market", "cancel", "modify", "set_timer", "cancel_timer",
             "refuse_argument", "order_state", "depth", "own_orders")
PUBLIC_FIELDS: tuple[str, ...] = tuple(name for name in VIEW_FIELDS
                                       if not name.startswith("_") and name not in _INTERNAL)
LEVEL_DTYPE = np.dtype([("price_ticks", "<i8"), ("size", "<i8")], align=True)
OWN_ORDER_DTYPE = np.dtype([("order_id", "<i8"), ("price_ticks", "<i8"), ("size_ahead", "<i8"),
                            ("orders_ahead", "<i8"), ("level_size", "<i8"), ("taken_ahead", "<i8"), ("size", "<i4"),
                            ("side", "u1"), ("_pad1", "u1"), ("_pad2", "u1"), ("_pad3", "u1")],
                           align=True)


def _check_layout() -> None:
    exported = _simcore.STRATEGY_VIEW_FIELDS
    if VIEW_DTYPE.itemsize != _simcore.STRATEGY_VIEW_BYTES:
        raise ImportError("mbosim's compiled view differs in size from its loop's: reinstall mbosim")
    for name, offset in exported.items():
        if VIEW_DTYPE.fields[name][1] != offset:
            raise ImportError(f"view field {name} is not where mbosim's loop has it: reinstall mbosim")
    if LEVEL_DTYPE.itemsize != _simcore.LEVEL_VIEW_BYTES or OWN_ORDER_DTYPE.itemsize != _simcore.OWN_ORDER_VIEW_BYTES:
        raise ImportError("mbosim's compiled records differ from its loop's: reinstall mbosim")


_check_layout()
