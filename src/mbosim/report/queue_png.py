"""The queue picture of a backtest (queue.png): what our place in the recorded
queues was worth. Drawn with matplotlib's object interface, no pyplot state."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from matplotlib.figure import Figure
from matplotlib.ticker import NullFormatter, PercentFormatter

from mbosim.analysis import FILL_KINDS, TERCILES
from mbosim.analysis.queue import QueueStats, queue_stats
from mbosim.report.style import (
    FEW_ORDERS,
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
_CURVE_COLORS = ("#1a9641", "#a6d96a", "#fdae61", "#f46d43", "#d7191c", "#762a83", "#2166ac", "#8c510a",
                 "#01665e", "#c51b7d")


def draw_queue(result: Result) -> Figure:
    """queue.png of `result` as a matplotlib Figure."""
    stats = queue_stats(result)
    money = currency(result.metadata)
    figure = Figure(figsize=(15, 14.5), dpi=100)
    # Fixed places (no layout engine measuring every label first): one drawing pass.
    axes = figure.subplots(3, 3, gridspec_kw={"left": 0.05, "right": 0.99, "top": 0.94, "bottom": 0.065,
                                              "wspace": 0.34, "hspace": 0.42})
    figure.suptitle(f"What our place in the queue was worth: {title_of(result)}", fontsize=13, y=0.99)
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
    _draw_fill_curve(axes[2, 0], stats)
    _draw_value(axes[2, 1], stats, money)
    _draw_breakdowns(axes[2, 2], stats)
    return figure


def _no_data(axes: Axes, text: str) -> None:
    axes.text(0.5, 0.5, text, ha="center", va="center", transform=axes.transAxes, fontsize=12, color="#636363")
    axes.set_xticks([])
    axes.set_yticks([])


def _crowded(labels: list[str]) -> bool:
    """Whether labels written level would run into each other in a panel a third
    of the picture wide: each gets the room of the longest."""
    return max((len(label) for label in labels), default=0) * len(labels) > 30


def _draw_fill_prob(axes: Axes, table: pd.DataFrame, xlabel: str, title: str, missing: str | None = None) -> None:
    axes.set_title(title, fontsize=10, loc="left")
    axes.set_xlabel(xlabel)
    axes.set_ylabel("fill probability (filled / rested)")
    if len(table) == 0:
        _no_data(axes, missing or "no resting orders")
        return
    x = np.arange(len(table))
    _bars_with_intervals(axes, x, table)
    crowded = _crowded(list(table["bin"]))
    axes.set_xticks(x, table["bin"], rotation=30 if crowded else 0, ha="right" if crowded else "center")
    # Room above the highest interval for its label; fill probabilities are often small.
    top = float(np.nanmax(np.r_[table["fill_prob"].to_numpy(np.float64),
                                table["fill_prob_hi"].to_numpy(np.float64) if "fill_prob_hi" in table else []]))
    _share_axis(axes, min(1.0, top) * 1.3 or 1.0)
    axes.grid(True, axis="y", alpha=0.3)
    axes.text(0.99, 0.99, f"on the bars: filled / rested orders\nlines: 95% interval; faint: under {FEW_ORDERS} orders",
              ha="right", va="top", fontsize=8, transform=axes.transAxes, color="#636363")


def _bars_with_intervals(axes: Axes, x: np.ndarray, table: pd.DataFrame, color: str = "#2b83ba") -> None:
    """Fill probabilities as bars with their Wilson intervals; a bin of few orders
    faint and hatched, so it does not look as solid as a full one."""
    few = table["orders"].to_numpy() < FEW_ORDERS
    probability = table["fill_prob"].to_numpy(np.float64)
    for chosen, alpha, hatch in ((~few, 1.0, None), (few, 0.35, "//")):
        if chosen.any():
            axes.bar(x[chosen], probability[chosen], color=color, width=0.7, alpha=alpha, hatch=hatch,
                     edgecolor=color if hatch else None, linewidth=0)
    if "fill_prob_lo" in table:
        low, high = table["fill_prob_lo"].to_numpy(np.float64), table["fill_prob_hi"].to_numpy(np.float64)
        below, above = (np.clip(np.nan_to_num(d), 0, None) for d in (probability - low, high - probability))
        axes.errorbar(x, probability, yerr=[below, above], fmt="none", ecolor="#252525", elinewidth=1, capsize=3)
        tops = high
    else:
        tops = probability
    for position, top, row in zip(x, tops, table.itertuples(index=False)):
        axes.annotate(f"{row.filled:,}\n/{row.orders:,}", (position, top), xytext=(0, 2),
                      textcoords="offset points", ha="center", va="bottom", fontsize=7, linespacing=0.95)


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


def _draw_fill_curve(axes: Axes, stats: QueueStats) -> None:
    axes.set_title("fill curve by size ahead (Kaplan-Meier)", fontsize=10, loc="left")
    axes.set_xlabel("time after the order started resting (our cancels and the end censor)")
    axes.set_ylabel("probability of a fill by then")
    points, curve = stats.fill_curve_points, stats.fill_curve
    if len(points) == 0:
        _no_data(axes, "no passive fills" if len(stats.resting) else "no resting orders")
        return
    bins = [b for b in curve["bin"] if b != "all"]
    for k, label in enumerate(bins + ["all"]):
        chosen = points[points["bin"] == label]
        row = curve[curve["bin"] == label].iloc[0]
        if len(chosen) == 0:
            continue
        # A step curve from (first time, 0): times on a log axis start at the first fill.
        times = np.r_[chosen["time_s"].iloc[0], chosen["time_s"].to_numpy()]
        filled = np.r_[0.0, chosen["filled"].to_numpy()]
        few = row["orders"] < FEW_ORDERS
        axes.step(np.maximum(times, 1e-6), filled, where="post", lw=2.5 if label == "all" else 1.4,
                  color="black" if label == "all" else _CURVE_COLORS[k % len(_CURVE_COLORS)],
                  ls=":" if few else "-", alpha=0.5 if few else 1.0,
                  label=f"{label} ahead: {int(row['orders']):,} orders, median {seconds_text(row['median_time_to_fill_s'])}"
                  if label != "all" else f"all: {int(row['orders']):,} orders, median "
                                         f"{seconds_text(row['median_time_to_fill_s'])}")
    axes.set_xscale("log")
    ticks = [t for t in (1e-4, 1e-3, 1e-2, 0.1, 1.0, 10.0, 100.0)
             if t <= max(float(points["time_s"].max()) * 2, 1.0)]
    axes.set_xticks(ticks, [seconds_text(t) for t in ticks])
    axes.xaxis.set_minor_formatter(NullFormatter())
    axes.set_xlim(left=max(float(points["time_s"].min()) / 2, 5e-5))
    axes.axhline(0.5, color="#969696", lw=0.8, ls="--")
    _share_axis(axes, 1.0)
    axes.legend(loc="upper left", fontsize=7, ncol=1, framealpha=0.9)
    axes.grid(True, alpha=0.3)


def _draw_value(axes: Axes, stats: QueueStats, money: str) -> None:
    axes.set_title("value per resting order by size ahead", fontsize=10, loc="left")
    axes.set_xlabel("size queued ahead when the order started resting (units)")
    axes.set_ylabel(f"{money} per order: fills x markout - fees")
    table = stats.value_by_ahead
    table = table[table["bin"] != "all"]
    if len(table) == 0:
        _no_data(axes, "no resting orders")
        return
    bins = list(dict.fromkeys(table["bin"]))
    # Two horizons read; the table has them all.
    horizons = [h for h in ("1s", "60s") if h in set(table["horizon"])] or list(dict.fromkeys(table["horizon"]))
    x = np.arange(len(bins))
    width = 0.8 / len(horizons)
    colors = ("#7fcdbb", "#253494", "#2c7fb8", "#c7e9b4")
    for k, horizon in enumerate(horizons):
        chosen = table[table["horizon"] == horizon].set_index("bin").reindex(bins)
        value = chosen["value"].to_numpy(np.float64)
        few = chosen["orders"].to_numpy() < FEW_ORDERS
        offset = x - 0.4 + width * (k + 0.5)
        for mask, alpha in ((~few, 1.0), (few, 0.35)):
            if mask.any():
                axes.bar(offset[mask], value[mask], width=width, color=colors[k % len(colors)], alpha=alpha,
                         label=f"after {HORIZON_LABELS.get(horizon, horizon)}" if alpha == 1.0 or few.all() else None)
        below, above = (np.clip(np.nan_to_num(d), 0, None) for d in (value - chosen["value_lo"].to_numpy(np.float64),
                                                                     chosen["value_hi"].to_numpy(np.float64) - value))
        axes.errorbar(offset, value, yerr=[below, above], fmt="none", ecolor="#525252", elinewidth=0.8, capsize=1.5)
    crowded = _crowded(list(bins))
    axes.set_xticks(x, bins, rotation=30 if crowded else 0, ha="right" if crowded else "center")
    axes.axhline(0, color="black", lw=0.5)
    axes.legend(loc="best", fontsize=8)
    axes.grid(True, axis="y", alpha=0.3)
    axes.text(0.01, 0.01, f"lines: 95% interval; faint: under {FEW_ORDERS} orders", ha="left", va="bottom",
              fontsize=8, transform=axes.transAxes, color="#636363")


def _draw_breakdowns(axes: Axes, stats: QueueStats) -> None:
    axes.set_title("fill probability by side, spread when it rested and hour", fontsize=10, loc="left")
    axes.set_ylabel("fill probability (filled / rested)")
    table = stats.breakdowns
    if len(table) == 0:
        _no_data(axes, "no resting orders")
        return
    # At most a few hours: the busiest ones, in time order.
    hours = table[table["by"] == "hour"].nlargest(6, "orders").sort_values("group")
    table = pd.concat([table[table["by"] == "side"], table[table["by"] == "spread"], hours], ignore_index=True)
    table = table.assign(bin=[("bid" if g == "B" else "ask") if b == "side" else
                              f"spread {g}" if b == "spread" else g for b, g in zip(table["by"], table["group"])])
    x = np.arange(len(table))
    _bars_with_intervals(axes, x, table, color="#756bb1")
    axes.set_xticks(x, table["bin"], rotation=30, ha="right")
    top = float(np.nanmax(table["fill_prob_hi"].to_numpy(np.float64)))
    _share_axis(axes, min(1.0, top) * 1.3 or 1.0)
    axes.grid(True, axis="y", alpha=0.3)
