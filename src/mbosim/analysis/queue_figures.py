"""The queue figures of a backtest from plain NumPy columns: every backtest's
summary takes them (without pandas), and `mbosim.analysis.queue` builds its tables
on the same per-order arrays."""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

FILL_KINDS = ("behind", "through", "crossing", "front", "taking")
TERCILES = ("front", "middle", "back")
_NS = 1e9

QUEUE_SUMMARY_FIELDS: dict[str, str] = {
    "orders_rested": "orders of ours that stood in a queue",
    "orders_rejected": "orders of ours the venue rejected (post-only that would take, FOK unfillable, "
                       "self-trade)",
    "mean_ahead_at_activation": "mean recorded size queued ahead of our orders when they started resting "
                                "(units; NaN without resting orders)",
    "fill_prob_front": "share of the front third of our resting orders (least size ahead at activation) "
                       "filled at least once passively (NaN without such orders)",
    "fill_prob_middle": "the same for the middle third",
    "fill_prob_back": "the same for the back third (most size ahead)",
    "median_time_to_fill_s": "median time from resting to the first passive fill, over the resting orders "
                             "that were filled (s)",
    "median_time_to_cancel_s": "median time from resting to our cancel taking effect, over the resting "
                               "orders we cancelled (s)",
    **{f"volume_share_{kind}": f"share of our volume filled by '{kind}' executions (NaN without fills)"
       for kind in FILL_KINDS},
    "spread_capture": "sum over fills of sign x size x (mid at the fill - price) x multiplier, sign +1 "
                      "for a buy: what the fills earned against the mid (currency, before fees)",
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


def resting_orders(*, order_id: np.ndarray, rested: np.ndarray, ahead: np.ndarray, ahead_known: np.ndarray,
                   rested_ns: np.ndarray, rested_known: np.ndarray, cancelled_ns: np.ndarray,
                   cancelled_known: np.ndarray, cancelled_by_us: np.ndarray, fill_order_id: np.ndarray,
                   fill_ts_ns: np.ndarray, fill_maker: np.ndarray) -> tuple[np.ndarray, Resting]:
    """(which orders rested, their figures). Terciles rank the resting orders by
    size ahead, least first, into thirds whose counts differ by at most one; ties
    go by order id, the earlier order nearer the front."""
    chosen = np.asarray(rested, bool) & np.asarray(ahead_known, bool)
    ids = np.asarray(order_id, np.int64)[chosen]
    place = np.asarray(ahead, np.int64)[chosen]
    tercile = _terciles(ids, place)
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
    return chosen, Resting(ids, place, tercile, filled, to_fill, to_cancel)


def _terciles(ids: np.ndarray, place: np.ndarray) -> np.ndarray:
    """Each order's third, 0 to 2, by its rank r among `count` in (place, id) order:
    3 r // count. Without sorting when the ids are distinct and small enough to
    make one key with the place: rank r reaches third t where 3 r >= t count, so
    two order statistics of the keys (np.partition) are the bounds."""
    count = len(ids)
    if count == 0:
        return np.zeros(0, np.int64)
    ids_low, ids_high = int(ids.min()), int(ids.max())
    place_low, place_high = int(place.min()), int(place.max())
    keyed = (ids_low >= 0 and place_low >= 0 and place_high <= (1 << 62) // (ids_high + 1)
             and (count < 2 or bool(np.all(ids[1:] > ids[:-1]))))  # distinct: in increasing order
    if not keyed:
        rank = np.empty(count, np.int64)
        rank[np.lexsort((ids, place))] = np.arange(count)
        return 3 * rank // count
    key = place * (ids_high + 1) + ids
    bounds = [-(-count // 3), -(-2 * count // 3)]  # the least rank of the middle and of the back third
    inside = [bound for bound in bounds if bound < count]
    ordered = np.partition(key, inside) if inside else key
    tercile = np.zeros(count, np.int64)
    for bound in inside:
        tercile += key >= ordered[bound]
    return tercile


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
    """(spread capture, inventory PnL) in currency: each fill against the mid at its
    time, and the position held through the mid's moves up to the final mid."""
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
                  spread_capture: float, inventory_pnl: float) -> dict[str, float | int]:
    """The figures of `QUEUE_SUMMARY_FIELDS`, in its order; NaN where undefined."""
    probability = fill_probability_by_tercile(resting)
    _, units = volume_by_kind(fill_kind, fill_size)
    total = int(np.sum(fill_size))
    return {
        "orders_rested": len(resting.order_id),
        "orders_rejected": int(rejected),
        "mean_ahead_at_activation": float(resting.ahead.mean()) if len(resting.ahead) else math.nan,
        **{f"fill_prob_{name}": float(probability[k]) for k, name in enumerate(TERCILES)},
        "median_time_to_fill_s": _median(resting.time_to_first_fill_s),
        "median_time_to_cancel_s": _median(resting.time_to_cancel_s),
        **{f"volume_share_{kind}": float(units[k] / total) if total else math.nan
           for k, kind in enumerate(FILL_KINDS)},
        "spread_capture": spread_capture,
        "inventory_pnl": inventory_pnl,
    }
