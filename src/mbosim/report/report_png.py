"""The report picture of a backtest, drawn with matplotlib's object interface
(no pyplot state), so it works headless and in threads of its own.

The equity table holds samples taken when something changed, so every curve of
it is drawn as steps; where the samples are more than the panel's pixel columns,
each column keeps only those that show (its first and last sample and each
curve's least and greatest value: `step_samples`), which looks the same. Over a
whole session fills are too many for one marker each: they are then summed per
time bin (one marker per bin, side and maker/taker, at the bin's volume-weighted
price, its area by the units), and the busiest minute is drawn again below with
every fill. Prices are labelled with the tick's decimals, their gridlines on whole
multiples of the tick.

The panels sit at fixed places (no layout engine measuring every label before
drawing): the picture costs one drawing pass."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from matplotlib import dates as mdates
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, Locator, MaxNLocator

from mbosim.report.session import (
    active_span,
    bin_seconds,
    binned_fills,
    busiest_minute,
    first_fill_sample,
    local_times,
    price_range,
    span_start,
    step_samples,
)
from mbosim.report.style import (
    BUY,
    HORIZON_LABELS,
    MARKET_ASK,
    MARKET_BID,
    SELL,
    currency,
    duration,
    number_text,
    price_steps,
    price_unit,
    settings_rows,
    tick_decimals,
    tick_size,
    title_of,
)

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from mbosim.analysis import Result

# Up to this many fills get a marker each; more are summed per time bin.
MAX_FILL_MARKERS = 200
_DPI = 100
_BOOK = ("own_bid", "own_ask", "bid", "ask")


class TickGrid(Locator):
    """Price gridlines on whole multiples of the tick that read well
    (`price_steps`): the smallest such step that gives at most `bins` intervals."""

    def __init__(self, tick: float | None, bins: int) -> None:
        self.steps, self.bins = price_steps(tick), bins

    def __call__(self) -> Any:
        low, high = self.axis.get_view_interval()  # type: ignore[union-attr]
        return self.tick_values(low, high)

    def tick_values(self, vmin: float, vmax: float) -> Any:
        low, high = min(vmin, vmax), max(vmin, vmax)
        if not (np.isfinite(low) and np.isfinite(high)) or high <= low:
            return np.array([low]) if np.isfinite(low) else np.array([])
        step = next((step for step in self.steps if (high - low) / step <= self.bins), self.steps[-1])
        first, last = np.ceil(low / step - 1e-9), np.floor(high / step + 1e-9)
        if last - first > 1000:  # a range beyond any sensible step: let it be
            return np.array([low, high])
        return np.arange(first, last + 1) * step


def _price_axis(axes: Axes, tick: float | None, bins: int) -> None:
    """Prices with the tick's decimals and thousands separators, never an offset."""
    decimals = tick_decimals(tick)
    axes.yaxis.set_major_locator(TickGrid(tick, bins))
    axes.yaxis.set_major_formatter(FuncFormatter(lambda value, _: f"{value:,.{decimals}f}"))


def _plain_numbers(axes: Axes) -> None:
    """An axis of amounts: whole numbers with separators, never an offset or 1e6."""
    axes.ticklabel_format(axis="y", style="plain", useOffset=False)


def draw(result: Result) -> Figure:
    """report.png of `result` as a matplotlib Figure."""
    meta, equity, fills = result.metadata, result.equity, result.fills
    zone = meta.get("time_zone") or "UTC"
    tick = tick_size(meta)
    figure = Figure(figsize=(15, 10), dpi=_DPI)
    # Two columns; on the left the three panels over time share their axis, a
    # spacer row holds the time labels and the busiest minute's title.
    columns = figure.add_gridspec(1, 2, width_ratios=[3, 1.1], left=0.062, right=0.99, top=0.915, bottom=0.058,
                                  wspace=0.17)
    left = columns[0].subgridspec(5, 1, height_ratios=[2.1, 0.8, 0.9, 0.5, 1.7], hspace=0.07)
    right = columns[1].subgridspec(2, 1, height_ratios=[1.3, 1.15], hspace=0.2)
    price = figure.add_subplot(left[0])
    position = figure.add_subplot(left[1], sharex=price)
    pnl = figure.add_subplot(left[2], sharex=price)
    zoom = figure.add_subplot(left[4])
    markout = figure.add_subplot(right[0])
    notes = figure.add_subplot(right[1])
    figure.suptitle(title_of(result), fontsize=13, y=0.985)

    times = local_times(equity["time"], zone)
    fill_times = local_times(fills["time"], zone)
    unit = price_unit(meta)
    start, end, begin = active_span(equity, fills)
    pixels = int(price.get_position().width * figure.get_figwidth() * _DPI)
    drawn = step_samples(times, equity[[*_BOOK, "position", "pnl", "fees"]].to_numpy(np.float64), start, end,
                         pixels)
    book = {name: equity[name].to_numpy(np.float64)[drawn] for name in (*_BOOK, "position", "pnl", "fees")}
    _draw_book(price, times[drawn], book)
    if len(fills) > MAX_FILL_MARKERS:
        width = bin_seconds(times[start:end + 1])
        _draw_binned_fills(price, fills, fill_times, width)
        price.set_title(f"market touch, our best quotes and our fills, summed per {duration(width)}: "
                        "at the volume-weighted price, marker area by units", fontsize=10, loc="left")
    else:
        _draw_fills(price, fills, fill_times)
        price.set_title("market touch, our best quotes and our fills", fontsize=10, loc="left")
    price.set_ylabel(f"price ({unit})")
    price.legend(loc="upper left", fontsize=8, ncols=3)
    _price_axis(price, tick, 6)

    position.step(times[drawn], book["position"], where="post", color="#2b83ba", lw=1.0)
    position.axhline(0, color="black", lw=0.5)
    position.set_ylabel("position (units)")
    position.yaxis.set_major_locator(MaxNLocator(nbins=4, integer=True))
    if not np.any(book["position"]):
        position.set_ylim(-1, 1)  # flat at 0: whole units, not 0.03
    _plain_numbers(position)

    money = currency(meta)
    pnl.step(times[drawn], book["pnl"] + book["fees"], where="post", color="#fdae61", lw=1.0, label="before fees")
    pnl.step(times[drawn], book["pnl"], where="post", color="#2b83ba", lw=1.0, label="after fees")
    pnl.axhline(0, color="black", lw=0.5)
    pnl.set_ylabel(f"PnL ({money})")
    pnl.legend(loc="best", fontsize=8)
    pnl.yaxis.set_major_locator(MaxNLocator(nbins=5))
    _plain_numbers(pnl)
    _time_axis(pnl, zone)
    shown = span_start(times, equity, start, begin)
    if shown < times[end]:
        pnl.set_xlim(shown, times[end])
    _price_limits(price, equity, fills, first_fill_sample(equity, fills, start), end, headroom=0.3)
    for axes in (price, position):
        axes.tick_params(labelbottom=False)
        axes.xaxis.get_offset_text().set_visible(False)
    for axes in (price, position, pnl):
        axes.grid(True, alpha=0.3)

    _draw_busiest_minute(zoom, times, equity, fills, fill_times, unit, zone, tick)
    _draw_markouts(markout, result, money)
    _draw_notes(notes, result, money)
    return figure


def _time_axis(axes: Axes, zone: str) -> None:
    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]
    axes.set_xlabel(f"time ({zone})")


def _draw_book(axes: Axes, times: np.ndarray, book: dict[str, np.ndarray]) -> list[Any]:
    # Ours wide and pale beneath, the market's thin on top: a market maker quotes at
    # the touch, and both stay visible.
    lines = []
    for column, color, width, alpha, label in (("own_bid", BUY, 3.0, 0.35, "our bid"),
                                               ("own_ask", SELL, 3.0, 0.35, "our ask"),
                                               ("bid", MARKET_BID, 0.8, 1.0, "market bid"),
                                               ("ask", MARKET_ASK, 0.8, 1.0, "market ask")):
        lines += axes.step(times, book[column], where="post", color=color, lw=width, alpha=alpha, label=label)
    return lines


def _price_limits(axes: Axes, equity: pd.DataFrame, fills: pd.DataFrame, start: int, end: int,
                  headroom: float) -> None:
    limits = price_range(equity, fills, start, end, headroom)
    if limits is not None:
        axes.set_ylim(*limits)


def _groups(fills: pd.DataFrame):  # type: ignore[no-untyped-def]
    """(mask, marker, colour, face, label) per side and maker/taker present."""
    for side, marker, color, word in (("B", "^", BUY, "buy"), ("A", "v", SELL, "sell")):
        for maker, kind in ((True, "maker"), (False, "taker")):
            chosen = ((fills["side"] == side) & (fills["maker"] == maker)).to_numpy()
            if chosen.any():
                yield chosen, marker, color, color if maker else "none", f"{word} fill ({kind})"


def _draw_fills(axes: Axes, fills: pd.DataFrame, fill_times: np.ndarray) -> None:
    for chosen, marker, color, face, label in _groups(fills):
        axes.scatter(fill_times[chosen], fills["price"].to_numpy()[chosen], marker=marker, s=30,
                     facecolors=face, edgecolors=color, linewidths=1.0, zorder=3, label=label)


def _draw_binned_fills(axes: Axes, fills: pd.DataFrame, fill_times: np.ndarray, seconds: int) -> None:
    table = binned_fills(fills, fill_times, seconds)
    largest = int(table["units"].max())

    def area(units: np.ndarray | int) -> np.ndarray:
        return 12 + 230 * np.asarray(units, np.float64) / largest

    for chosen, marker, color, face, label in _groups(table):
        axes.scatter(table["time"].to_numpy()[chosen], table["price"].to_numpy()[chosen], marker=marker,
                     s=area(table["units"].to_numpy()[chosen]), facecolors=face, edgecolors=color,
                     linewidths=1.0, zorder=3, alpha=0.85, label=label)
    for units in sorted({max(1, largest // 4), largest}):
        axes.scatter([], [], marker="o", s=area(units), facecolors="none", edgecolors="#636363",
                     label=f"{units:,} units")


def _draw_busiest_minute(axes: Axes, times: np.ndarray, equity: pd.DataFrame, fills: pd.DataFrame,
                         fill_times: np.ndarray, unit: str, zone: str, tick: float | None) -> None:
    axes.set_ylabel(f"price ({unit})")
    if len(fills) == 0:
        axes.set_title("the busiest minute", fontsize=10, loc="left")
        axes.text(0.5, 0.5, "no fills", ha="center", va="center", transform=axes.transAxes, fontsize=12)
        axes.set_xticks([])
        axes.set_yticks([])
        return
    start, end = busiest_minute(fill_times)
    first = max(int(np.searchsorted(times, start, side="right")) - 1, 0)
    last = int(np.searchsorted(times, end, side="right")) + 1
    shown = np.arange(first, min(last, len(equity)))
    pixels = int(axes.get_position().width * axes.figure.get_figwidth() * _DPI)
    if len(shown):
        shown = step_samples(times, equity[list(_BOOK)].to_numpy(np.float64), first, shown[-1], pixels)
    lines = _draw_book(axes, times[shown], {name: equity[name].to_numpy(np.float64)[shown] for name in _BOOK})
    inside = (fill_times >= start) & (fill_times < end)
    _draw_fills(axes, fills[inside].reset_index(drop=True), fill_times[inside])
    axes.set_xlim(start, end)
    _price_limits(axes, equity, fills[inside], first, last - 1, headroom=0.25)
    _price_axis(axes, tick, 5)
    units = int(fills.loc[inside, "size"].sum())
    axes.set_title(f"the busiest minute, {pd.Timestamp(start):%H:%M}: {int(inside.sum()):,} fills, "
                   f"{units:,} units, each fill drawn", fontsize=10, loc="left")
    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))  # type: ignore[no-untyped-call]
    axes.set_xlabel(f"time ({zone})")
    axes.grid(True, alpha=0.3)
    axes.legend(handles=lines, loc="upper left", fontsize=8, ncols=4)


def _draw_markouts(axes: Axes, result: Result, money: str) -> None:
    table = result.markouts
    x = np.arange(len(table))
    drawn = False
    for kind, color in (("maker", "#2b83ba"), ("taker", "#d7191c")):
        units = int(table[f"{kind}_units"].max())
        if units:
            axes.plot(x, table[kind], marker="o", color=color, label=f"{kind} fills ({units:,} units)")
            drawn = True
    if drawn:
        axes.legend(loc="best", fontsize=8)
    else:
        axes.text(0.5, 0.5, "no fills", ha="center", va="center", transform=axes.transAxes, fontsize=12)
        axes.set_yticks([])
    axes.axhline(0, color="black", lw=0.5)
    axes.set_xticks(x, [HORIZON_LABELS.get(h, h) for h in table["horizon"]])
    axes.set_xlabel("time after the fill")
    axes.set_ylabel(f"mean markout per unit ({money}, before fees)")
    axes.set_title("markouts: mid later vs our fill price", fontsize=10, loc="left")
    _plain_numbers(axes)
    axes.grid(True, alpha=0.3)


def _draw_notes(axes: Axes, result: Result, money: str) -> None:
    s = result.summary
    rows = [
        ("PnL", number_text(s["pnl"])),
        ("fees", number_text(s["fees"])),
        ("max drawdown", number_text(s["max_drawdown"])),
        ("Sharpe/minute", number_text(s["sharpe_per_minute"], 3)),
        ("fills", f"{number_text(s['fills'])} ({number_text(s['volume'])} units)"),
        ("maker share", number_text(s["maker_share"], 3)),
        ("position", f"{s['min_position']} .. {s['max_position']} units"),
    ]
    # Queue figures, in summaries that have them.
    for key, label, digits in (("spread_capture", "spread capture", 2), ("inventory_pnl", "inventory PnL", 2),
                               ("fill_prob_front", "fill prob front", 3), ("fill_prob_back", "fill prob back", 3)):
        if key in s:
            rows.append((label, number_text(s[key], digits)))
    rows += settings_rows(result)
    width = max(len(label) for label, _ in rows) + 2
    lines = [f"amounts in {money}"] + [f"{label:<{width}}{value}" for label, value in rows]
    axes.axis("off")
    axes.text(0.0, 1.0, "\n".join(lines), va="top", ha="left", family="monospace", fontsize=9,
              transform=axes.transAxes)
