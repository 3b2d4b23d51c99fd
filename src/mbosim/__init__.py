"""mbosim: queue-aware backtesting on recorded market-by-order data."""

from __future__ import annotations

from mbosim._dbn import read_dbn
from mbosim._dispatch import read_events
from mbosim._lobster import read_lobster
from mbosim.simulator import (
    FILL_DTYPE,
    ORDER_EVENT_DTYPE,
    EventReason,
    OrderState,
    OwnOrder,
    QueueEntry,
    SelfTrade,
    Simulator,
    StopReason,
    TimeInForce,
)
from mbosim.events import (
    NO_PRICE,
    Action,
    EngineColumns,
    Events,
    FillMode,
    Flag,
    Side,
    read_parquet,
)

__all__ = [
    "FILL_DTYPE",
    "NO_PRICE",
    "ORDER_EVENT_DTYPE",
    "EventReason",
    "OrderState",
    "OwnOrder",
    "QueueEntry",
    "SelfTrade",
    "Simulator",
    "StopReason",
    "TimeInForce",
    "Action",
    "EngineColumns",
    "Events",
    "FillMode",
    "Flag",
    "Side",
    "read_dbn",
    "read_events",
    "read_lobster",
    "read_parquet",
]
