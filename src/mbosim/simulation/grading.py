"""Level-2 queue models graded against the exact replay of the same MBO data.

Two views. As the strategy would really run: the exact backtest on the MBO
events, and for each model the level-2 backtest of the same strategy on what a
depth feed shows of them (`to_l2`): fills, volume, PnL and markouts against the
exact ones. And with the model isolated: the exact run's orders replayed at the
same times and prices, never reacting, at both venues (`paired`): per order the
estimated size ahead against the exact one over its life, its first fill and
its filled size."""

from __future__ import annotations

import copy
import dataclasses
import importlib
import math
import os
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final

import numpy as np

from mbosim.data import Events, L2Events, to_l2
from mbosim.data.l2_derive import check_levels
from mbosim.simulation.backtest import backtest
from mbosim.simulation.l2_simulator import L2Simulator
from mbosim.simulation.paired import PairedOrders, Placements, Replay, compare, replay
from mbosim.simulation.queue_model import QueueModel, queue_model
from mbosim.simulation.simulator import Simulator
from mbosim.types import Clock, Fees, Latency

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

__all__ = ["DEFAULT_MODELS", "Grade", "grade"]

# Every model, with the parameters their authors' examples use.
DEFAULT_MODELS: Final = ("risk_averse", "power:2", "power2:2", "power3:3", "log", "log2", "cancel_curve:0",
                         "cancel_curve:-0.8", "cancel_curve:-0.95")
_REPORT: Final = "mbosim.report"
_MARKOUT: Final = "markout_maker_1s"


@dataclasses.dataclass
class Grade:
    """What `grade` found.

    - ``runs``: the strategy as it would run, one row per backtest (``exact``,
      then each model): fills, volume, PnL, maker markout at 1 s, and the
      model's fills, volume and PnL relative to exact.
    - ``paired``: one row per model, the exact run's orders replayed without
      reacting: orders paired, the mean absolute error of the size ahead
      (``ahead_mae``, each order's time-weighted mean over the time it rests at
      both venues, averaged over orders) and its bias (below 0: the model puts
      orders nearer the front than they are), fills and units at both venues,
      the share of orders whose filled-or-not agrees, and the median difference
      of first-fill times where both filled.
    - ``orders``: per model and order, the paired figures (`PairedOrders`).
    - ``samples``: per venue (``exact`` and each model), the size-ahead samples of
      the paired replay (for the picture).
    - ``settings``: the file, strategy, levels, latency, models.
    """

    runs: pd.DataFrame
    paired: pd.DataFrame
    orders: pd.DataFrame
    samples: dict[str, np.ndarray]
    logs: dict[str, np.ndarray]
    settings: dict[str, Any]

    def table(self) -> pd.DataFrame:
        """The grading table: per model, the strategy view's fills, volume and PnL,
        and the paired view's size-ahead error, fills and volume, each against exact."""
        runs = self.runs.set_index("model")
        paired = self.paired.set_index("model")
        exact = runs.loc["exact"]
        rows = []
        for name in paired.index:
            run = runs.loc[name] if name in runs.index else None
            pair = paired.loc[name]
            rows.append({
                "model": name,
                "fills": run["fills"] if run is not None else math.nan,
                "fills_vs_exact": run["fills"] / exact["fills"] - 1 if run is not None and exact["fills"] else math.nan,
                "volume": run["volume"] if run is not None else math.nan,
                "volume_vs_exact": run["volume"] / exact["volume"] - 1
                if run is not None and exact["volume"] else math.nan,
                "pnl": run["pnl"] if run is not None else math.nan,
                "pnl_exact": exact["pnl"],
                "ahead_mae": pair["ahead_mae"],
                "ahead_bias": pair["ahead_bias"],
                "paired_fills": pair["model_filled_orders"],
                "paired_fills_exact": pair["exact_filled_orders"],
                "paired_volume": pair["model_volume"],
                "paired_volume_exact": pair["exact_volume"],
            })
        import pandas as pd

        return pd.DataFrame(rows)

    def figure(self) -> Figure:
        """The grading picture: fills and volume against exact per model, PnL, the
        size-ahead error per order, and one order's queue as each model saw it."""
        return importlib.import_module(_REPORT).grade_figure(self)

    def plot(self, path: str | os.PathLike[str]) -> Path:
        """Writes the grading picture (PNG) to `path`; returns it."""
        report = importlib.import_module(_REPORT)
        return report.write_png(self.figure(), Path(path))


def grade(events: Events, strategy: Any, models: Sequence[QueueModel | str] = DEFAULT_MODELS, *, levels: int = 10,
          latency: Latency = Latency(), fees: Fees = Fees(), multiplier: float | None = None,
          clock: Clock | str = Clock.EXCHANGE, strategy_view: bool = True, progress: bool | None = False) -> Grade:
    """Grades level-2 queue models on MBO ``events``, where the queues are known.

    Runs the exact backtest of ``strategy`` and, for each of ``models`` (names such
    as ``"power3:3"``, `QueueModel`\\ s or fitted models' JSON files), the level-2
    backtest of a copy of it on ``to_l2(events, levels)`` (``strategy_view=False``
    leaves these out); then replays the exact run's orders at both venues (see
    `Grade`). ``latency``'s entry latency applies to every action of the
    replays; sampled latencies are refused there, since a replay cannot draw them
    as the run did.
    """
    if isinstance(events, L2Events):
        raise TypeError("grading needs MBO events, where the exact queues are known; these are level-2 "
                        "(L2Events): backtest them with a queue model instead")
    if not isinstance(events, Events):
        raise TypeError(f"events must be Events, not {type(events).__name__}")
    depth = check_levels(levels)
    if latency.entry_samples_ns is not None:
        raise ValueError("grading replays orders with one entry latency; give Latency(entry_ns=...) "
                         "without entry_samples_ns")
    chosen = [queue_model(model) for model in models]
    if not chosen:
        raise ValueError("give at least one queue model to grade")
    names = [str(model) for model in chosen]
    if len(set(names)) != len(names):
        raise ValueError(f"queue models named twice: {names}")
    l2 = to_l2(events, depth)
    common = {"latency": latency, "fees": fees, "multiplier": multiplier, "clock": clock, "progress": progress}
    exact = backtest(events, copy.deepcopy(strategy), **common)
    run_rows = [_run_row("exact", exact)]
    if strategy_view:
        for model, name in zip(chosen, names):
            result = backtest(l2, copy.deepcopy(strategy), queue_model=model, **common)
            run_rows.append(_run_row(name, result))

    placements = Placements.from_orders(exact.orders)
    exact_replay = replay(Simulator(events, clock=clock), placements, latency.entry_ns)
    samples = {"exact": exact_replay.samples}
    logs = {"exact": exact_replay.log}
    paired_rows, order_tables = [], []
    for model, name in zip(chosen, names):
        model_replay = replay(L2Simulator(l2, queue_model=model, clock=clock), placements, latency.entry_ns)
        paired = compare(exact_replay, model_replay)
        paired_rows.append({"model": name, **paired.summary()})
        order_tables.append(_order_rows(name, paired, exact_replay))
        samples[name] = model_replay.samples
        logs[name] = model_replay.log
    import pandas as pd

    settings = {"instrument": events.instrument, "date": events.date, "source": events.source,
                "strategy": exact.strategy, "params": exact.params, "levels": depth,
                "entry_ns": latency.entry_ns, "models": names, "rows": len(events), "l2_rows": len(l2),
                "placements": len(placements), "placements_dropped": placements.dropped,
                "exact_replay_fills": int(len(exact_replay.fills)), "exact_run_fills": int(exact.summary["fills"]),
                "tick_size": events.tick_size, "time_zone": events.time_zone}
    return Grade(runs=pd.DataFrame(run_rows), paired=pd.DataFrame(paired_rows),
                 orders=pd.concat(order_tables, ignore_index=True), samples=samples, logs=logs, settings=settings)


def _run_row(name: str, result: Any) -> dict[str, Any]:
    summary = result.summary
    return {"model": name, "fills": int(summary["fills"]), "volume": int(summary["volume"]),
            "pnl": float(summary["pnl"]), "maker_fills": int(summary["maker_fills"]),
            "markout_maker_1s": float(summary[_MARKOUT]),
            "mean_ahead_at_activation": float(summary["mean_ahead_at_activation"])}


def _order_rows(name: str, paired: PairedOrders, exact: Replay) -> pd.DataFrame:
    import pandas as pd

    return pd.DataFrame({
        "model": name, "order_id": np.arange(1, len(paired.rested) + 1),
        "side": np.where(exact.log["side"] == ord("B"), "B", "A"),
        "rested": paired.rested, "ahead_error": paired.ahead_error, "ahead_bias": paired.ahead_bias,
        "paired_s": paired.paired_ns / 1e9, "exact_ahead": paired.exact_ahead, "model_ahead": paired.model_ahead,
        "exact_filled": paired.exact_filled, "model_filled": paired.model_filled,
        "exact_first_fill_ns": paired.exact_first_fill_ns, "model_first_fill_ns": paired.model_first_fill_ns})
