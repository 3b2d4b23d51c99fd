"""The report picture of a backtest, drawn with matplotlib's object interface
(no pyplot state), so it works headless and in threads of its own.

The equity table holds samples taken when something changed, so every curve of
it is drawn as steps. Over a whole session fills are too many for one marker
each: they are then summed per time bin (one marker per bin, side and
maker/taker, at the bin's volume-weighted price, its area by the units), and the
busiest minute is drawn again below with every fill."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd
from matplotlib import dates as mdates
from matplotlib.figure import Figure
from matplotlib.ticker import MaxNLocator

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from mbosim.report import Result

BUY, SELL = "#1a9641", "#d7191c"  # our bid and buy fills, our ask and sell fills
MARKET_BID, MARKET_ASK = "#2166ac", "#e08214"
HORIZON_LABELS = {"100ms": "100 ms", "1s": "1 s", "10s": "10 s", "60s": "60 s"}
# Up to this many fills get a marker each; more are summed per time bin.
MAX_FILL_MARKERS = 200
BIN_SECONDS = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400)
_MAX_BINS = 200


def currency(metadata: dict[str, Any]) -> str:
    """The currency of money figures: USD for LOBSTER (NASDAQ), the metadata's
    ``currency`` when it names one, else the word "currency"."""
    return "USD" if metadata.get("source") == "lobster" else metadata.get("currency") or "currency"


def price_unit(metadata: dict[str, Any]) -> str:
    """The unit of prices: USD for LOBSTER, the metadata's ``currency``, else "quote units"."""
    return "USD" if metadata.get("source") == "lobster" else metadata.get("currency") or "quote units"


def title_of(result: Result) -> str:
    meta = result.metadata
    params = ", ".join(f"{k}={v}" for k, v in result.params.items())
    return (f"{result.strategy} ({params}) on {meta.get('instrument')} {meta.get('date') or ''} "
            f"[{meta.get('source')}]")


def local_times(times: pd.Series, zone: str) -> np.ndarray:
    """Wall-clock times in `zone`, as naive datetime64 for the axis."""
    return pd.DatetimeIndex(times).tz_convert(zone).tz_localize(None).to_numpy()


def _number(value: Any, digits: int = 2) -> str:
    if isinstance(value, float):
        return "n/a" if math.isnan(value) else f"{value:,.{digits}f}"
    return f"{value:,}"


def draw(result: Result) -> Figure:
    meta, equity, fills = result.metadata, result.equity, result.fills
    zone = meta.get("time_zone") or "UTC"
    figure = Figure(figsize=(15, 10), layout="constrained")
    # Each column a grid of its own, so one column's labels leave no gaps in the other.
    columns = figure.add_gridspec(1, 2, width_ratios=[3, 1.1])
    left = columns[0].subgridspec(4, 1, height_ratios=[2.1, 0.8, 0.9, 1.7])
    right = columns[1].subgridspec(2, 1, height_ratios=[1.4, 1])
    price = figure.add_subplot(left[0])
    position = figure.add_subplot(left[1], sharex=price)
    pnl = figure.add_subplot(left[2], sharex=price)
    zoom = figure.add_subplot(left[3])
    markout = figure.add_subplot(right[0])
    notes = figure.add_subplot(right[1])
    figure.suptitle(title_of(result), fontsize=13)

    times = local_times(equity["time"], zone)
    fill_times = local_times(fills["time"], zone)
    unit = price_unit(meta)
    _draw_book(price, times, equity)
    start, end, begin = active_span(equity, fills)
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

    position.step(times, equity["position"], where="post", color="#2b83ba", lw=1.0)
    position.axhline(0, color="black", lw=0.5)
    position.set_ylabel("position (units)")
    position.yaxis.set_major_locator(MaxNLocator(nbins=4, integer=True))

    money = currency(meta)
    pnl.step(times, equity["pnl"] + equity["fees"], where="post", color="#fdae61", lw=1.0, label="before fees")
    pnl.step(times, equity["pnl"], where="post", color="#2b83ba", lw=1.0, label="after fees")
    pnl.axhline(0, color="black", lw=0.5)
    pnl.set_ylabel(f"PnL ({money})")
    pnl.legend(loc="best", fontsize=8)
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

    _draw_busiest_minute(zoom, times, equity, fills, fill_times, unit, zone)
    _draw_markouts(markout, result, money)
    _draw_notes(notes, result, money)
    return figure


def _time_axis(axes: Axes, zone: str) -> None:
    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]
    axes.set_xlabel(f"time ({zone})")


def _draw_book(axes: Axes, times: np.ndarray, equity: pd.DataFrame) -> list[Any]:
    # Ours wide and pale beneath, the market's thin on top: a market maker quotes at
    # the touch, and both stay visible.
    lines = []
    for column, color, width, alpha, label in (("own_bid", BUY, 3.0, 0.35, "our bid"),
                                               ("own_ask", SELL, 3.0, 0.35, "our ask"),
                                               ("bid", MARKET_BID, 0.8, 1.0, "market bid"),
                                               ("ask", MARKET_ASK, 0.8, 1.0, "market ask")):
        lines += axes.step(times, equity[column], where="post", color=color, lw=width, alpha=alpha, label=label)
    return lines


def price_range(equity: pd.DataFrame, fills: pd.DataFrame, start: int, end: int,
                headroom: float) -> tuple[float, float] | None:
    """Price limits from the prices shown between samples `start` and `end` (the
    data outside, like a pre-open, would stretch them), with `headroom` above for a
    legend; None when there are none."""
    shown = equity.iloc[start:end + 1]
    prices = [shown[["bid", "ask", "own_bid", "own_ask"]].to_numpy(np.float64).ravel()]
    if len(fills) and len(shown):
        inside = (fills["ts_ns"] >= shown["ts_ns"].iloc[0]).to_numpy()
        prices.append(fills.loc[inside, "price"].to_numpy(np.float64))
    values = np.concatenate(prices)
    values = values[np.isfinite(values)]
    if not len(values):
        return None
    low, high = float(values.min()), float(values.max())
    span = max(high - low, abs(high) * 1e-4, 1e-9)
    return low - 0.05 * span, high + headroom * span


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


def bin_seconds(times: np.ndarray) -> int:
    """The shortest round bin that cuts the shown span into at most `_MAX_BINS`."""
    span = float((times[-1] - times[0]) / np.timedelta64(1, "s")) if len(times) else 0.0
    return next((width for width in BIN_SECONDS if span / width <= _MAX_BINS), BIN_SECONDS[-1])


def duration(seconds: int) -> str:
    if seconds % 3600 == 0:
        return f"{seconds // 3600} h"
    return f"{seconds // 60} min" if seconds % 60 == 0 else f"{seconds} s"


def binned_fills(fills: pd.DataFrame, fill_times: np.ndarray, seconds: int) -> pd.DataFrame:
    """Fills summed per time bin, side and maker/taker: ``time`` (the bin's middle),
    ``side``, ``maker``, ``price`` (volume-weighted), ``units`` and ``fills``."""
    frame = pd.DataFrame({"bin": pd.DatetimeIndex(fill_times).floor(f"{seconds}s"),
                          "side": fills["side"].astype(str).to_numpy(), "maker": fills["maker"].to_numpy(bool),
                          "value": (fills["price"] * fills["size"]).to_numpy(np.float64),
                          "units": fills["size"].to_numpy(np.int64)})
    grouped = frame.groupby(["bin", "side", "maker"], sort=True)
    table = grouped.agg(value=("value", "sum"), units=("units", "sum"), fills=("units", "size")).reset_index()
    return pd.DataFrame({"time": table["bin"] + pd.Timedelta(seconds=seconds / 2), "side": table["side"],
                         "maker": table["maker"], "price": table["value"] / table["units"],
                         "units": table["units"].astype(np.int64), "fills": table["fills"].astype(np.int64)})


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


def busiest_minute(fill_times: np.ndarray) -> tuple[np.datetime64, np.datetime64]:
    """The wall-clock minute with the most fills (the first of equals): start, end."""
    minutes = pd.Series(pd.DatetimeIndex(fill_times).floor("1min"))
    start = minutes.value_counts(sort=False).idxmax().to_datetime64()
    return start, start + np.timedelta64(1, "m")


def _draw_busiest_minute(axes: Axes, times: np.ndarray, equity: pd.DataFrame, fills: pd.DataFrame,
                         fill_times: np.ndarray, unit: str, zone: str) -> None:
    axes.set_ylabel(f"price ({unit})")
    if len(fills) == 0:
        axes.set_title("the busiest minute", fontsize=10, loc="left")
        axes.text(0.5, 0.5, "no fills", ha="center", va="center", transform=axes.transAxes, fontsize=12)
        return
    start, end = busiest_minute(fill_times)
    first = max(int(np.searchsorted(times, start, side="right")) - 1, 0)
    last = int(np.searchsorted(times, end, side="right")) + 1
    shown = equity.iloc[first:last]
    lines = _draw_book(axes, times[first:last], shown)
    inside = (fill_times >= start) & (fill_times < end)
    _draw_fills(axes, fills[inside].reset_index(drop=True), fill_times[inside])
    axes.set_xlim(start, end)
    _price_limits(axes, equity, fills[inside], first, last - 1, headroom=0.25)
    units = int(fills.loc[inside, "size"].sum())
    axes.set_title(f"the busiest minute, {pd.Timestamp(start):%H:%M}: {int(inside.sum()):,} fills, "
                   f"{units:,} units, each fill drawn", fontsize=10, loc="left")
    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    axes.xaxis.set_major_locator(locator)
    axes.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M:%S"))  # type: ignore[no-untyped-call]
    axes.set_xlabel(f"time ({zone})")
    axes.grid(True, alpha=0.3)
    axes.legend(handles=lines, loc="upper left", fontsize=8, ncols=4)


def first_fill_sample(equity: pd.DataFrame, fills: pd.DataFrame, start: int) -> int:
    """The first sample at or after our first fill (`start` without fills): prices
    before it, like a crossed pre-open, stay out of the price axis' limits."""
    if not len(fills):
        return start
    times = equity["ts_ns"].to_numpy(np.int64)
    return min(max(int(np.searchsorted(times, int(fills["ts_ns"].iloc[0]), side="left")), start), len(times) - 1)


def active_span(equity: pd.DataFrame, fills: pd.DataFrame) -> tuple[int, int, int]:
    """What to show: from shortly before our first fill, or without fills before
    the market's touch or our position first changes (a starting snapshot or a
    pre-open can stand still for hours), to the end. Returns the sample in force at
    the start, the last sample, and the start in the events' clock (ns)."""
    last = len(equity) - 1
    times = equity["ts_ns"].to_numpy(np.int64)
    if len(fills):
        begin = int(fills["ts_ns"].iloc[0])
    else:
        state = equity[["bid", "ask", "position"]].to_numpy(np.float64)
        same = np.all((state == state[0]) | (np.isnan(state) & np.isnan(state[0])), axis=1)
        changed = np.flatnonzero(~same)
        if not len(changed):
            return 0, last, int(times[0])
        begin = int(times[changed[0]])
    begin = max(begin - (int(times[last]) - begin) // 50, int(times[0]))  # a margin of 2% of the shown time
    return max(int(np.searchsorted(times, begin, side="right")) - 1, 0), last, begin


def span_start(times: np.ndarray, equity: pd.DataFrame, start: int, begin: int) -> np.datetime64:
    """`begin` (the events' clock) as a wall-clock time of the axis, from the sample `start` in force then."""
    return times[start] + np.timedelta64(begin - int(equity["ts_ns"].iloc[start]), "ns")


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
        axes.text(0.5, 0.5, "no fills", ha="center", va="center", transform=axes.transAxes)
    axes.axhline(0, color="black", lw=0.5)
    axes.set_xticks(x, [HORIZON_LABELS.get(h, h) for h in table["horizon"]])
    axes.set_xlabel("time after the fill")
    axes.set_ylabel(f"mean markout per unit ({money}, before fees)")
    axes.set_title("markouts: mid later vs our fill price", fontsize=10, loc="left")
    axes.grid(True, alpha=0.3)


def _draw_notes(axes: Axes, result: Result, money: str) -> None:
    s = result.summary
    latency, fees = result.settings["latency"], result.settings["fees"]
    entry = f"{latency['entry_ns']:,} ns" if latency["entry_samples_ns"] is None else "sampled"
    rows = [
        ("PnL", _number(s["pnl"])),
        ("fees", _number(s["fees"])),
        ("max drawdown", _number(s["max_drawdown"])),
        ("Sharpe/minute", _number(s["sharpe_per_minute"], 3)),
        ("fills", f"{_number(s['fills'])} ({_number(s['volume'])} units)"),
        ("maker share", _number(s["maker_share"], 3)),
        ("position", f"{s['min_position']} .. {s['max_position']} units"),
    ]
    # Queue figures, in summaries that have them.
    for key, label, digits in (("spread_capture", "spread capture", 2), ("inventory_pnl", "inventory PnL", 2),
                               ("fill_prob_front", "fill prob front", 3), ("fill_prob_back", "fill prob back", 3)):
        if key in s:
            rows.append((label, _number(s[key], digits)))
    response = latency.get("response_ns")
    rows += [
        ("entry latency", entry),
        ("feed delay", f"{latency['feed_ns']:,} ns"),
        *([("response", f"{response:,} ns")] if response is not None else []),
        *([("clock", result.settings["clock"])] if "clock" in result.settings else []),
        ("fees/unit", f"maker {fees['maker_per_unit']:g}, taker {fees['taker_per_unit']:g}"),
        ("fees bps", f"maker {fees['maker_bps']:g}, taker {fees['taker_bps']:g}"),
        ("multiplier", f"{result.settings['multiplier']:g}"),
    ]
    width = max(len(label) for label, _ in rows) + 2
    lines = [f"amounts in {money}"] + [f"{label:<{width}}{value}" for label, value in rows]
    axes.axis("off")
    axes.text(0.0, 1.0, "\n".join(lines), va="top", ha="left", family="monospace", fontsize=9,
              transform=axes.transAxes)
