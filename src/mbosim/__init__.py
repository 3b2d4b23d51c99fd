"""mbosim: queue-aware backtesting on recorded market-by-order data.

The package's layers, each importing only those below it:

- `mbosim.types`: the types every layer shares (closed sets, `Latency`, `Fees`, `Fill`, ...);
- `mbosim.data`: recorded files in (Databento DBN, LOBSTER, Parquet), as `Events`;
  level-2 files (Databento MBP-1/MBP-10, L2 Parquet) and `to_l2`, as `L2Events`;
- `mbosim.analysis`: a backtest's `Result`, its summary and the queue analytics;
- `mbosim.simulation`: the order-overlay `Simulator`, the level-2 `L2Simulator` with its
  queue models (`grade`, `calibrate`), the `backtest` loop and the strategies
  (interpreted, and compiled in `mbosim.compiled`);
- `mbosim.report`: pictures and the HTML page;
- `mbosim.sweep`: parameter sweeps on Dask;
- `mbosim.cli`: the command line.

Everything a user needs is importable from here.
"""

from __future__ import annotations

from typing import Any

from mbosim.analysis import QUEUE_SUMMARY_FIELDS, SUMMARY_FIELDS, PictureWarning, Result
from mbosim.data import (NO_PRICE, Action, EngineColumns, Events, FillMode, Flag, L2Action, L2Events, MbpRecords,
                         PartialBookWarning, Side, read_dbn, read_dbn_export, read_events, read_l2, read_lobster,
                         read_mbp, read_parquet, to_l2)
from mbosim.simulation import (FILL_DTYPE, ORDER_EVENT_DTYPE, ORDER_RECORD_DTYPE, QUEUE_MODELS, STRATEGIES,
                               Calibration, Context, Grade, ImbalanceTaker, L2Simulator, MarketMaker, QueueModel,
                               QueueProbe, Simulator, Strategy, backtest, calibrate, grade, make_strategy, queue_model)
from mbosim.sweep import rank_settings, sweep, sweep_figure, sweep_heatmap
from mbosim.types import (MARKOUT_HORIZONS_NS, Clock, EventReason, Fees, Fill, FillKind, Latency, Listen, OrderState,
                          OwnOrder, QueueEntry, SelfTrade, StopReason, TimeInForce)


def __getattr__(name: str) -> Any:
    # The queue analytics build pandas tables: loaded on first use, so that importing
    # mbosim (and starting its command line) stays quick.
    if name in ("QueueStats", "queue_stats"):
        from mbosim.analysis import queue

        value = getattr(queue, name)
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
    "Listen",
    "MarketMaker",
    "PictureWarning",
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
    "PartialBookWarning",
    "Side",
    "read_dbn",
    "read_dbn_export",
    "read_events",
    "read_lobster",
    "read_parquet",
    "L2Action",
    "L2Events",
    "MbpRecords",
    "read_l2",
    "read_mbp",
    "to_l2",
    "QUEUE_MODELS",
    "L2Simulator",
    "QueueModel",
    "queue_model",
    "Calibration",
    "Grade",
    "QueueProbe",
    "calibrate",
    "grade",
]
