"""The grading picture (grade.png): level-2 queue models against the exact replay of
the same MBO data. Drawn with matplotlib's object interface, no pyplot state; text
that comes from the data or the user is never read as math."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
from matplotlib.figure import Figure
from matplotlib.ticker import PercentFormatter

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from mbosim.simulation.grading import Grade

_STRATEGY, _PAIRED = "#2b83ba", "#fdae61"
_EXACT = "#000000"
_MODEL_COLORS = ["#d7191c", "#1a9641", "#7b3294", "#e66101", "#2b83ba", "#a6611a", "#008837", "#c51b7d",
                 "#5e3c99", "#4d4d4d"]


def draw_grade(grade: Grade) -> Figure:
    """grade.png of `grade` as a matplotlib Figure."""
    settings = grade.settings
    figure = Figure(figsize=(15, 10), layout="constrained")
    axes = figure.subplots(2, 2)
    params = ", ".join(f"{k}={v}" for k, v in settings["params"].items())
    latency = f"{settings['entry_ns'] / 1e3:g} µs entry latency" if settings["entry_ns"] else "no latency"
    figure.suptitle(f"Level-2 queue models against the exact queues: {settings['strategy']} ({params}) on "
                    f"{settings['instrument']} {settings['date'] or ''}, {settings['levels']} levels, {latency}",
                    fontsize=13, parse_math=False)
    table = grade.table()
    models = list(table["model"])
    _draw_fills(axes[0, 0], grade, models)
    _draw_pnl(axes[0, 1], grade, models)
    _draw_errors(axes[1, 0], grade, models)
    _draw_one_order(axes[1, 1], grade, models)
    return figure


def _labels(axes: Axes, models: list[str]) -> None:
    axes.set_yticks(range(len(models)))
    axes.set_yticklabels(models)
    for label in axes.get_yticklabels():
        label.set_parse_math(False)
    axes.invert_yaxis()


def _draw_fills(axes: Axes, grade: Grade, models: list[str]) -> None:
    table = grade.table().set_index("model")
    y = np.arange(len(models))
    strategy = table.loc[models, "fills_vs_exact"].to_numpy(float)
    paired = (table.loc[models, "paired_fills"] / table.loc[models, "paired_fills_exact"] - 1).to_numpy(float)
    axes.axvspan(-0.05, 0.05, color="#eeeeee", zorder=0, label="within 5% of exact")
    axes.axvline(0, color=_EXACT, linewidth=1)
    if not np.isnan(strategy).all():
        axes.barh(y - 0.2, strategy, height=0.4, color=_STRATEGY, label="the strategy as it runs: its fills")
    axes.barh(y + 0.2, paired, height=0.4, color=_PAIRED, label="the exact run's orders replayed: orders filled")
    exact = grade.runs.set_index("model").loc["exact"]
    axes.set_title(f"fills against exact ({int(exact['fills']):,} fills in the exact run, "
                   f"{int(table['paired_fills_exact'].iloc[0]):,} orders filled in its replay)", parse_math=False)
    axes.xaxis.set_major_formatter(PercentFormatter(1.0, decimals=0))
    axes.set_xlabel("more (right) or fewer (left) than exact")
    _labels(axes, models)
    axes.legend(loc="lower right", fontsize=9)


def _draw_pnl(axes: Axes, grade: Grade, models: list[str]) -> None:
    runs = grade.runs.set_index("model")
    money = "USD" if grade.settings["source"] == "lobster" else "currency"
    exact = float(runs.loc["exact", "pnl"])
    axes.axvline(exact, color=_EXACT, linewidth=1.5, label=f"exact: {exact:,.2f} {money}")
    if all(model in runs.index for model in models):
        pnl = runs.loc[models, "pnl"].to_numpy(float)
        y = np.arange(len(models))
        axes.hlines(y, exact, pnl, color=_STRATEGY, linewidth=2)
        axes.plot(pnl, y, "o", color=_STRATEGY, markersize=8, label="level-2 backtest")
        low, high = min(pnl.min(), exact), max(pnl.max(), exact)
        pad = (high - low) * 0.15 or abs(exact) * 0.1 or 1.0
        axes.set_xlim(low - pad, high + pad)
    else:
        axes.text(0.5, 0.5, "the strategy was not run at the level-2 venue", transform=axes.transAxes,
                  ha="center", va="center", color="#636363")
    axes.set_title("PnL of the strategy as it runs", parse_math=False)
    axes.set_xlabel(f"PnL at the end ({money})")
    _labels(axes, models)
    axes.legend(loc="lower right", fontsize=9)


def _draw_errors(axes: Axes, grade: Grade, models: list[str]) -> None:
    orders = grade.orders
    y = np.arange(len(models))
    spans = []
    for model in models:
        errors = orders.loc[(orders["model"] == model) & orders["ahead_error"].notna(), "ahead_error"].to_numpy()
        spans.append(np.percentile(errors, [50, 90]) if len(errors) else np.array([np.nan, np.nan]))
    paired = grade.paired.set_index("model").loc[models]
    axes.barh(y, paired["ahead_mae"], height=0.6, color=_PAIRED, label="mean absolute error per order")
    axes.plot([s[1] for s in spans], y, "|", color="#636363", markersize=14, label="90th percentile per order")
    axes.plot(paired["ahead_bias"], y, "D", color=_EXACT, markersize=6, label="mean error (below 0: nearer the front)")
    axes.axvline(0, color=_EXACT, linewidth=1)
    count = int(paired["paired"].iloc[0]) if len(paired) else 0
    axes.set_title(f"size estimated ahead against the exact size ahead, over each order's life ({count:,} orders)",
                   parse_math=False)
    axes.set_xlabel("estimate - exact, time-weighted over the order's life (units)")
    _labels(axes, models)
    axes.legend(loc="lower right", fontsize=9)


def _draw_one_order(axes: Axes, grade: Grade, models: list[str]) -> None:
    exact = grade.samples["exact"]
    log = grade.logs["exact"]
    if not len(exact):
        axes.text(0.5, 0.5, "no order rested", transform=axes.transAxes, ha="center", va="center")
        return
    order_id = _telling_order(grade)
    record = log[order_id - 1]
    start = int(record["rested_ns"])
    end = int(record["end_ns"]) if record["end_ns"] >= 0 else int(exact["ts_ns"].max())

    def steps(samples: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        mine = samples[samples["order_id"] == order_id]
        times = (np.r_[mine["ts_ns"], end] - start) / 1e9
        values = np.r_[mine["ahead"], mine["ahead"][-1:]].astype(float)
        values[values < 0] = np.nan
        return times, values

    # Risk-averse and the three models with the least error: more lines would hide each other.
    paired = grade.paired.set_index("model")["ahead_mae"]
    shown = [m for m in models if m == "risk_averse"]
    shown += [m for m in paired.sort_values().index if m not in shown][:4 - len(shown)]
    times, values = steps(exact)
    axes.step(times, values, where="post", color=_EXACT, linewidth=3, label="exact (MBO)", zorder=5)
    for k, model in enumerate(shown):
        times, values = steps(grade.samples[model])
        if len(times) > 1:
            axes.step(times, values, where="post", color=_MODEL_COLORS[k], linewidth=1.6, zorder=6,
                      linestyle=("-", "--", "-.", ":")[k % 4], label=model)
    side = "bid" if record["side"] == ord("B") else "ask"
    price = record["price_ticks"] * grade.settings["tick_size"]
    axes.set_title(f"one order's queue: order {order_id}, a {side} at {price:g}, exact and estimated",
                   parse_math=False)
    axes.set_xlabel("seconds since the order joined its queue")
    axes.set_ylabel("size ahead (units)")
    axes.set_ylim(bottom=0)
    legend = axes.legend(fontsize=9, loc="upper right")
    for text in legend.get_texts():
        text.set_parse_math(False)


def _telling_order(grade: Grade) -> int:
    """The order the models got most wrong (the largest error of any model) among
    those paired for a second or more (any paired order, if none was)."""
    orders = grade.orders.dropna(subset=["ahead_error"])
    if not len(orders):
        return int(grade.samples["exact"]["order_id"][0])
    long = orders[orders["paired_s"] >= 1.0]
    pool = long if len(long) else orders
    worst = pool.groupby("order_id")["ahead_error"].max()
    return int(worst.idxmax())
