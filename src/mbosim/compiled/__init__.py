"""Compiled strategies: ``from mbosim import compiled as cs``.

The public name of `mbosim.simulation.compiled`, where the code lives: the
`CompiledStrategy` base class, the `callback` marker, the codes (`BID`, `ASK`,
`GTC`, ..., `RESTING`, `EMPTY`) and the functions a callback calls (`place`,
`market`, `cancel`, `modify`, `set_timer`, `order_state`, `depth`, `own_orders`,
`mid`, `cash`, `pnl`: numba's, loaded on first use, as importing this module
does not import numba).
"""

# ruff: noqa: F401 - the names are re-exported
from __future__ import annotations

from mbosim.simulation.compiled import (ASK, BID, CANCELLED, EMPTY, FILLED, FOK, GTC, IOC, LEVEL_DTYPE, OWN_ORDER_DTYPE,
                                        PENDING, POST_ONLY, REJECTED, RESTING, VIEW_DTYPE, VIEW_FIELDS,
                                        CompiledStrategy, CompileError, Kernels, __all__, __getattr__, callback)
