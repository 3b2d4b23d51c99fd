"""Compiled strategies: ``from mbosim import compiled as cs``.

The public name of `mbosim.simulation.compiled`, where the code lives: the
`CompiledStrategy` base class, the `callback` marker, the codes (`BID`, `ASK`,
`GTC`, ..., `RESTING`, `EMPTY`) and the functions a callback calls (`place`,
`market`, `cancel`, `modify`, `set_timer`, `cancel_timer`, `order_state`,
`depth`, `own_orders`, `mid`, `cash`, `pnl`; importing this module does not
import numba).
"""

# ruff: noqa: F401 - the names are re-exported
from __future__ import annotations

from mbosim.simulation.compiled import (ASK, BID, CANCELLED, EMPTY, FILLED, FOK, GTC, IOC, LEVEL_DTYPE, OWN_ORDER_DTYPE,
                                        PENDING, POST_ONLY, PUBLIC_FIELDS, REJECTED, RESTING, VIEW_DTYPE, VIEW_FIELDS,
                                        CompiledStrategy, CompileError, Kernels, __all__, callback, cancel,
                                        cancel_timer, cash, depth, market, mid, modify, order_state, own_orders, place,
                                        pnl, set_timer)
