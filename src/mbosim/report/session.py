"""What the session's panels show, worked out once for report.png and report.html
alike: the span worth showing, the price range, fills summed per time bin and the
busiest minute."""

from __future__ import annotations

import numpy as np
import pandas as pd

__all__ = ["BIN_SECONDS", "active_span", "bin_seconds", "binned_fills", "busiest_minute", "first_fill_sample",
           "local_times", "price_range", "span_start", "step_samples"]

# Round bins for fills summed over time, and how many a span may be cut into.
BIN_SECONDS = (1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400)
_MAX_BINS = 200


def local_times(times: pd.Series, zone: str) -> np.ndarray:
    """Wall-clock times in `zone`, as naive datetime64 for the axis."""
    return pd.DatetimeIndex(times).tz_convert(zone).tz_localize(None).to_numpy()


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


def bin_seconds(times: np.ndarray) -> int:
    """The shortest round bin that cuts the shown span into at most `_MAX_BINS`."""
    span = float((times[-1] - times[0]) / np.timedelta64(1, "s")) if len(times) else 0.0
    return next((width for width in BIN_SECONDS if span / width <= _MAX_BINS), BIN_SECONDS[-1])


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


def busiest_minute(fill_times: np.ndarray) -> tuple[np.datetime64, np.datetime64]:
    """The wall-clock minute with the most fills (the first of equals): start, end."""
    minutes = pd.Series(pd.DatetimeIndex(fill_times).floor("1min"))
    start = minutes.value_counts(sort=False).idxmax().to_datetime64()
    return start, start + np.timedelta64(1, "m")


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


def step_samples(times: np.ndarray, values: np.ndarray, start: int, end: int, columns: int) -> np.ndarray:
    """The samples of step curves worth drawing over ``columns`` columns (pixels)
    between the samples ``start`` and ``end`` (the one in force at the left edge,
    the last shown): per column the first and the last sample, and for each curve
    (a column of ``values``) the one with its least and its greatest value, and
    every sample where a curve starts or stops being NaN (a gap). Drawn as steps,
    these look the same as all of them: a column shows the same vertical extent,
    and the value at each column's edges is the same. Returns sample indices, in
    order; all of ``start..end`` when they are no more than four per column."""
    count = end - start + 1
    if count <= 4 * columns or count < 3:
        return np.arange(start, end + 1)
    shown = np.asarray(times[start:end + 1]).astype("datetime64[ns]").view(np.int64)
    first, last = int(shown[0]), int(shown[-1])
    column = ((shown - first) * (columns / max(last - first, 1))).astype(np.int64).clip(0, columns - 1)
    edges = np.flatnonzero(np.diff(column)) + 1  # the first sample of each column after the first
    keep = [np.array([0, count - 1]), edges, edges - 1]
    data = np.asarray(values[start:end + 1], np.float64).reshape(count, -1)
    missing = np.isnan(data)
    bounds = np.r_[0, edges, count]
    for curve in range(data.shape[1]):
        series = data[:, curve]
        low = np.where(missing[:, curve], np.inf, series)
        high = np.where(missing[:, curve], -np.inf, series)
        keep.append(bounds[:-1] + _segment_arg(low, bounds, np.minimum))
        keep.append(bounds[:-1] + _segment_arg(high, bounds, np.maximum))
        keep.append(np.flatnonzero(np.diff(missing[:, curve])) + 1)
    return start + np.unique(np.concatenate(keep))


def _segment_arg(series: np.ndarray, bounds: np.ndarray, pick: np.ufunc) -> np.ndarray:
    """Per segment ``bounds[i]:bounds[i+1]`` of `series`, the offset in it of the
    first value equal to the segment's `pick` (np.minimum or np.maximum)."""
    best = pick.reduceat(series, bounds[:-1])
    segment = np.repeat(np.arange(len(bounds) - 1), np.diff(bounds))
    hit = np.flatnonzero(series == best[segment])
    # The first hit in each segment (every segment has one: its own extreme).
    first_hit = hit[np.r_[True, segment[hit][1:] != segment[hit][:-1]]]
    return first_hit - bounds[:-1]
