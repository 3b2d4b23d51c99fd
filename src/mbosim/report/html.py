"""The interactive report of a backtest (report.html), drawn with Bokeh: the panels
of report.png and queue.png with zoom, pan and hover, in one self-contained file
(Bokeh's JavaScript inline) that opens offline.

The page fits a screen 1,280 pixels wide. It says what the run was set to
(latency, clock, fees, multiplier, tick, the data's first and last time). The
price, position and PnL panels share their time axis; zooming or panning it fits
each panel's value axis to what is in view. Prices are labelled with the tick's
decimals, their gridlines on whole multiples of the tick.

Every string of the run (strategy, parameters, symbol, source, currency) is put on
the page as text: escaped in the page's HTML, and drawn by Bokeh as text on its
canvas (titles, axis and legend labels; hover values are escaped by Bokeh).

Long tables are thinned to keep the file small: the equity table keeps the
samples that change what is drawn, and when those are more than `MAX_SAMPLES`,
per time bin the ones that show (`step_samples`); fills are summed per time bin
(as in report.png) when they are more than `MAX_FILLS`."""

from __future__ import annotations

import html
import math
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from bokeh.embed import file_html
from bokeh.layouts import column, gridplot
from bokeh.models import (
    BooleanFilter,
    CDSView,
    ColumnDataSource,
    AdaptiveTicker,
    CustomJS,
    DatetimeTickFormatter,
    FactorRange,
    HoverTool,
    Label,
    NumeralTickFormatter,
    Range1d,
    TeeHead,
    Whisker,
)
from bokeh.plotting import figure
from bokeh.resources import INLINE
from bokeh.transform import dodge

from mbosim.analysis import FILL_KINDS, QUEUE_SUMMARY_FIELDS, SUMMARY_FIELDS, TERCILES
from mbosim.analysis.queue import QueueStats, queue_stats, queue_summary
from mbosim.report.session import (
    BIN_SECONDS,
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
    FEW_ORDERS,
    HORIZON_LABELS,
    KIND_COLORS,
    MARKET_ASK,
    MARKET_BID,
    SELL,
    TERCILE_COLORS,
    currency,
    duration,
    kind_labels,
    price_unit,
    seconds_text,
    settings_rows,
    size_text,
    tercile_labels,
    tick_decimals,
    tick_grid,
    tick_size,
    title_of,
)

if TYPE_CHECKING:
    from bokeh.models import LayoutDOM

    from mbosim.analysis import Result

MAX_SAMPLES = 20_000
MAX_FILLS = 10_000
# Panel widths (toolbars included) that fit a 1,280-pixel screen: the session's
# panels beside the markouts, and three queue panels in a row.
_WIDE, _NARROW, _CELL = 790, 430, 412
_TOOLS = "xpan,xwheel_zoom,xbox_zoom,reset,save"

# Fits a panel's value axis to the samples in view when its time axis moves: the
# sample in force at the left edge and those up to the right edge, NaN left out.
_FIT = """
const t = source.data.time, lo = x.start, hi = x.end;
let i = 0, a = Infinity, b = -Infinity;
while (i + 1 < t.length && t[i + 1] <= lo) i++;
for (; i < t.length && t[i] <= hi; i++)
  for (const k of keys) { const v = source.data[k][i]; if (v < a) a = v; if (v > b) b = v; }
if (a <= b) { const pad = Math.max(b - a, least); y.start = a - below * pad; y.end = b + above * pad; }
"""


# The page around Bokeh's panels: its text is plain HTML, so the page needs only
# Bokeh's core script, not its widgets bundle.
_PAGE = """{% from macros import embed %}
{% block postamble %}
<style>
  body { font-family: sans-serif; margin: 12px; }
  h2 { margin: 16px 0 4px; font-size: 18px; }
  .hint { margin: 0 0 8px; color: #555; font-size: 13px; }
  .session { display: flex; gap: 16px; align-items: flex-start; }
  .summary { max-height: 620px; overflow-y: auto; font: 12px monospace; margin-top: 8px; }
  .summary td { padding: 1px 8px 1px 0; } .summary td + td { text-align: right; }
  .summary tr:hover { background: #eef; }
  .settings { display: flex; flex-wrap: wrap; gap: 2px 18px; margin: 0 0 6px; font-size: 13px; max-width: 1240px; }
  .settings span { color: #555; } .settings b { font: 12px monospace; }
</style>
{% endblock %}
{% block contents %}
<h2>{{ heading | e }}</h2>
<div class="settings">{{ settings | safe }}</div>
<p class="hint">Drag to pan, scroll or draw a box to zoom the time axis: each panel's value axis fits what is
  in view; the reset tool goes back. Click a legend entry to hide it; hover over fills and bars for their
  values.</p>
<div class="session">
  <div>{{ embed(roots.session) }}</div>
  <div>{{ embed(roots.markouts) }}<div class="summary">{{ summary | safe }}</div></div>
</div>
<h2>What our place in the queue was worth</h2>
{{ embed(roots.queue) }}
{% endblock %}
"""


def write_html(result: Result, path: Path) -> Path:
    """Writes the interactive report of `result` to `path`; returns it."""
    session, markouts, queue = _panels(result)
    page = file_html([session, markouts, queue], resources=INLINE, title=f"mbosim report: {title_of(result)}",
                     template=_PAGE, template_variables={"heading": title_of(result),
                                                         "settings": _settings(result),
                                                         "summary": _summary_table(result)})
    path.write_text(page, encoding="utf-8")
    return path


def _panels(result: Result) -> tuple[LayoutDOM, LayoutDOM, LayoutDOM]:
    """The session's panels over time, the markouts, and the queue panels."""
    meta, equity, fills = result.metadata, _thin(result.equity, MAX_SAMPLES), result.fills
    zone = meta.get("time_zone") or "UTC"
    unit, money = price_unit(meta), currency(meta)
    stats = queue_stats(result)
    times = local_times(equity["time"], zone)
    book = ColumnDataSource({"time": times, **{name: equity[name].to_numpy(np.float64) for name in
                                               ("bid", "ask", "own_bid", "own_ask", "position", "pnl")},
                             "gross": (equity["pnl"] + equity["fees"]).to_numpy(np.float64)})
    start, end, begin = active_span(equity, fills)
    shown = span_start(times, equity, start, begin)
    x_range = Range1d(_time(shown), _time(times[end])) if shown < times[end] else None

    tick = tick_size(meta)
    price = _figure("market touch, our best quotes and our fills", f"price ({unit})", _WIDE, 340, x_range=x_range)
    limits = price_range(equity, fills, first_fill_sample(equity, fills, start), end, headroom=0.15)
    if limits:
        price.y_range = Range1d(*limits)
    _price_axis(price, tick)
    _draw_book(price, book)
    fill_times = local_times(fills["time"], zone)
    if len(fills) > MAX_FILLS:
        for width in (width for width in BIN_SECONDS if width >= bin_seconds(fill_times)):
            table = binned_fills(fills, fill_times, width)
            if len(table) <= MAX_FILLS:
                break
        else:
            width = BIN_SECONDS[-1]
            table = binned_fills(fills, fill_times, width)
        price.title.text += f", summed per {duration(width)} at the volume-weighted price"
        _draw_fill_groups(price, _binned_source(table), binned=True)
    else:
        _draw_fill_groups(price, _fill_source(fills, fill_times), binned=False)

    position = _figure("position", "position (units)", _WIDE, 170, x_range=price.x_range)
    position.y_range = Range1d(*_padded(equity["position"].to_numpy(np.float64), 1.0))
    position.step("time", "position", source=book, mode="after", color="#2b83ba", line_width=1.2)
    position.yaxis.ticker.desired_num_ticks = 4
    pnl = _figure("PnL", f"PnL ({money})", _WIDE, 200, x_range=price.x_range)
    pnl.y_range = Range1d(*_padded(np.r_[book.data["pnl"], book.data["gross"]], 1.0))
    pnl.step("time", "gross", source=book, mode="after", color="#fdae61", line_width=1.2, legend_label="before fees")
    pnl.step("time", "pnl", source=book, mode="after", color="#2b83ba", line_width=1.2, legend_label="after fees")
    _compact_legend(pnl, "top_left")
    pnl.xaxis.axis_label = f"time ({zone})"
    _fit_on_zoom(price, book, ("bid", "ask", "own_bid", "own_ask"), 2 * (tick or 0.0), 0.05, 0.15)
    _fit_on_zoom(position, book, ("position",), 1.0, 0.1, 0.1)
    _fit_on_zoom(pnl, book, ("pnl", "gross"), 1.0, 0.1, 0.1)

    zoom = _busiest_minute(book, fills, fill_times, equity, times, unit, zone, tick)
    session = column(price, position, pnl, zoom, name="session")
    markouts = _markouts(result, money)
    markouts.name = "markouts"
    queue = gridplot([[_fill_prob(stats.fill_prob_by_ahead, "fill probability by size ahead at activation",
                                  "size queued ahead when the order started resting (units)",
                                  "no resting orders"),
                       _fill_prob(stats.fill_prob_by_relative_ahead,
                                  "fill probability by size ahead, relative to the touch",
                                  f"size ahead / typical touch size (bid {size_text(stats.typical_bid_size)}, "
                                  f"ask {size_text(stats.typical_ask_size)} units)",
                                  "no resting orders" if len(stats.resting) == 0 else "no touch sizes in this result"),
                       _times(stats)],
                      [_grouped_markouts(stats.markouts_by_tercile, "tercile", TERCILES, TERCILE_COLORS, money,
                                         "markouts of maker fills by queue tercile at activation",
                                         tercile_labels(stats),
                                         "no maker fills" if len(stats.resting) else "no resting orders"),
                       _grouped_markouts(stats.markouts_by_kind, "kind", FILL_KINDS, KIND_COLORS, money,
                                         "markouts by the kind of execution that filled us", kind_labels(stats),
                                         "no fills" if "kind" in fills else "no fill kinds in this result"),
                       _split(stats, money, has_fills=len(fills) > 0)],
                      [_fill_curve(stats), _value(stats, money), None]],
                     toolbar_location=None, merge_tools=False)  # each panel has its own toolbar
    queue.name = "queue"
    return session, markouts, queue


# ---- building blocks ------------------------------------------------------------------

def _thin(equity: pd.DataFrame, limit: int) -> pd.DataFrame:
    """The rows that change a drawn value (steps need no others), with the first and
    the last; if more than `limit` remain, per one of `limit` / 8 time bins those
    that show there (`step_samples`: the first, the last, each curve's least and
    greatest value, the edges of gaps), so that the page drawn whole looks as with
    every sample and a zoom keeps every extreme."""
    drawn = equity[["bid", "ask", "own_bid", "own_ask", "position", "pnl", "fees"]].to_numpy(np.float64)
    same = (drawn[1:] == drawn[:-1]) | (np.isnan(drawn[1:]) & np.isnan(drawn[:-1]))
    keep = np.flatnonzero(np.r_[True, ~same.all(axis=1)])
    if len(keep) > limit:
        times = equity["ts_ns"].to_numpy(np.int64)[keep].view("datetime64[ns]")
        keep = keep[step_samples(times, drawn[keep], 0, len(keep) - 1, max(limit // 8, 1))]
    keep = np.union1d(keep, [len(equity) - 1]) if len(equity) else keep
    return equity.iloc[keep].reset_index(drop=True)


def _padded(values: np.ndarray, least: float) -> tuple[float, float]:
    """A value axis around the finite `values`, at least `least` high."""
    finite = values[np.isfinite(values)]
    low, high = (float(finite.min()), float(finite.max())) if len(finite) else (0.0, 0.0)
    pad = max(high - low, least)
    return low - 0.1 * pad, high + 0.1 * pad


def _fit_on_zoom(plot: Any, source: ColumnDataSource, keys: tuple[str, ...], least: float, below: float,
                 above: float) -> None:
    """Fits the panel's value axis to the values of `keys` in view whenever its time
    axis changes (pan, zoom, reset), at least `least` high, with `below` and `above`
    of that as margins."""
    fit = CustomJS(args={"source": source, "x": plot.x_range, "y": plot.y_range, "keys": list(keys),
                         "least": float(least), "below": below, "above": above}, code=_FIT)
    plot.x_range.js_on_change("start", fit)
    plot.x_range.js_on_change("end", fit)


def _price_axis(plot: Any, tick: float | None) -> None:
    """Prices with the tick's decimals, gridlines on multiples of the tick that read
    well, at every zoom: Bokeh's adaptive ticker, whose steps are its least step
    (here the tick) times a mantissa times a power of its base (`tick_grid`)."""
    if tick is not None:
        base, mantissas = tick_grid(tick)
        plot.yaxis.ticker = AdaptiveTicker(base=base, mantissas=mantissas, min_interval=tick, num_minor_ticks=0,
                                           desired_num_ticks=6)
    decimals = tick_decimals(tick)
    plot.yaxis.formatter = NumeralTickFormatter(format="0,0" + ("." + "0" * decimals if decimals else ""))


def _figure(title: str, ylabel: str, width: int, height: int, *, x_range: Any = None,
            categories: list[str] | None = None) -> Any:
    """A panel over time, or over `categories` when given."""
    options: dict[str, Any] = {"title": title, "width": width, "height": height, "y_axis_label": ylabel}
    if categories is not None:
        options.update(x_range=FactorRange(*categories), tools="box_zoom,reset,save")
    else:
        options.update(x_axis_type="datetime", tools=_TOOLS, active_scroll="xwheel_zoom")
        if x_range is not None:
            options["x_range"] = x_range
    plot = figure(**options)
    plot.title.text_font_size = _title_size(width)
    if categories is None:
        plot.xaxis.formatter = DatetimeTickFormatter(
            days="%m-%d %H:%M", hours="%H:%M", hourmin="%H:%M", minutes="%H:%M", minsec="%H:%M:%S",
            seconds="%H:%M:%S", milliseconds="%H:%M:%S.%3N", microseconds="%H:%M:%S.%6N")
    return plot


def _title_size(width: int) -> str:
    """Titles as large as they fit: the queue panels' long ones a little smaller."""
    return "11pt" if width > _CELL else "9.5pt"


def _empty(title: str, width: int, height: int, text: str) -> Any:
    """A panel that says what it lacks, in place of one with nothing to draw."""
    plot = figure(title=title, width=width, height=height, tools="save", x_range=Range1d(-1, 1),
                  y_range=Range1d(-1, 1))
    plot.title.text_font_size = _title_size(width)
    plot.add_layout(Label(x=0, y=0, text=text, text_align="center", text_baseline="middle",
                          text_color="#636363", text_font_size="13pt"))
    plot.xaxis.visible = plot.yaxis.visible = False
    plot.xgrid.visible = plot.ygrid.visible = False
    return plot


def _time(value: np.datetime64) -> float:
    """A wall-clock time as Bokeh's axis counts it: ms since 1970 of the naive time."""
    return float(np.datetime64(value, "ns").astype(np.int64)) / 1e6


def _compact_legend(plot: Any, location: str) -> None:
    """A small see-through legend whose entries hide their lines when clicked."""
    legend = plot.legend[0]
    legend.location = location
    legend.click_policy = "hide"
    legend.label_text_font_size = "8pt"
    legend.background_fill_alpha = 0.6
    legend.spacing = 0
    legend.padding = 4
    legend.glyph_height = legend.glyph_width = 14


def _draw_book(plot: Any, book: ColumnDataSource) -> None:
    for name, color, width, alpha, label in (("own_bid", BUY, 4, 0.35, "our bid"),
                                             ("own_ask", SELL, 4, 0.35, "our ask"),
                                             ("bid", MARKET_BID, 1, 1.0, "market bid"),
                                             ("ask", MARKET_ASK, 1, 1.0, "market ask")):
        plot.step("time", name, source=book, mode="after", color=color, line_width=width, alpha=alpha,
                  legend_label=label)
    plot.legend.click_policy = "hide"
    plot.legend.orientation = "horizontal"
    plot.add_layout(plot.legend[0], "above")  # over the panel, not over the data


def _fill_source(fills: pd.DataFrame, fill_times: np.ndarray) -> ColumnDataSource:
    kinds = fills["kind"].astype(str).to_numpy() if "kind" in fills else np.full(len(fills), "")
    return ColumnDataSource({"time": fill_times, "price": fills["price"].to_numpy(np.float64),
                             "units": fills["size"].to_numpy(np.int64), "side": fills["side"].astype(str).to_numpy(),
                             "maker": fills["maker"].to_numpy(bool), "kind": kinds,
                             "order_id": fills["order_id"].to_numpy(np.int64), "fills": np.ones(len(fills), np.int64),
                             "size": np.full(len(fills), 9.0)})


def _binned_source(table: pd.DataFrame) -> ColumnDataSource:
    """Fills summed per time bin (`binned_fills`)."""
    units = table["units"].to_numpy(np.float64)
    return ColumnDataSource({"time": table["time"].to_numpy(), "price": table["price"].to_numpy(np.float64),
                             "units": table["units"].to_numpy(np.int64), "side": table["side"].to_numpy(),
                             "maker": table["maker"].to_numpy(bool), "kind": np.full(len(table), ""),
                             "order_id": np.full(len(table), -1), "fills": table["fills"].to_numpy(np.int64),
                             "size": 6 + 16 * np.sqrt(units / units.max())})


def _draw_fill_groups(plot: Any, source: ColumnDataSource, *, binned: bool) -> None:
    """One renderer per side and maker/taker over views of one source, with hover."""
    side = np.asarray(source.data["side"])
    maker = np.asarray(source.data["maker"], bool)
    renderers = []
    for code, marker, color, word in (("B", "triangle", BUY, "buy"), ("A", "inverted_triangle", SELL, "sell")):
        for passive, kind in ((True, "maker"), (False, "taker")):
            chosen = (side == code) & (maker == passive)
            if chosen.any():
                renderers.append(plot.scatter(
                    "time", "price", source=source, view=CDSView(filter=BooleanFilter(list(map(bool, chosen)))),
                    marker=marker, size="size", line_color=color, fill_color=color if passive else None,
                    fill_alpha=0.8, legend_label=f"{word} fill ({kind})"))
    if renderers:
        tips = [("time", "@time{%H:%M:%S.%3N}"), ("price", "@price{0,0.00[00]}"), ("units", "@units"),
                ("side", "@side"), ("maker", "@maker")]
        tips += [("fills", "@fills")] if binned else [("kind", "@kind"), ("order", "@order_id")]
        plot.add_tools(HoverTool(renderers=renderers, tooltips=tips, formatters={"@time": "datetime"}))


def _busiest_minute(book: ColumnDataSource, fills: pd.DataFrame, fill_times: np.ndarray, equity: pd.DataFrame,
                    times: np.ndarray, unit: str, zone: str, tick: float | None) -> Any:
    if len(fills) == 0:
        return _empty("the busiest minute", _WIDE, 300, "no fills")
    start, end = busiest_minute(fill_times)
    inside = (fill_times >= start) & (fill_times < end)
    plot = _figure(f"the busiest minute, {pd.Timestamp(start):%H:%M}: {int(inside.sum()):,} fills, "
                   f"{int(fills.loc[inside, 'size'].sum()):,} units, each fill drawn", f"price ({unit})",
                   _WIDE, 300, x_range=Range1d(_time(start), _time(end)))
    first = max(int(np.searchsorted(times, start, side="right")) - 1, 0)
    last = int(np.searchsorted(times, end, side="right"))
    limits = price_range(equity, fills[inside], first, last, headroom=0.2)
    if limits:
        plot.y_range = Range1d(*limits)
    _price_axis(plot, tick)
    _draw_book(plot, book)  # the same data as the price panel, stored once
    _fit_on_zoom(plot, book, ("bid", "ask", "own_bid", "own_ask"), 2 * (tick or 0.0), 0.05, 0.2)
    _draw_fill_groups(plot, _fill_source(fills[inside], fill_times[inside]), binned=False)
    plot.xaxis.axis_label = f"time ({zone})"
    return plot


def _markouts(result: Result, money: str) -> Any:
    table = result.markouts
    labels = [HORIZON_LABELS.get(h, h) for h in table["horizon"]]
    title = "markouts: mid later vs our fill price"
    if not (table["maker_units"].max() or table["taker_units"].max()):
        return _empty(title, _NARROW, 340, "no fills")
    plot = _figure(title, f"mean markout per unit ({money}, before fees)",
                   _NARROW, 340, categories=labels)
    for kind, color in (("maker", "#2b83ba"), ("taker", "#d7191c")):
        units = int(table[f"{kind}_units"].max())
        if units:
            source = ColumnDataSource({"horizon": labels, "markout": table[kind].to_numpy(np.float64)})
            plot.line("horizon", "markout", source=source, color=color, line_width=2,
                      legend_label=f"{kind} fills ({units:,} units)")
            plot.scatter("horizon", "markout", source=source, color=color, size=8)
    plot.xaxis.axis_label = "time after the fill"
    _compact_legend(plot, "bottom_right")
    return plot


def _fill_prob(table: pd.DataFrame, title: str, xlabel: str, missing: str) -> Any:
    if len(table) == 0:
        return _empty(title, _CELL, 340, missing)
    categories = table["bin"].tolist()
    plot = _figure(title, "fill probability (filled / rested)", _CELL, 340, categories=categories)
    probability = table["fill_prob"].to_numpy(np.float64)
    low = table["fill_prob_lo"].to_numpy(np.float64) if "fill_prob_lo" in table else probability
    high = table["fill_prob_hi"].to_numpy(np.float64) if "fill_prob_hi" in table else probability
    few = table["orders"].to_numpy() < FEW_ORDERS
    source = ColumnDataSource({"bin": categories, "fill_prob": probability, "low": low, "high": high,
                               "label": [f"{f:,}/{o:,}" for f, o in zip(table["filled"], table["orders"])],
                               "orders": table["orders"].to_numpy(np.int64),
                               "filled": table["filled"].to_numpy(np.int64),
                               # A bin of few orders faint and hatched: its interval is wide.
                               "alpha": np.where(few, 0.35, 1.0), "hatch": np.where(few, "/", " ").tolist()})
    plot.vbar(x="bin", top="fill_prob", width=0.7, source=source, color="#2b83ba", fill_alpha="alpha",
              hatch_pattern="hatch", hatch_color="#2b83ba", line_alpha="alpha")
    plot.add_layout(Whisker(base="bin", lower="low", upper="high", source=source, line_color="#252525",
                            upper_head=TeeHead(size=6), lower_head=TeeHead(size=6)))
    plot.text(x="bin", y="high", text="label", source=source, text_align="center", text_baseline="bottom",
              text_font_size="8pt", y_offset=-2)
    top = min(1.0, float(np.nanmax(np.r_[probability, high]))) * 1.3 or 1.0
    plot.y_range = Range1d(0, top)
    plot.yaxis.bounds = (0, 1)  # no 120% above a full bar
    plot.yaxis.formatter = NumeralTickFormatter(format="0%" if top >= 0.1 else "0.0%")
    plot.xaxis.axis_label = xlabel
    plot.xaxis.major_label_orientation = 0.6 if sum(map(len, categories)) > 32 else 0
    plot.add_tools(HoverTool(tooltips=[("bin", "@bin"), ("fill probability", "@fill_prob{0.0%}"),
                                       ("95% interval", "@low{0.0%} to @high{0.0%}"),
                                       ("filled / rested", "@filled / @orders")]))
    return plot


def _fill_curve(stats: QueueStats) -> Any:
    title = "fill curve by size ahead (Kaplan-Meier)"
    points, curve = stats.fill_curve_points, stats.fill_curve
    if len(points) == 0:
        return _empty(title, _CELL, 340, "no passive fills" if len(stats.resting) else "no resting orders")
    plot = figure(title=title, width=_CELL, height=340, x_axis_type="log", tools="box_zoom,reset,save",
                  y_axis_label="probability of a fill by then",
                  x_axis_label="s after resting (our cancels and the end censor)")
    plot.title.text_font_size = _title_size(_CELL)
    colors = ("#1a9641", "#a6d96a", "#fdae61", "#f46d43", "#d7191c", "#762a83", "#2166ac", "#8c510a", "#01665e",
              "#c51b7d")
    bins = [b for b in curve["bin"] if b != "all"] + ["all"]
    for k, label in enumerate(bins):
        chosen = points[points["bin"] == label]
        if len(chosen) == 0:
            continue
        row = curve[curve["bin"] == label].iloc[0]
        times = np.maximum(np.r_[chosen["time_s"].iloc[0], chosen["time_s"].to_numpy()], 5e-5)
        filled = np.r_[0.0, chosen["filled"].to_numpy()]
        few = row["orders"] < FEW_ORDERS
        plot.step(times, filled, mode="after", line_width=3 if label == "all" else 1.5,
                  color="black" if label == "all" else colors[k % len(colors)],
                  line_dash="dotted" if few else "solid", line_alpha=0.5 if few else 1.0,
                  legend_label=f"{label}: {int(row['orders']):,}, median {seconds_text(row['median_time_to_fill_s'])}")
    plot.y_range = Range1d(0, 1.0)
    plot.yaxis.formatter = NumeralTickFormatter(format="0%")
    _compact_legend(plot, "top_left")
    return plot


def _value(stats: QueueStats, money: str) -> Any:
    title = "value per resting order after 1 s, by size ahead"
    table = stats.value_by_ahead
    table = table[(table["bin"] != "all") & (table["horizon"] == "1s")]
    if len(table) == 0:
        return _empty(title, _CELL, 340, "no resting orders")
    categories = table["bin"].tolist()
    plot = _figure(title, f"{money} per order: fills x markout - fees", _CELL, 340, categories=categories)
    few = table["orders"].to_numpy() < FEW_ORDERS
    source = ColumnDataSource({"bin": categories, "value": table["value"].to_numpy(np.float64),
                               "low": table["value_lo"].to_numpy(np.float64),
                               "high": table["value_hi"].to_numpy(np.float64),
                               "orders": table["orders"].to_numpy(np.int64), "alpha": np.where(few, 0.35, 1.0)})
    plot.vbar(x="bin", top="value", width=0.7, source=source, color="#2c7fb8", fill_alpha="alpha",
              line_alpha="alpha")
    plot.add_layout(Whisker(base="bin", lower="low", upper="high", source=source, line_color="#252525",
                            upper_head=TeeHead(size=6), lower_head=TeeHead(size=6)))
    # The intervals are annotations, which the automatic range leaves out.
    ends = np.r_[source.data["low"], source.data["high"], 0.0]
    ends = ends[np.isfinite(ends)]
    margin = 0.08 * (float(ends.max() - ends.min()) or 1.0)
    plot.y_range = Range1d(float(ends.min()) - margin, float(ends.max()) + margin)
    plot.xaxis.axis_label = "size queued ahead when the order started resting (units)"
    plot.xaxis.major_label_orientation = 0.6 if sum(map(len, categories)) > 32 else 0
    plot.add_tools(HoverTool(tooltips=[("bin", "@bin"), ("value", "@value{0.00}"),
                                       ("95% interval", "@low{0.00} to @high{0.00}"), ("orders", "@orders")]))
    return plot


def _times(stats: QueueStats) -> Any:
    hist = stats.time_histogram
    title = "time from resting to first fill and to our cancel"
    if hist[["time_to_first_fill", "time_to_cancel"]].to_numpy().sum() == 0:
        return _empty(title, _CELL, 340,
                      "no fills or cancels of resting orders" if len(stats.resting) else "no resting orders")
    plot = _figure(title, "share of those orders", _CELL, 340, categories=hist["bin"].tolist())
    quantiles = stats.time_quantiles.set_index("quantile")
    highest = 0.0
    for offset, name, color, word in ((-0.2, "time_to_first_fill", "#2b83ba", "filled"),
                                      (0.2, "time_to_cancel", "#969696", "cancelled")):
        counts = hist[name].to_numpy(np.float64)
        total = counts.sum()
        shares = counts / total if total else counts
        highest = max(highest, float(shares.max()))
        source = ColumnDataSource({"bin": hist["bin"].tolist(), "share": shares, "orders": counts.astype(np.int64)})
        median = quantiles.loc[0.5, f"{name}_s"]
        plot.vbar(x=dodge("bin", offset, range=plot.x_range), top="share", width=0.38, source=source, color=color,
                  legend_label=f"{word}: {int(total):,} orders, median {seconds_text(median)}")
    plot.yaxis.formatter = NumeralTickFormatter(format="0%")
    plot.y_range = Range1d(0, highest * 1.3)  # room for the legend
    plot.yaxis.bounds = (0, 1)
    plot.xaxis.axis_label = "time after the order started resting"
    plot.xaxis.major_label_orientation = 0.6
    _compact_legend(plot, "top_right")
    plot.add_tools(HoverTool(tooltips=[("time", "@bin"), ("orders", "@orders"), ("share", "@share{0%}")]))
    return plot


def _grouped_markouts(table: pd.DataFrame, column: str, groups: tuple[str, ...], colors: dict[str, str],
                      money: str, title: str, labels: dict[str, str], empty: str) -> Any:
    if not len(table) or not table["units"].max():
        return _empty(title, _CELL, 340, empty)
    horizons = [HORIZON_LABELS.get(h, h) for h in dict.fromkeys(table["horizon"])]
    plot = _figure(title, f"mean markout per unit ({money}, before fees)", _CELL, 340, categories=horizons)
    for group in groups:
        chosen = table[table[column] == group]
        units = int(chosen["units"].max()) if len(chosen) else 0
        if units:
            source = ColumnDataSource({"horizon": horizons, "markout": chosen["markout"].to_numpy(np.float64),
                                       "units": chosen["units"].to_numpy(np.int64)})
            plot.line("horizon", "markout", source=source, color=colors[group], line_width=2,
                      legend_label=f"{labels.get(group, group)} ({units:,} units)")
            plot.scatter("horizon", "markout", source=source, color=colors[group], size=7)
    plot.xaxis.axis_label = "time after the fill"
    _compact_legend(plot, "top_left")
    return plot


def _split(stats: QueueStats, money: str, *, has_fills: bool) -> Any:
    title = "PnL: spread capture + inventory - fees"
    values = stats.pnl_split["currency"].to_numpy(np.float64)[::-1]
    if not has_fills:
        return _empty(title, _CELL, 340, "no fills")
    if np.isnan(values).any():
        return _empty(title, _CELL, 340, "no mids at the fills in this result")
    names = ["PnL", "fees", "inventory", "spread capture"]
    span = float(np.abs(values).max()) or 1.0
    plot = figure(title=title, width=_CELL, height=340, tools="save", y_range=FactorRange(*names),
                  x_range=Range1d(-span * 1.4, span * 1.4), x_axis_label=money)
    plot.title.text_font_size = _title_size(_CELL)
    source = ColumnDataSource({"name": names, "value": values,
                               "label": [f"{v + 0.0:,.2f}" for v in np.round(values, 2)],
                               "color": ["#2b83ba"] + ["#1a9641" if v >= 0 else "#d7191c" for v in values[1:]]})
    # A long bar holds its label (white, at its end inside); a short one has it beyond.
    inside = np.abs(values) > 0.4 * span
    outward = np.where(values >= 0, 1, -1)
    source.data.update(align=np.where((outward > 0) == inside, "right", "left").tolist(),
                       offset=(np.where(inside, -4, 4) * outward).tolist(),
                       ink=np.where(inside, "white", "black").tolist())
    plot.hbar(y="name", right="value", height=0.6, color="color", source=source)
    plot.text(x="value", y="name", text="label", x_offset="offset", text_align="align", text_baseline="middle",
              text_color="ink", text_font_size="9pt", text_font_style="bold", source=source)
    return plot


def _settings(result: Result) -> str:
    """What the run was set to (`settings_rows`), as escaped HTML."""
    return "".join(f"<div><span>{html.escape(name)}</span> <b>{html.escape(value)}</b></div>"
                   for name, value in settings_rows(result))


def _summary_table(result: Result) -> str:
    """The summary and the queue figures as an HTML table, each name's meaning as its tooltip."""
    figures = dict(result.summary)
    if not any(name in figures for name in QUEUE_SUMMARY_FIELDS):
        figures.update(queue_summary(result.fills, result.orders, result.equity, result.settings["multiplier"]))
    meanings = {**SUMMARY_FIELDS, **QUEUE_SUMMARY_FIELDS}
    rows = []
    for name, value in figures.items():
        if isinstance(value, float):
            shown = "n/a" if math.isnan(value) else f"{value:,.6g}" if abs(value) < 1e6 else f"{value:,.0f}"
        else:
            shown = f"{value:,}" if isinstance(value, int) and not name.endswith("_ns") else str(value)
        rows.append(f"<tr title='{html.escape(meanings.get(name, ''), quote=True)}'><td>{html.escape(name)}</td>"
                    f"<td>{html.escape(shown)}</td></tr>")
    return (f"<table><tr><th align='left'>summary</th><th align='right'>value</th></tr>{''.join(rows)}</table>"
            "<p>Hover over a name for its meaning and unit.</p>")
