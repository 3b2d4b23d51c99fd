"""The queue picture of a backtest (queue.png): what our place in the recorded
queues was worth. Drawn with matplotlib's object interface, no pyplot state."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from matplotlib.figure import Figure
from matplotlib.ticker import PercentFormatter

from mbosim.analysis import FILL_KINDS, TERCILES
from mbosim.analysis.queue import QueueStats, queue_stats
from mbosim.report.style import (
    HORIZON_LABELS,
    KIND_COLORS,
    TERCILE_COLORS,
    currency,
    kind_labels,
    seconds_text,
    size_text,
    tercile_labels,
    title_of,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from mbosim.analysis import Result

_FILL, _CANCEL = "#2b83ba", "#969696"


def draw_queue(result: Result) -> Figure:
    """queue.png of `result` as a matplotlib Figure."""
    stats = queue_stats(result)
    money = currency(result.metadata)
    figure = Figure(figsize=(15, 10), dpi=100)
    # Fixed places (no layout engine measuring every label first): one drawing pass.
    axes = figure.subplots(2, 3, gridspec_kw={"left": 0.05, "right": 0.99, "top": 0.915, "bottom": 0.075,
                                              "wspace": 0.3, "hspace": 0.45})
    figure.suptitle(f"What our place in the queue was worth: {title_of(result)}", fontsize=13, y=0.985)
    _draw_fill_prob(axes[0, 0], stats.fill_prob_by_ahead, "size queued ahead when the order started resting (units)",
                    "fill probability by size ahead")
    typical = f"bid {size_text(stats.typical_bid_size)}, ask {size_text(stats.typical_ask_size)} units"
    _draw_fill_prob(axes[0, 1], stats.fill_prob_by_relative_ahead,
                    f"size ahead / typical size at the touch ({typical})",
                    "fill probability by size ahead, relative to the touch",
                    missing="no touch sizes in this result" if len(stats.resting) else "no resting orders")
    _draw_times(axes[0, 2], stats)
    _draw_markouts(axes[1, 0], stats.markouts_by_tercile, "tercile", TERCILES, TERCILE_COLORS, money,
                   "markouts of maker fills by queue tercile at activation", tercile_labels(stats),
                   empty="no maker fills" if len(stats.resting) else "no resting orders")
    _draw_markouts(axes[1, 1], stats.markouts_by_kind, "kind", FILL_KINDS, KIND_COLORS, money,
                   "markouts by the kind of execution that filled us", kind_labels(stats),
                   empty="no fills" if "kind" in result.fills else "no fill kinds in this result")
    _draw_split(axes[1, 2], stats, money, has_fills=len(result.fills) > 0)
    return figure


def _no_data(axes: Axes, text: str) -> None:
    axes.text(0.5, 0.5, text, ha="center", va="center", transform=axes.transAxes, fontsize=12, color="#636363")
    axes.set_xticks([])
    axes.set_yticks([])


def _draw_fill_prob(axes: Axes, table: pd.DataFrame, xlabel: str, title: str, missing: str | None = None) -> None:
    axes.set_title(title, fontsize=10, loc="left")
    axes.set_xlabel(xlabel)
    axes.set_ylabel("fill probability (filled / rested)")
    if len(table) == 0:
        _no_data(axes, missing or "no resting orders")
        return
    x = np.arange(len(table))
    axes.bar(x, table["fill_prob"], color="#2b83ba", width=0.7)
    for position, row in zip(x, table.itertuples(index=False)):
        axes.annotate(f"{row.filled:,}\n/{row.orders:,}", (position, row.fill_prob), xytext=(0, 2),
                      textcoords="offset points", ha="center", va="bottom", fontsize=7, linespacing=0.95)
    crowded = sum(len(label) for label in table["bin"]) > 32
    axes.set_xticks(x, table["bin"], rotation=30 if crowded else 0, ha="right" if crowded else "center")
    # Room above the highest bar for its label; fill probabilities are often small.
    _share_axis(axes, min(1.0, float(table["fill_prob"].max())) * 1.3 or 1.0)
    axes.grid(True, axis="y", alpha=0.3)
    axes.text(0.99, 0.99, "on the bars: filled / rested orders", ha="right", va="top", fontsize=8,
              transform=axes.transAxes, color="#636363")


def _share_axis(axes: Axes, top: float) -> None:
    """A y axis of shares from 0 to `top`, in percent, with no tick above 100%."""
    axes.set_ylim(0, top)
    ticks = axes.get_yticks()
    axes.set_yticks(ticks[ticks <= 1.0 + 1e-9])
    axes.yaxis.set_major_formatter(PercentFormatter(1.0, decimals=0 if top >= 0.1 else 1))


def _draw_times(axes: Axes, stats: QueueStats) -> None:
    axes.set_title("time from resting to first fill and to our cancel", fontsize=10, loc="left")
    axes.set_xlabel("time after the order started resting")
    axes.set_ylabel("share of those orders")
    hist = stats.time_histogram
    if hist[["time_to_first_fill", "time_to_cancel"]].to_numpy().sum() == 0:
        _no_data(axes, "no fills or cancels of resting orders" if len(stats.resting) else "no resting orders")
        return
    x = np.arange(len(hist))
    quantiles = stats.time_quantiles.set_index("quantile")
    for offset, column, color, word in ((-0.2, "time_to_first_fill", _FILL, "filled"),
                                        (0.2, "time_to_cancel", _CANCEL, "cancelled")):
        counts = hist[column].to_numpy(np.float64)
        total = counts.sum()
        median = quantiles.loc[0.5, f"{column}_s"]
        label = f"{word}: {int(total):,} orders, median {seconds_text(median)}"
        axes.bar(x + offset, counts / total if total else counts, width=0.4, color=color, label=label)
    axes.set_xticks(x, hist["bin"], rotation=30, ha="right")
    _share_axis(axes, axes.get_ylim()[1] * 1.2)  # room for the legend
    axes.legend(loc="upper right", fontsize=8)
    axes.grid(True, axis="y", alpha=0.3)


def _draw_markouts(axes: Axes, table: pd.DataFrame, column: str, groups: tuple[str, ...], colors: dict[str, str],
                   money: str, title: str, labels: dict[str, str], empty: str) -> None:
    axes.set_title(title, fontsize=10, loc="left")
    axes.set_xlabel("time after the fill")
    axes.set_ylabel(f"mean markout per unit ({money}, before fees)")
    horizons = list(dict.fromkeys(table["horizon"])) if len(table) else []
    x = np.arange(len(horizons))
    drawn = False
    for group in groups:
        chosen = table[table[column] == group]
        units = int(chosen["units"].max()) if len(chosen) else 0
        if units:
            axes.plot(x, chosen["markout"], marker="o", color=colors[group],
                      label=f"{labels.get(group, group)} ({units:,} units)")
            drawn = True
    if not drawn:
        _no_data(axes, empty)
        return
    axes.axhline(0, color="black", lw=0.5)
    axes.set_xticks(x, [HORIZON_LABELS.get(h, h) for h in horizons])
    axes.legend(loc="best", fontsize=8)
    axes.grid(True, alpha=0.3)


def _draw_split(axes: Axes, stats: QueueStats, money: str, *, has_fills: bool) -> None:
    axes.set_title("PnL: spread capture + inventory - fees", fontsize=10, loc="left")
    split = stats.pnl_split
    values = split["currency"].to_numpy(np.float64)
    if not has_fills:
        _no_data(axes, "no fills")
        return
    if np.isnan(values[:2]).any():
        _no_data(axes, "no mids at the fills in this result")
        return
    names = ["spread capture", "inventory", "fees", "PnL"]
    colors = ["#1a9641" if v >= 0 else "#d7191c" for v in values[:3]] + ["#2b83ba"]
    y = np.arange(len(names))[::-1]
    axes.barh(y, values, color=colors, height=0.6)
    span = float(np.nanmax(np.abs(values))) or 1.0
    for position, value in zip(y, values):
        inside = abs(value) > 0.4 * span  # a long bar holds its label
        outward = 1 if value >= 0 else -1
        axes.annotate(f"{round(value, 2) + 0.0:,.2f}", (value, position),
                      xytext=(-4 * outward if inside else 4 * outward, 0), textcoords="offset points",
                      ha=("right" if outward > 0 else "left") if inside else ("left" if outward > 0 else "right"),
                      va="center", fontsize=9, color="white" if inside else "black",
                      fontweight="bold" if inside else "normal")
    axes.set_yticks(y, names)
    axes.set_xlim(-span * 1.3, span * 1.3)
    axes.axvline(0, color="black", lw=0.5)
    axes.set_xlabel(f"{money}")
    axes.grid(True, axis="x", alpha=0.3)
