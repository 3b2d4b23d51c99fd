"""mbosim: queue-aware backtesting on recorded market-by-order data."""

from __future__ import annotations

from mbosim._dbn import read_dbn
from mbosim._dispatch import read_events
from mbosim._lobster import read_lobster
from mbosim.backtest import MARKOUT_HORIZONS_NS, Context, Fees, Fill, Latency, backtest
from mbosim.simulator import (
    FILL_DTYPE,
    ORDER_EVENT_DTYPE,
    ORDER_RECORD_DTYPE,
    Clock,
    EventReason,
    FillKind,
    OrderState,
    OwnOrder,
    QueueEntry,
    SelfTrade,
    Simulator,
    StopReason,
    TimeInForce,
)
from mbosim.strategies import STRATEGIES, ImbalanceTaker, MarketMaker, Strategy, make_strategy
from mbosim.sweep import rank_settings, sweep, sweep_figure, sweep_heatmap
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

# Names whose modules pull in pandas load on first use, so that importing mbosim
# (and starting its command line) stays quick.
_LAZY = {"Result": "mbosim.report", "SUMMARY_FIELDS": "mbosim.report", "queue_stats": "mbosim.analytics",
         "QueueStats": "mbosim.analytics", "QUEUE_SUMMARY_FIELDS": "mbosim.analytics"}


def __getattr__(name: str) -> object:
    if name in _LAZY:
        import importlib

        value = getattr(importlib.import_module(_LAZY[name]), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'mbosim' has no attribute {name!r}")


__all__ = [
    "MARKOUT_HORIZONS_NS",
    "QUEUE_SUMMARY_FIELDS",
    "QueueStats",
    "STRATEGIES",
    "SUMMARY_FIELDS",
    "Context",
    "Fees",
    "Fill",
    "ImbalanceTaker",
    "Latency",
    "MarketMaker",
    "Result",
    "Strategy",
    "backtest",
    "make_strategy",
    "queue_stats",
    "rank_settings",
    "sweep",
    "sweep_figure",
    "sweep_heatmap",
    "FILL_DTYPE",
    "NO_PRICE",
    "ORDER_EVENT_DTYPE",
    "ORDER_RECORD_DTYPE",
    "Clock",
    "EventReason",
    "FillKind",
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
