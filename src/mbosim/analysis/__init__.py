"""What a backtest produced and what it means: the `Result` (tables, summary,
markouts; saved and loaded as one folder), the summary's figures and the queue
analytics. Computed from what the loop booked, with NumPy; pandas loads when a
table is first asked for."""

from __future__ import annotations

from typing import Any

from mbosim.analysis.queue_figures import FILL_KINDS, QUEUE_SUMMARY_FIELDS, TERCILES
from mbosim.analysis.result import PictureWarning, Result, make_result
from mbosim.analysis.summary import SUMMARY_FIELDS, summarize
from mbosim.analysis.tables import RunRecords

__all__ = ["FILL_KINDS", "ORDER_TYPES", "QUEUE_SUMMARY_FIELDS", "SUMMARY_FIELDS", "TERCILES", "PictureWarning", "QueueStats", "Result",
           "RunRecords", "empty_orders", "make_result", "queue_stats", "queue_summary", "summarize"]

# Names whose module imports pandas, loaded on first use so that importing the
# package stays quick.
_QUEUE = frozenset({"ORDER_TYPES", "QueueStats", "empty_orders", "queue_stats", "queue_summary"})


def __getattr__(name: str) -> Any:
    if name in _QUEUE:
        from mbosim.analysis import queue

        value = getattr(queue, name)
        globals()[name] = value
        return value
    raise AttributeError(f"module 'mbosim.analysis' has no attribute {name!r}")
