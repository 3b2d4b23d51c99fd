"""The report picture of a backtest, drawn with matplotlib's object interface
(no pyplot state), so it works headless and in threads of its own."""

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

_BUY, _SELL, _MARKET = "#1a9641", "#d7191c", "#9e9e9e"
_HORIZON_LABELS = {"100ms": "100 ms", "1s": "1 s", "10s": "10 s", "60s": "60 s"}


def _local(times: pd.Series, zone: str) -> np.ndarray:
    """Wall-clock times in `zone`, as naive datetime64 for the axis."""
    return pd.DatetimeIndex(times).tz_convert(zone).tz_localize(None).to_numpy()


def _number(value: Any, digits: int = 2) -> str:
    if isinstance(value, float):
        return "n/a" if math.isnan(value) else f"{value:,.{digits}f}"
    return f"{value:,}"


def draw(result: Result) -> Figure:
    meta, summary, equity, fills = result.metadata, result.summary, result.equity, result.fills
    zone = meta.get("time_zone") or "UTC"
    figure = Figure(figsize=(15, 10), layout="constrained")
    grid = figure.add_gridspec(3, 2, width_ratios=[3, 1.1], height_ratios=[2.2, 1, 1])
    price = figure.add_subplot(grid[0, 0])
    position = figure.add_subplot(grid[1, 0], sharex=price)
    pnl = figure.add_subplot(grid[2, 0], sharex=price)
    markout = figure.add_subplot(grid[0:2, 1])
    notes = figure.add_subplot(grid[2, 1])

    params = ", ".join(f"{k}={v}" for k, v in result.params.items())
    figure.suptitle(f"{result.strategy} ({params}) on {meta.get('instrument')} {meta.get('date') or ''} "
                    f"[{meta.get('source')}]", fontsize=13)

    times = _local(equity["time"], zone)
    price.step(times, equity["own_bid"], where="post", color=_BUY, lw=1.2, alpha=0.7, label="our bid")
    price.step(times, equity["own_ask"], where="post", color=_SELL, lw=1.2, alpha=0.7, label="our ask")
    price.step(times, equity["bid"], where="post", color=_MARKET, lw=0.6, label="market bid / ask")
    price.step(times, equity["ask"], where="post", color=_MARKET, lw=0.6)
    fill_times = _local(fills["time"], zone)
    for side, marker, color, word in (("B", "^", _BUY, "buy"), ("A", "v", _SELL, "sell")):
        for maker, face, kind in ((True, color, "maker"), (False, "none", "taker")):
            chosen = ((fills["side"] == side) & (fills["maker"] == maker)).to_numpy()
            if chosen.any():
                price.scatter(fill_times[chosen], fills["price"].to_numpy()[chosen], marker=marker, s=28,
                              facecolors=face, edgecolors=color, linewidths=1.0, zorder=3,
                              label=f"{word} fill ({kind})")
    price.set_ylabel(f"price (tick {meta.get('tick_size'):g})")
    price.legend(loc="upper left", fontsize=8, ncols=2)
    price.set_title("market touch (sampled), our best quotes and our fills", fontsize=10, loc="left")

    position.step(times, equity["position"], where="post", color="#2b83ba", lw=1.0)
    position.axhline(0, color="black", lw=0.5)
    position.set_ylabel("position (units)")
    position.yaxis.set_major_locator(MaxNLocator(integer=True))

    pnl.plot(times, equity["pnl"] + equity["fees"], color="#fdae61", lw=1.0, label="before fees")
    pnl.plot(times, equity["pnl"], color="#2b83ba", lw=1.0, label="after fees")
    pnl.axhline(0, color="black", lw=0.5)
    pnl.set_ylabel("PnL (currency)")
    pnl.legend(loc="upper left", fontsize=8)
    locator = mdates.AutoDateLocator()  # type: ignore[no-untyped-call]
    pnl.xaxis.set_major_locator(locator)
    pnl.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))  # type: ignore[no-untyped-call]
    pnl.set_xlabel(f"time ({zone})")
    start, end = _active_span(equity)
    if start < end:
        pnl.set_xlim(times[start], times[end])
    for axes in (price, position):
        axes.tick_params(labelbottom=False)
    for axes in (price, position, pnl):
        axes.grid(True, alpha=0.3)

    _draw_markouts(markout, result)
    _draw_notes(notes, result)
    return figure


def _active_span(equity: pd.DataFrame) -> tuple[int, int]:
    """Sample indices to show: from shortly before the market's touch or our position
    first changes (a starting snapshot can stand still for hours) to the end."""
    state = equity[["bid", "ask", "position"]].to_numpy(np.float64)
    same = np.all((state == state[0]) | (np.isnan(state) & np.isnan(state[0])), axis=1)
    changed = np.flatnonzero(~same)
    last = len(equity) - 1
    if not len(changed):
        return 0, last
    first = int(changed[0])
    return max(0, first - max(1, (last - first) // 50)), last


def _draw_markouts(axes: Axes, result: Result) -> None:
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
    axes.set_xticks(x, [_HORIZON_LABELS.get(h, h) for h in table["horizon"]])
    axes.set_xlabel("time after the fill")
    axes.set_ylabel("mean markout per unit (currency, before fees)")
    axes.set_title("markouts: mid later vs our fill price", fontsize=10, loc="left")
    axes.grid(True, alpha=0.3)


def _draw_notes(axes: Axes, result: Result) -> None:
    s = result.summary
    latency, fees = result.settings["latency"], result.settings["fees"]
    lines = [
        f"PnL            {_number(s['pnl'])}",
        f"fees           {_number(s['fees'])}",
        f"max drawdown   {_number(s['max_drawdown'])}",
        f"Sharpe/minute  {_number(s['sharpe_per_minute'], 3)}",
        f"fills          {_number(s['fills'])} ({_number(s['volume'])} units)",
        f"maker share    {_number(s['maker_share'], 3)}",
        f"position       {s['min_position']} .. {s['max_position']}",
        f"latency        entry {latency['entry_ns'] if latency['entry_samples_ns'] is None else 'sampled'}"
        f" ns, feed {latency['feed_ns']} ns",
        f"fees/unit      maker {fees['maker_per_unit']:g}, taker {fees['taker_per_unit']:g}",
        f"fees bps       maker {fees['maker_bps']:g}, taker {fees['taker_bps']:g}",
        f"multiplier     {result.settings['multiplier']:g}",
    ]
    axes.axis("off")
    axes.text(0.0, 1.0, "\n".join(lines), va="top", ha="left", family="monospace", fontsize=9,
              transform=axes.transAxes)
