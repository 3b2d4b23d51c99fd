"""The queue figures of a backtest from plain NumPy columns: every backtest's
summary takes them (without pandas), and `mbosim.analysis.queue` builds its tables
on the same per-order arrays."""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from mbosim.types import MARKOUT_HORIZONS_NS

FILL_KINDS = ("behind", "through", "crossing", "front", "taking")
TERCILES = ("front", "middle", "back")
_NS = 1e9

QUEUE_SUMMARY_FIELDS: dict[str, str] = {
    "orders_rested": "orders of ours that stood in a queue",
    "orders_rejected": "orders of ours the venue rejected (post-only that would take, FOK unfillable, "
                       "self-trade)",
    "mean_ahead_at_activation": "mean recorded size queued ahead of our orders when they started resting "
                                "(units; NaN without resting orders)",
    "fill_prob_front": "share of the front tercile of our resting orders (least size ahead at activation; "
                       "cut at the sizes a third and two thirds of the way along, an order tied with a cut "
                       "in the tercile nearer the front) filled at least once passively (NaN without such orders)",
    "fill_prob_middle": "the same for the middle third",
    "fill_prob_back": "the same for the back third (most size ahead)",
    "median_time_to_fill_s": "median time from resting to the first passive fill, over the resting orders "
                             "that were filled (s)",
    "median_time_to_cancel_s": "median time from resting to our cancel taking effect, over the resting "
                               "orders we cancelled (s)",
    "median_time_to_fill_km_s": "Kaplan-Meier median time from resting to the first passive fill over all "
                                "resting orders, our cancels and the end of the data counting as censoring, "
                                "so that fast cancelling does not flatter it (s; NaN when fewer than half "
                                "would ever be filled)",
    **{f"value_per_order_{name}": f"expected value of one resting order {name} after its fills: the mean over "
                                  "resting orders of units filled passively x markout (the spread captured "
                                  "against the mid just before the event that filled it plus the mid's move "
                                  f"over {name}) less their fees, 0 for an order never filled "
                                  "(currency; NaN without resting orders)"
       for name in MARKOUT_HORIZONS_NS},
    **{f"volume_share_{kind}": f"share of our volume filled by '{kind}' executions (NaN without fills)"
       for kind in FILL_KINDS},
    "spread_capture": "sum over fills of sign x size x (mid - price) x multiplier, sign +1 for a buy, with "
                      "the recorded mid just before the event that filled us, the same for every kind of fill "
                      "(for our taking orders: the book they met): what the fills earned against the mid "
                      "(currency, before fees)",
    "inventory_pnl": "sum of position x mid changes x multiplier: what holding the position earned "
                     "(currency); spread_capture + inventory_pnl - fees = pnl",
}


class Resting(NamedTuple):
    """Our orders that stood in a queue, one entry each."""

    order_id: np.ndarray  # int64
    ahead: np.ndarray  # int64: recorded size queued ahead when it started resting
    tercile: np.ndarray  # 0 front, 1 middle, 2 back
    filled: np.ndarray  # bool: filled at least once passively
    time_to_first_fill_s: np.ndarray  # NaN unless filled
    time_to_cancel_s: np.ndarray  # NaN unless we cancelled it while it rested
    time_watched_s: np.ndarray  # until it was filled, cancelled, ended otherwise or the data ended; NaN unknown
    rested_ns: np.ndarray  # int64, when it started resting (0 where unknown)


def resting_orders(*, order_id: np.ndarray, rested: np.ndarray, ahead: np.ndarray, ahead_known: np.ndarray,
                   rested_ns: np.ndarray, rested_known: np.ndarray, cancelled_ns: np.ndarray,
                   cancelled_known: np.ndarray, cancelled_by_us: np.ndarray, fill_order_id: np.ndarray,
                   fill_ts_ns: np.ndarray, fill_maker: np.ndarray, ended_ns: np.ndarray | None = None,
                   ended_known: np.ndarray | None = None,
                   data_end_ns: int | None = None) -> tuple[np.ndarray, Resting]:
    """(which orders rested, their figures). See `terciles` for the groups."""
    chosen = np.asarray(rested, bool) & np.asarray(ahead_known, bool)
    ids = np.asarray(order_id, np.int64)[chosen]
    place = np.asarray(ahead, np.int64)[chosen]
    tercile = terciles(place)
    # Each order's first passive fill: the first of its id once in time order.
    maker = np.asarray(fill_maker, bool)
    ts = np.asarray(fill_ts_ns, np.int64)[maker]
    by_time = np.argsort(ts, kind="stable")
    filled_ids, first = np.unique(np.asarray(fill_order_id, np.int64)[maker][by_time], return_index=True)
    first_ns = np.r_[ts[by_time][first], 0]  # a last 0 for the orders never filled
    where = np.searchsorted(filled_ids, ids)
    filled = where < len(filled_ids)
    filled[filled] = filled_ids[where[filled]] == ids[filled]
    where[~filled] = len(filled_ids)
    start = np.asarray(rested_ns, np.int64)[chosen]
    start_known = np.asarray(rested_known, bool)[chosen]
    end = np.asarray(cancelled_ns, np.int64)[chosen]
    end_known = np.asarray(cancelled_known, bool)[chosen] & np.asarray(cancelled_by_us, bool)[chosen]
    # Differences in integer ns first: ns since the epoch do not fit a float exactly.
    to_fill = np.where(filled & start_known, (first_ns[where] - start) / _NS, np.nan)
    to_cancel = np.where(end_known & start_known, (end - start) / _NS, np.nan)
    # Unfilled and not cancelled by us: watched until it ended otherwise, or the data did.
    if ended_ns is not None and ended_known is not None:
        ended = np.asarray(ended_ns, np.int64)[chosen]
        ended_at = np.asarray(ended_known, bool)[chosen]
    else:
        ended, ended_at = np.zeros(len(ids), np.int64), np.zeros(len(ids), bool)
    last = np.where(ended_at, ended, data_end_ns if data_end_ns is not None else 0)
    watched = np.where(ended_at | (data_end_ns is not None), (last - start) / _NS, np.nan)
    watched = np.where(start_known, np.where(filled, to_fill, np.where(end_known, to_cancel, watched)), np.nan)
    return chosen, Resting(ids, place, tercile, filled, to_fill, to_cancel, watched, start)


def terciles(ahead: np.ndarray) -> np.ndarray:
    """Per order, 0 (front), 1 (middle) or 2 (back) by its size ahead: the cuts are
    the sizes ahead of the orders a third and two thirds of the way along, least
    ahead first, and an order tied with a cut goes to the tercile nearer the front.
    So a tercile is a range of sizes ahead that no other overlaps, and its counts
    are thirds but for ties (many orders at the cut make the nearer group bigger,
    and may leave a later one empty)."""
    ahead = np.asarray(ahead, np.int64)
    count = len(ahead)
    if count == 0:
        return np.zeros(0, np.int64)
    at = [(count - 1) // 3, (2 * count - 1) // 3]
    cuts = np.partition(ahead, at)[at]  # two order statistics: no sort
    return np.searchsorted(cuts, ahead, side="left").astype(np.int64)


def fill_probability_by_tercile(resting: Resting) -> np.ndarray:
    """Per tercile, the share of its orders filled (NaN for an empty one)."""
    orders = np.bincount(resting.tercile, minlength=3)
    filled = np.bincount(resting.tercile, weights=resting.filled.astype(np.float64), minlength=3)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(orders > 0, filled / orders, np.nan)


def volume_by_kind(kind: np.ndarray, size: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Per fill kind (`FILL_KINDS`), our fills and units."""
    kind = np.asarray(kind, np.int64)
    size = np.asarray(size, np.int64)
    known = (kind >= 0) & (kind < len(FILL_KINDS))
    counts = np.bincount(kind[known], minlength=len(FILL_KINDS)).astype(np.int64)
    units = np.bincount(kind[known], weights=size[known], minlength=len(FILL_KINDS)).astype(np.int64)
    return counts, units


def pnl_split(*, buy: np.ndarray, size: np.ndarray, price: np.ndarray, mid: np.ndarray, final_mid: float,
              multiplier: float) -> tuple[float, float]:
    """(spread capture, inventory PnL) in currency: each fill against its `mid` (the
    recorded mid just before the event that filled it), and the position held
    through the mid's moves from there up to the final mid. They add up to the
    PnL before fees whatever the mids are."""
    if len(size) == 0:
        return 0.0, 0.0
    signed = np.where(np.asarray(buy, bool), 1.0, -1.0) * np.asarray(size, np.float64)
    mid = np.asarray(mid, np.float64)
    # Sums rather than np.dot: a BLAS call costs milliseconds when its threads must wake.
    spread = float(np.sum(signed * (mid - np.asarray(price, np.float64)))) * multiplier
    position = float(signed.sum())
    final = position * final_mid if position else 0.0
    return spread, (final - float(np.sum(signed * mid))) * multiplier


def _median(values: np.ndarray) -> float:
    """np.median of the known values, without its many steps (the same result)."""
    known = values[~np.isnan(values)]
    middle = len(known) // 2
    if not len(known):
        return math.nan
    if len(known) % 2:
        return float(np.partition(known, middle)[middle])
    low, high = np.partition(known, (middle - 1, middle))[middle - 1:middle + 1]
    return float((low + high) / 2)


def queue_figures(resting: Resting, *, rejected: int, fill_kind: np.ndarray, fill_size: np.ndarray,
                  spread_capture: float, inventory_pnl: float,
                  values: np.ndarray | None = None) -> dict[str, float | int]:
    """The figures of `QUEUE_SUMMARY_FIELDS`, in its order; NaN where undefined.
    `values`: `value_per_order` of the resting orders (NaN figures without)."""
    probability = fill_probability_by_tercile(resting)
    duration, filled, known = watched_for(resting)
    times, unfilled = kaplan_meier(duration[known], filled[known])
    count, horizons = len(resting.order_id), len(MARKOUT_HORIZONS_NS)
    values = np.full((count, horizons), np.nan) if values is None \
        else np.asarray(values, np.float64).reshape(count, horizons)
    mean_value = mean_interval(values.T.ravel(), np.repeat(np.arange(horizons), count), horizons)[0]
    _, units = volume_by_kind(fill_kind, fill_size)
    total = int(np.sum(fill_size))
    return {
        "orders_rested": len(resting.order_id),
        "orders_rejected": int(rejected),
        "mean_ahead_at_activation": float(resting.ahead.mean()) if len(resting.ahead) else math.nan,
        **{f"fill_prob_{name}": float(probability[k]) for k, name in enumerate(TERCILES)},
        "median_time_to_fill_s": _median(resting.time_to_first_fill_s),
        "median_time_to_cancel_s": _median(resting.time_to_cancel_s),
        "median_time_to_fill_km_s": median_time_to_fill(times, unfilled),
        **{f"value_per_order_{name}": float(mean_value[k]) for k, name in enumerate(MARKOUT_HORIZONS_NS)},
        **{f"volume_share_{kind}": float(units[k] / total) if total else math.nan
           for k, kind in enumerate(FILL_KINDS)},
        "spread_capture": spread_capture,
        "inventory_pnl": inventory_pnl,
    }


# ---- uncertainty, survival and value -------------------------------------------------

Z95 = 1.959963984540054  # the standard normal's 97.5% quantile: two-sided 95%


def wilson_interval(filled: np.ndarray, orders: np.ndarray, z: float = Z95) -> tuple[np.ndarray, np.ndarray]:
    """The Wilson score interval (95% by default) of a share of `filled` out of
    `orders`, per entry; NaN where there are no orders. Unlike p ± z·se it stays
    inside [0, 1] and is not empty at 0 or 1 of a few orders."""
    k = np.asarray(filled, np.float64)
    n = np.asarray(orders, np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = k / n
        z2 = z * z
        denominator = 1 + z2 / n
        centre = (p + z2 / (2 * n)) / denominator
        half = z * np.sqrt(p * (1 - p) / n + z2 / (4 * n * n)) / denominator
        low = np.where(n > 0, np.clip(centre - half, 0.0, 1.0), np.nan)
        high = np.where(n > 0, np.clip(centre + half, 0.0, 1.0), np.nan)
    return low, high


def kaplan_meier(duration: np.ndarray, filled: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The Kaplan-Meier estimate of the share of orders not yet filled: (the
    distinct times at which some order was filled, the share still unfilled just
    after each). `duration`: time from resting to the first fill, or to when the
    order stopped being watched (our cancel, the end of the data: censored);
    `filled`: whether it ended by a fill. An order censored at the time of a fill
    still counts as at risk then."""
    duration = np.asarray(duration, np.float64)
    filled = np.asarray(filled, bool)
    if len(duration) == 0:
        return np.zeros(0), np.zeros(0)
    order = np.argsort(duration, kind="stable")
    times, first = np.unique(duration[order], return_index=True)
    events = np.add.reduceat(filled[order].astype(np.int64), first)
    at_risk = len(duration) - first
    chosen = events > 0
    return times[chosen], np.cumprod(1.0 - events[chosen] / at_risk[chosen])


def filled_within(times: np.ndarray, unfilled: np.ndarray, horizons: np.ndarray) -> np.ndarray:
    """From `kaplan_meier`: the probability of a fill within each horizon."""
    where = np.searchsorted(times, np.asarray(horizons, np.float64), side="right")
    survival = np.r_[1.0, unfilled][where]
    return 1.0 - survival


def median_time_to_fill(times: np.ndarray, unfilled: np.ndarray) -> float:
    """From `kaplan_meier`: the first time by which half the orders are filled
    (NaN when fewer ever are)."""
    reached = np.flatnonzero(unfilled <= 0.5)
    return float(times[reached[0]]) if len(reached) else math.nan


def watched_for(resting: Resting) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per resting order, (time to its first passive fill or to when it stopped
    being watched unfilled: censored at our cancel, its other end or the end of
    the data; filled; known), from when it started resting."""
    known = ~np.isnan(resting.time_watched_s)
    filled = resting.filled & known
    return np.maximum(np.nan_to_num(resting.time_watched_s), 0.0), filled, known


def value_per_order(resting: Resting, *, fill_order_id: np.ndarray, fill_size: np.ndarray,
                    fill_maker: np.ndarray, fill_fee: np.ndarray, markouts: np.ndarray) -> np.ndarray:
    """Per resting order and markout horizon (orders x horizons, currency): what its
    passive fills earned, units x markout (the mid at the horizon against the fill's
    price: the spread captured against the mid before the event that filled it
    plus the mid's move since), less their fees; 0 for an order never filled, NaN
    where a fill's markout is unknown (the data ends first)."""
    ids = resting.order_id
    horizons = markouts.shape[1] if markouts.ndim == 2 else 0
    out = np.zeros((len(ids), horizons))
    maker = np.asarray(fill_maker, bool)
    if len(ids) == 0 or not maker.any():
        return out
    order = np.argsort(ids)
    where = np.searchsorted(ids[order], np.asarray(fill_order_id, np.int64)[maker])
    where = np.clip(where, 0, len(ids) - 1)
    known = ids[order][where] == np.asarray(fill_order_id, np.int64)[maker]
    index = order[where[known]]
    size = np.asarray(fill_size, np.float64)[maker][known]
    fee = np.asarray(fill_fee, np.float64)[maker][known]
    marks = np.asarray(markouts, np.float64)[maker][known]
    for h in range(horizons):
        earned = size * np.nan_to_num(marks[:, h]) - fee
        unknown = np.isnan(marks[:, h]).astype(np.float64)
        out[:, h] = np.bincount(index, weights=earned, minlength=len(ids))
        out[np.bincount(index, weights=unknown, minlength=len(ids)) > 0, h] = np.nan
    return out


def mean_interval(values: np.ndarray, groups: np.ndarray, count: int,
                  z: float = Z95) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Per group 0..count-1 over its known (not NaN) values: (the mean, the low and
    high ends of its normal 95% interval, the number of values); NaN for an empty
    group, and no width for a group of one."""
    values = np.asarray(values, np.float64)
    groups = np.asarray(groups, np.int64)
    known = ~np.isnan(values)
    n = np.bincount(groups[known], minlength=count).astype(np.float64)
    total = np.bincount(groups[known], weights=values[known], minlength=count)
    squares = np.bincount(groups[known], weights=values[known] ** 2, minlength=count)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean = np.where(n > 0, total / n, np.nan)
        variance = np.where(n > 1, np.maximum(squares - n * mean ** 2, 0.0) / (n - 1), 0.0)
        half = z * np.sqrt(variance / n)
    return mean, mean - half, mean + half, n.astype(np.int64)
