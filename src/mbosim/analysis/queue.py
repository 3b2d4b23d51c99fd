"""Queue analytics of a backtest: what our place in the recorded queues was worth.

`queue_stats(result)` reads a `Result`'s order log (``orders``), its fills and its
equity table and returns `QueueStats`: fill probability of our resting orders by
the size queued ahead of them when they started resting, time to first fill and to
cancel, markouts by queue tercile and by the kind of execution that filled us, our
volume by that kind, and the PnL split into spread capture, inventory and fees.
`queue_summary` gives the single numbers of `QUEUE_SUMMARY_FIELDS`.

Queue position is measured when an order starts resting (it then stands at the
back of its level): as the size ahead of it in units, and relative to the touch's
typical size, the time-weighted median of the recorded size at the best price of
its side (``equity["bid_size"]`` / ``["ask_size"]``, each sample weighted by the
time until the next one). Terciles cut the resting orders by size ahead at
activation at the sizes of the orders a third and two thirds of the way along,
least ahead first; an order tied with a cut goes to the tercile nearer the front,
so the three ranges of size ahead never overlap (their counts are thirds but for
such ties).

The PnL split measures every fill, whatever its kind, against the recorded mid
just before the event that filled it (the fills' ``mid``).

Results saved before fills carried ``kind`` and ``mid`` and the equity table
``bid_size``/``ask_size`` still work: what needs a missing column is an empty
table or NaN.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from mbosim.analysis.queue_figures import (FILL_KINDS, QUEUE_SUMMARY_FIELDS, TERCILES, Resting, filled_within,
                                           kaplan_meier, mean_interval, median_time_to_fill, pnl_split,
                                           queue_figures, resting_orders, value_per_order, volume_by_kind,
                                           watched_for, wilson_interval)
from mbosim.analysis.tables import categorical_dtypes
from mbosim.data.timefmt import to_utc, venue_time_zone
from mbosim.types import MARKOUT_HORIZONS_NS

if TYPE_CHECKING:
    from mbosim.analysis.result import Result

__all__ = ["FILL_KINDS", "ORDER_TYPES", "QUEUE_SUMMARY_FIELDS", "TERCILES", "QueueStats", "empty_orders",
           "queue_stats", "queue_summary"]

_CATEGORIES = categorical_dtypes()  # as the backtest's tables have them
_SIDES = _CATEGORIES["side"]
# The columns of `Result.orders`, one row per order of ours.
ORDER_TYPES: dict[str, Any] = {
    "order_id": "int64",
    "side": _SIDES,
    "type": _CATEGORIES["type"],
    "tif": _CATEGORIES["tif"],
    "price": "float64",
    "price_ticks": "Int64",
    "size": "int64",
    "sent_ns": "int64",
    "active_ns": "Int64",
    "active_event_ns": "Int64",
    "state": _CATEGORIES["state"],
    "reason": _CATEGORIES["reason"],
    "rested": "bool",
    "rested_ns": "Int64",
    "ahead_at_activation": "Int64",
    "orders_ahead_at_activation": "Int64",
    "level_size_at_activation": "Int64",
    "spread_at_activation": "Int64",
    "ahead_at_cancel": "Int64",
    "filled": "int64",
    "fills": "int64",
    "first_fill_ns": "Int64",
    "last_fill_ns": "Int64",
    "cancel_sent_ns": "Int64",
    "cancelled_ns": "Int64",
    "cancelled_event_ns": "Int64",
    "end_ns": "Int64",
    "end_event_ns": "Int64",
    "time_in_queue_ns": "Int64",
    "cancels": "int64",
    "modifies": "int64",
}

# Bins of size ahead at activation grow with the largest value seen, so futures (a
# few lots) and shares (thousands) both get readable ones.
_MAX_AHEAD_BINS = 10
_RELATIVE_EDGES = (0.25, 0.5, 1.0, 2.0, 4.0)
_QUANTILES = (0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0)
_TIME_EDGES_S = (0.0, 1e-3, 1e-2, 0.1, 1.0, 10.0, 60.0, 600.0, math.inf)
_TIME_LABELS = ("<1 ms", "1-10 ms", "10-100 ms", "0.1-1 s", "1-10 s", "10-60 s", "1-10 min", ">10 min")
# Horizons of the fill curve (Kaplan-Meier): the probability of a fill within each.
CURVE_HORIZONS_S: dict[str, float] = {"1ms": 1e-3, "10ms": 1e-2, "100ms": 0.1, "1s": 1.0, "10s": 10.0, "60s": 60.0}
# The markout horizon of the value columns of `QueueStats.breakdowns`.
_BREAKDOWN_HORIZON = "1s"


@dataclass(frozen=True)
class QueueStats:
    """Queue analytics of one backtest (`queue_stats`). Times in seconds, sizes in
    units, markouts in currency per unit (before fees), PnL in currency.

    - ``resting``: one row per order of ours that rested: ``order_id``, ``side``,
      ``ahead_at_activation``, ``relative_ahead`` (over the typical touch size of
      its side), ``tercile`` (front/middle/back), ``maker_filled`` (filled at least
      once passively), ``time_to_first_fill_s`` (from when it started resting,
      ``rested_ns``, to its first passive fill) and ``time_to_cancel_s`` (to our
      cancel taking effect; NaN unless we cancelled it while it rested). Orders
      still resting at the end count as not filled.
    - ``fill_prob_by_ahead``: per bin of size ahead at activation (``bin``, ``lo``,
      ``hi`` in units, inclusive), the resting ``orders``, those ``filled`` and
      ``fill_prob``, with its 95% Wilson interval ``fill_prob_lo``-``fill_prob_hi``;
      empty bins are left out. ``fill_prob_by_relative_ahead``: the same over bins
      of ``relative_ahead`` (``lo`` exclusive, ``hi`` inclusive; 0 alone).
      ``fill_prob_by_tercile``: the same per tercile, with the smallest, mean and
      largest size ahead in it.
    - ``fill_curve``: per bin of size ahead (and ``all``), the Kaplan-Meier
      probability that a resting order is filled within 1 ms ... 60 s
      (``within_1ms`` ...) and the ``median_time_to_fill_s`` (NaN when fewer than
      half would ever be), with our cancels and the end of the data as censoring:
      the chance of a fill for an order left to rest, apart from how fast we
      cancel. ``fill_curve_points``: the curves themselves, per ``bin`` the
      ``time_s`` of each fill and the probability ``filled`` by then.
    - ``value_by_ahead``: per bin of size ahead and markout ``horizon``, the
      expected currency of one resting order (``value``: the mean over its
      orders of units filled passively x markout, less fees; 0 for an order never
      filled, so it is the fill probability times what a fill earned, less fees),
      with a normal 95% interval ``value_lo``-``value_hi`` and the ``orders`` it is
      over (those whose markouts are known).
    - ``breakdowns``: the fill probability (with its interval), the Kaplan-Meier
      median time to fill and the value per order at 1 s (with its interval) of
      the resting orders ``by`` ``side`` (B, A), ``hour`` (of the day when they
      started resting, in the venue's time zone) and ``spread`` (the recorded
      spread then: ``one step``, the price step quotes move by, or ``wider``),
      per ``group``.
    - ``time_quantiles``: per ``quantile``, ``time_to_first_fill_s`` and
      ``time_to_cancel_s``. ``time_histogram``: counts of both per ``bin``
      (``lo_s`` <= t < ``hi_s``).
    - ``markouts_by_tercile``: per tercile and horizon, the size-weighted mean
      ``markout`` of the maker fills of orders of that tercile, and the ``units``
      it is over (fills whose markout is known). ``markouts_by_kind``: the same per
      fill kind (``taking``: our taker fills).
    - ``volume_by_kind``: per fill kind, our ``fills``, ``units`` and ``share`` of
      our volume.
    - ``pnl_split``: ``spread_capture`` (each fill against the recorded mid just
      before the event that filled it), ``inventory`` (the position held through
      the mid's moves from there on), ``fees`` (minus the fees paid, so the three
      add up) and ``total``, the backtest's final PnL.
    - ``typical_bid_size``, ``typical_ask_size``: the touch's typical sizes (units;
      NaN without ``bid_size``/``ask_size`` in the equity table).
    """

    resting: pd.DataFrame
    fill_prob_by_ahead: pd.DataFrame
    fill_prob_by_relative_ahead: pd.DataFrame
    fill_prob_by_tercile: pd.DataFrame
    time_quantiles: pd.DataFrame
    time_histogram: pd.DataFrame
    markouts_by_tercile: pd.DataFrame
    markouts_by_kind: pd.DataFrame
    volume_by_kind: pd.DataFrame
    pnl_split: pd.DataFrame
    typical_bid_size: float
    typical_ask_size: float
    fill_curve: pd.DataFrame
    fill_curve_points: pd.DataFrame
    value_by_ahead: pd.DataFrame
    breakdowns: pd.DataFrame


def empty_orders() -> pd.DataFrame:
    """An order log with no rows and the columns of `ORDER_TYPES`."""
    return pd.DataFrame({name: pd.Series([], dtype=dtype) for name, dtype in ORDER_TYPES.items()})


def queue_stats(result: Result) -> QueueStats:
    """The queue analytics of `result` (see `QueueStats`)."""
    fills, orders, equity = result.fills, result.orders, result.equity
    multiplier = float(result.settings["multiplier"])
    typical = _typical_sizes(equity)
    resting, arrays, values = _resting(fills, orders, typical, equity)
    bins = _ahead_bins(resting["ahead_at_activation"])
    ahead_codes = _bin_codes(resting["ahead_at_activation"].to_numpy(np.float64), bins, inclusive=True)
    spread, inventory = _pnl_split(fills, equity, multiplier)
    fees = float(fills["fee"].sum())
    total = float(equity["pnl"].iloc[-1]) if len(equity) else math.nan
    pnl = pd.DataFrame({"component": ["spread_capture", "inventory", "fees", "total"],
                        "currency": [spread, inventory, -fees, total]}).astype({"currency": np.float64})
    maker = fills[fills["maker"]]
    tercile_of = resting.set_index("order_id")["tercile"]
    with_tercile = maker.assign(tercile=maker["order_id"].map(tercile_of))
    return QueueStats(
        resting=resting,
        fill_prob_by_ahead=_fill_prob_binned(resting["ahead_at_activation"], resting, bins, inclusive=True),
        fill_prob_by_relative_ahead=_fill_prob_binned(resting["relative_ahead"], resting, _relative_bins(),
                                                      inclusive=False),
        fill_prob_by_tercile=_fill_prob_by_tercile(resting),
        time_quantiles=_time_quantiles(resting),
        time_histogram=_time_histogram(resting),
        markouts_by_tercile=_markouts_by(with_tercile, "tercile", TERCILES),
        markouts_by_kind=_markouts_by(fills, "kind", FILL_KINDS if "kind" in fills else ()),
        volume_by_kind=_volume_by_kind(fills),
        pnl_split=pnl,
        typical_bid_size=typical["B"],
        typical_ask_size=typical["A"],
        fill_curve=_fill_curve(arrays, ahead_codes, bins),
        fill_curve_points=_fill_curve_points(arrays, ahead_codes, bins),
        value_by_ahead=_value_by_ahead(values, ahead_codes, bins),
        breakdowns=_breakdowns(resting, arrays, values, orders, result.metadata,
                               int(result.settings.get("price_step", 1))),
    )


def queue_summary(fills: pd.DataFrame, orders: pd.DataFrame, equity: pd.DataFrame,
                  multiplier: float) -> dict[str, float | int]:
    """The figures of `QUEUE_SUMMARY_FIELDS`, in its order; NaN where undefined."""
    _, figures = _resting_arrays(fills, orders, equity)
    spread, inventory = _pnl_split(fills, equity, float(multiplier))
    kind = _kind_codes(fills["kind"]) if "kind" in fills else np.full(len(fills), -1)
    return queue_figures(figures, rejected=int(_is(orders["state"], "REJECTED").sum()), fill_kind=kind,
                         fill_size=fills["size"].to_numpy(np.int64), spread_capture=spread,
                         inventory_pnl=inventory, values=_values(fills, figures))


# ---- per resting order ------------------------------------------------------------

def _require(frame: pd.DataFrame, columns: tuple[str, ...], what: str) -> None:
    missing = [name for name in columns if name not in frame.columns]
    if missing:
        raise ValueError(f"{what} has no column {missing[0]!r}")


def _resting_arrays(fills: pd.DataFrame, orders: pd.DataFrame,
                    equity: pd.DataFrame | None = None) -> tuple[np.ndarray, Resting]:
    _require(orders, ("order_id", "side", "rested", "ahead_at_activation", "active_ns", "reason",
                      "cancelled_ns", "state"), "the order log")
    _require(fills, ("order_id", "ts_ns", "size", "maker", "fee"), "the fills table")
    ahead = pd.array(orders["ahead_at_activation"], dtype="Int64")
    # From when it first stood in the queue (older order logs: when it took effect).
    start = pd.array(orders["rested_ns" if "rested_ns" in orders else "active_ns"], dtype="Int64")
    cancelled = pd.array(orders["cancelled_ns"], dtype="Int64")
    ended = pd.array(orders["end_ns"], dtype="Int64") if "end_ns" in orders else pd.array([pd.NA] * len(orders),
                                                                                             dtype="Int64")
    data_end = int(equity["ts_ns"].iloc[-1]) if equity is not None and len(equity) else None
    return resting_orders(
        order_id=orders["order_id"].to_numpy(np.int64), rested=orders["rested"].to_numpy(bool),
        ahead=ahead.to_numpy(np.int64, na_value=0), ahead_known=~ahead.isna(),
        rested_ns=start.to_numpy(np.int64, na_value=0), rested_known=~start.isna(),
        cancelled_ns=cancelled.to_numpy(np.int64, na_value=0), cancelled_known=~cancelled.isna(),
        cancelled_by_us=_is(orders["reason"], "cancelled_by_us"),
        fill_order_id=fills["order_id"].to_numpy(np.int64), fill_ts_ns=fills["ts_ns"].to_numpy(np.int64),
        fill_maker=fills["maker"].to_numpy(bool), ended_ns=ended.to_numpy(np.int64, na_value=0),
        ended_known=~ended.isna(), data_end_ns=data_end)


def _values(fills: pd.DataFrame, resting: Resting) -> np.ndarray:
    """`value_per_order` of the resting orders (NaN without the fills' markouts)."""
    names = [f"markout_{name}" for name in MARKOUT_HORIZONS_NS]
    if any(name not in fills for name in names):
        return np.full((len(resting.order_id), len(names)), np.nan)
    return value_per_order(resting, fill_order_id=fills["order_id"].to_numpy(np.int64),
                           fill_size=fills["size"].to_numpy(np.int64), fill_maker=fills["maker"].to_numpy(bool),
                           fill_fee=fills["fee"].to_numpy(np.float64),
                           markouts=np.column_stack([fills[name].to_numpy(np.float64) for name in names]))


def _resting(fills: pd.DataFrame, orders: pd.DataFrame, typical: dict[str, float],
             equity: pd.DataFrame | None = None) -> tuple[pd.DataFrame, Resting, np.ndarray]:
    """One row per resting order: its place in the queue (also relative to the
    `typical` touch size of its side), whether and when it filled, and what it
    was worth; with the arrays behind it and its values (orders x horizons)."""
    chosen, resting = _resting_arrays(fills, orders, equity)
    values = _values(fills, resting)
    buy = _is(orders["side"], "B")[chosen]
    scale = np.where(buy, typical["B"], typical["A"])
    frame = pd.DataFrame({
        "order_id": resting.order_id,
        "side": pd.Categorical.from_codes(np.where(buy, 0, 1), dtype=_SIDES),
        "ahead_at_activation": resting.ahead,
        "relative_ahead": resting.ahead / scale,
        "tercile": pd.Categorical.from_codes(resting.tercile, categories=list(TERCILES)),
        "maker_filled": resting.filled,
        "time_to_first_fill_s": resting.time_to_first_fill_s,
        "time_to_cancel_s": resting.time_to_cancel_s,
        "time_watched_s": resting.time_watched_s,
        **{f"value_{name}": values[:, k] for k, name in enumerate(MARKOUT_HORIZONS_NS)},
    })
    return frame, resting, values


def _is(column: pd.Series, value: str) -> np.ndarray:
    """Where `column` equals `value`; by the codes of a categorical one (no strings made)."""
    if isinstance(column.dtype, pd.CategoricalDtype):
        categories = column.cat.categories
        if value not in categories:
            return np.zeros(len(column), bool)
        return column.cat.codes.to_numpy() == categories.get_loc(value)
    return column.to_numpy(object) == value


def _typical_sizes(equity: pd.DataFrame) -> dict[str, float]:
    """Per side, the time-weighted median size at the best price while the side has one."""
    sizes = {"B": math.nan, "A": math.nan}
    if len(equity) == 0:
        return sizes
    ts = equity["ts_ns"].to_numpy(np.int64)
    weight = np.diff(ts, append=ts[-1]).astype(np.float64)  # held until the next sample
    for side, price, column in (("B", "bid", "bid_size"), ("A", "ask", "ask_size")):
        if column not in equity:
            continue
        size = equity[column].to_numpy(np.float64)
        keep = (size > 0) & equity[price].notna().to_numpy()
        if keep.any():
            sizes[side] = _weighted_median(size[keep], weight[keep])
    return sizes


def _weighted_median(values: np.ndarray, weights: np.ndarray) -> float:
    """The smallest value with at least half the weight at or below it (equal
    weights when they are all zero)."""
    if weights.sum() <= 0:
        weights = np.ones_like(weights)
    whole = values.astype(np.int64)
    if np.array_equal(whole, values) and whole.max() <= 4 * len(whole) + 4096:
        # Sizes are whole units, mostly small: a histogram is quicker than a sort.
        cumulative = np.cumsum(np.bincount(whole, weights=weights))
        return float(np.searchsorted(cumulative, cumulative[-1] / 2))
    order = np.argsort(values, kind="stable")
    cumulative = np.cumsum(weights[order])
    return float(values[order][np.searchsorted(cumulative, cumulative[-1] / 2)])


# ---- fill probability -------------------------------------------------------------

def _ahead_bins(ahead: pd.Series) -> list[tuple[str, float, float]]:
    """(label, lo, hi), both inclusive: 0, then 1-2-5 steps (1-2, 3-5, 6-10, 11-20,
    ...) up to the largest value, or decades (1-10, 11-100, ...) when that would
    make more than `_MAX_AHEAD_BINS` bins."""
    largest = int(ahead.max()) if len(ahead) else 0
    for steps in ((2, 5, 10), (10,)):
        bins: list[tuple[str, float, float]] = [("0", 0.0, 0.0)]
        lo, scale = 1, 1
        while lo <= largest:
            for step in steps:
                hi = step * scale
                if lo <= largest:
                    bins.append((f"{lo:,}-{hi:,}", float(lo), float(hi)))
                lo = hi + 1
            scale *= 10
        if len(bins) <= _MAX_AHEAD_BINS:
            break
    return bins


def _relative_bins() -> list[tuple[str, float, float]]:
    """(label, lo, hi) of size ahead over the typical touch size: 0 alone, then
    lo < x <= hi."""
    bins: list[tuple[str, float, float]] = [("0", -math.inf, 0.0)]
    lo = 0.0
    for hi in _RELATIVE_EDGES:
        bins.append((f"{lo:g}-{hi:g}", lo, hi))
        lo = hi
    bins.append((f">{lo:g}", lo, math.inf))
    return bins


def _fill_prob_binned(values: pd.Series, resting: pd.DataFrame, bins: list[tuple[str, float, float]], *,
                      inclusive: bool) -> pd.DataFrame:
    """Fill probability per bin of `values`, leaving out empty bins: lo <= x <= hi
    when `inclusive`, else lo < x <= hi."""
    values = values.to_numpy(np.float64)
    filled = resting["maker_filled"].to_numpy(bool)
    rows = []
    for label, lo, hi in bins:
        inside = ((values >= lo) if inclusive else (values > lo)) & (values <= hi)
        count = int(inside.sum())
        if count:
            hits = int(filled[inside].sum())
            rows.append((label, max(lo, 0.0), hi, count, hits, hits / count))
    frame = pd.DataFrame(rows, columns=["bin", "lo", "hi", "orders", "filled", "fill_prob"])
    frame = frame.astype({"bin": str, "lo": np.float64, "hi": np.float64, "orders": np.int64,
                          "filled": np.int64, "fill_prob": np.float64})
    frame["fill_prob_lo"], frame["fill_prob_hi"] = wilson_interval(frame["filled"], frame["orders"])
    return frame


def _fill_prob_by_tercile(resting: pd.DataFrame) -> pd.DataFrame:
    codes = resting["tercile"].cat.codes.to_numpy()
    ahead = resting["ahead_at_activation"].to_numpy(np.float64)
    orders = np.bincount(codes, minlength=3)
    filled = np.bincount(codes, weights=resting["maker_filled"].to_numpy(np.float64), minlength=3)
    low, high = np.full(3, np.nan), np.full(3, np.nan)
    np.fmin.at(low, codes, ahead)
    np.fmax.at(high, codes, ahead)
    with np.errstate(invalid="ignore", divide="ignore"):
        return pd.DataFrame({
            "tercile": pd.Categorical(list(TERCILES), categories=list(TERCILES)),
            "orders": orders.astype(np.int64),
            "filled": filled.astype(np.int64),
            "fill_prob": np.where(orders > 0, filled / orders, np.nan),
            "fill_prob_lo": wilson_interval(filled, orders)[0],
            "fill_prob_hi": wilson_interval(filled, orders)[1],
            "ahead_min": pd.array(np.where(orders > 0, low, np.nan), dtype="Float64").astype("Int64"),
            "ahead_mean": np.where(orders > 0, np.bincount(codes, weights=ahead, minlength=3) / orders, np.nan),
            "ahead_max": pd.array(np.where(orders > 0, high, np.nan), dtype="Float64").astype("Int64"),
        })


# ---- times ------------------------------------------------------------------------

def _time_quantiles(resting: pd.DataFrame) -> pd.DataFrame:
    columns = {"quantile": np.array(_QUANTILES)}
    for name in ("time_to_first_fill_s", "time_to_cancel_s"):
        known = resting[name].dropna()
        columns[name] = known.quantile(list(_QUANTILES)).to_numpy(np.float64) if len(known) \
            else np.full(len(_QUANTILES), np.nan)
    return pd.DataFrame(columns)


def _time_histogram(resting: pd.DataFrame) -> pd.DataFrame:
    edges = np.array(_TIME_EDGES_S)
    frame = pd.DataFrame({"bin": list(_TIME_LABELS), "lo_s": edges[:-1], "hi_s": edges[1:]})
    for name, column in (("time_to_first_fill", "time_to_first_fill_s"), ("time_to_cancel", "time_to_cancel_s")):
        known = resting[column].dropna().to_numpy(np.float64)
        # A time just under zero (clocks of a hand-made table) goes to the first bin.
        where = np.clip(np.searchsorted(edges, known, side="right") - 1, 0, len(_TIME_LABELS) - 1)
        frame[name] = np.bincount(where, minlength=len(_TIME_LABELS)).astype(np.int64)
    return frame


# ---- markouts, volume and PnL -------------------------------------------------------

def _markouts_by(fills: pd.DataFrame, column: str, groups: tuple[str, ...]) -> pd.DataFrame:
    """Per group and horizon: size-weighted mean markout and the units it is over."""
    rows = []
    size = fills["size"].to_numpy(np.float64)
    group_of = fills[column].astype(object).to_numpy() if groups else None
    for group in groups:
        chosen = group_of == group
        for name, horizon in MARKOUT_HORIZONS_NS.items():
            markout = fills[f"markout_{name}"].to_numpy(np.float64)
            known = chosen & ~np.isnan(markout)
            units = float(size[known].sum())
            mean = float(np.dot(markout[known], size[known]) / units) if units else math.nan
            rows.append((group, name, horizon, mean, int(units)))
    frame = pd.DataFrame(rows, columns=[column, "horizon", "horizon_ns", "markout", "units"])
    return frame.astype({column: pd.CategoricalDtype(list(groups)), "horizon": str, "horizon_ns": np.int64,
                         "markout": np.float64, "units": np.int64})


def _volume_by_kind(fills: pd.DataFrame) -> pd.DataFrame:
    """Fills, units and share of our volume per fill kind; no rows without ``kind``."""
    if "kind" not in fills:
        return pd.DataFrame({"kind": pd.Categorical([], categories=list(FILL_KINDS)), "fills": np.zeros(0, np.int64),
                             "units": np.zeros(0, np.int64), "share": np.zeros(0)})
    counts, units = volume_by_kind(_kind_codes(fills["kind"]), fills["size"].to_numpy(np.int64))
    total = int(units.sum())
    return pd.DataFrame({
        "kind": pd.Categorical(list(FILL_KINDS), categories=list(FILL_KINDS)),
        "fills": counts,
        "units": units,
        "share": units / total if total else np.full(len(FILL_KINDS), np.nan),
    })


def _kind_codes(column: pd.Series) -> np.ndarray:
    """The fill kinds as codes of `FILL_KINDS` (-1 for another value)."""
    # By name, not by recoding a categorical: a saved result's column may hold other
    # categories, which pandas is to refuse in a Categorical of these.
    return np.asarray(pd.Index(list(FILL_KINDS)).get_indexer(column.astype(object)), np.int64)


def _pnl_split(fills: pd.DataFrame, equity: pd.DataFrame, multiplier: float) -> tuple[float, float]:
    """(spread capture, inventory PnL) in currency; NaN without the fills' ``mid``."""
    if len(fills) == 0:
        return 0.0, 0.0
    if "mid" not in fills:
        return math.nan, math.nan
    mids = equity["mid"].dropna()
    final = float(mids.iloc[-1]) if len(mids) else math.nan
    return pnl_split(buy=_is(fills["side"], "B"), size=fills["size"].to_numpy(np.int64),
                     price=fills["price"].to_numpy(np.float64), mid=fills["mid"].to_numpy(np.float64),
                     final_mid=final, multiplier=multiplier)


# ---- survival, value and breakdowns --------------------------------------------------

def _bin_codes(values: np.ndarray, bins: list[tuple[str, float, float]], *, inclusive: bool) -> np.ndarray:
    """Per value, the index of its bin (lo <= x <= hi when `inclusive`, else
    lo < x <= hi), -1 for none."""
    codes = np.full(len(values), -1, np.int64)
    for k, (_, lo, hi) in enumerate(bins):
        inside = ((values >= lo) if inclusive else (values > lo)) & (values <= hi)
        codes[inside & (codes < 0)] = k
    return codes


def _groups(codes: np.ndarray, bins: list[tuple[str, float, float]]) -> list[tuple[str, float, float, np.ndarray]]:
    """(label, lo, hi, members) of the bins that hold orders, then ``all``."""
    out = [(label, max(lo, 0.0), hi, codes == k) for k, (label, lo, hi) in enumerate(bins) if (codes == k).any()]
    out.append(("all", math.nan, math.nan, np.ones(len(codes), bool)))
    return out


def _fill_curve(resting: Resting, codes: np.ndarray, bins: list[tuple[str, float, float]]) -> pd.DataFrame:
    duration, filled, known = watched_for(resting)
    rows = []
    for label, lo, hi, members in _groups(codes, bins):
        chosen = members & known
        times, unfilled = kaplan_meier(duration[chosen], filled[chosen])
        within = filled_within(times, unfilled, np.array(list(CURVE_HORIZONS_S.values())))
        rows.append((label, lo, hi, int(chosen.sum()), int(filled[chosen].sum()), *within,
                     median_time_to_fill(times, unfilled)))
    columns = ["bin", "lo", "hi", "orders", "filled", *(f"within_{name}" for name in CURVE_HORIZONS_S),
               "median_time_to_fill_s"]
    frame = pd.DataFrame(rows, columns=columns)
    return frame.astype({"bin": str, "orders": np.int64, "filled": np.int64,
                         **{name: np.float64 for name in columns[1:3] + columns[5:]}})


def _fill_curve_points(resting: Resting, codes: np.ndarray, bins: list[tuple[str, float, float]]) -> pd.DataFrame:
    duration, filled, known = watched_for(resting)
    parts = []
    for label, _, _, members in _groups(codes, bins):
        chosen = members & known
        times, unfilled = kaplan_meier(duration[chosen], filled[chosen])
        parts.append(pd.DataFrame({"bin": label, "time_s": times, "filled": 1.0 - unfilled}))
    frame = pd.concat(parts, ignore_index=True) if parts else pd.DataFrame({"bin": [], "time_s": [], "filled": []})
    return frame.astype({"bin": str, "time_s": np.float64, "filled": np.float64})


def _value_by_ahead(values: np.ndarray, codes: np.ndarray, bins: list[tuple[str, float, float]]) -> pd.DataFrame:
    rows = []
    groups = _groups(codes, bins)
    for k, (name, horizon) in enumerate(MARKOUT_HORIZONS_NS.items()):
        for label, lo, hi, members in groups:
            mean, low, high, n = mean_interval(values[members, k], np.zeros(int(members.sum()), np.int64), 1)
            rows.append((label, lo, hi, name, horizon, int(n[0]), mean[0], low[0], high[0]))
    frame = pd.DataFrame(rows, columns=["bin", "lo", "hi", "horizon", "horizon_ns", "orders", "value", "value_lo",
                                        "value_hi"])
    return frame.astype({"bin": str, "lo": np.float64, "hi": np.float64, "horizon": str, "horizon_ns": np.int64,
                         "orders": np.int64, "value": np.float64, "value_lo": np.float64, "value_hi": np.float64})


def _breakdowns(resting_frame: pd.DataFrame, resting: Resting, values: np.ndarray, orders: pd.DataFrame,
                metadata: dict[str, Any], price_step: int) -> pd.DataFrame:
    """Fill probability, median time to fill and value per order by side, hour of
    the day (the venue's) and spread state when the order started resting."""
    chosen = np.isin(orders["order_id"].to_numpy(np.int64), resting.order_id)
    by_id = orders[chosen].set_index("order_id").reindex(resting.order_id)
    count = len(resting.order_id)
    side = np.where(_is(resting_frame["side"], "B"), "B", "A") if count else np.zeros(0, object)
    if count:
        local = to_utc(resting.rested_ns, metadata).tz_convert(venue_time_zone(metadata))
        hour = np.array([f"{h:02d}:00" for h in local.hour], object)
    else:
        hour = np.zeros(0, object)
    if "spread_at_activation" in by_id:
        spread = pd.array(by_id["spread_at_activation"], dtype="Int64")
        state = np.where(spread.isna(), "n/a", np.where(spread.to_numpy(np.int64, na_value=0) <= max(price_step, 1),
                                                        "one step", "wider")).astype(object)
    else:
        state = np.full(count, "n/a", object)
    duration, filled_known, known = watched_for(resting)
    horizon = list(MARKOUT_HORIZONS_NS).index(_BREAKDOWN_HORIZON)
    rows = []
    for by, labels in (("side", side), ("hour", hour), ("spread", state)):
        present = [g for g in (("B", "A") if by == "side" else ("one step", "wider", "n/a") if by == "spread"
                               else sorted(set(labels)))
                   if (labels == g).any()]
        for group in present:
            members = labels == group
            orders_in, hits = int(members.sum()), int(resting.filled[members].sum())
            low, high = wilson_interval(np.array([hits]), np.array([orders_in]))
            times, unfilled = kaplan_meier(duration[members & known], filled_known[members & known])
            mean, v_low, v_high, _ = mean_interval(values[members, horizon] if values.size else np.zeros(0),
                                                   np.zeros(orders_in, np.int64), 1)
            rows.append((by, group, orders_in, hits, hits / orders_in, low[0], high[0],
                         median_time_to_fill(times, unfilled), mean[0], v_low[0], v_high[0]))
    value = f"value_{_BREAKDOWN_HORIZON}"
    frame = pd.DataFrame(rows, columns=["by", "group", "orders", "filled", "fill_prob", "fill_prob_lo", "fill_prob_hi",
                                        "median_time_to_fill_s", value, f"{value}_lo", f"{value}_hi"])
    return frame.astype({"by": str, "group": str, "orders": np.int64, "filled": np.int64,
                         **{name: np.float64 for name in frame.columns[4:]}})
