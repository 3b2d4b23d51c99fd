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
    "fill_prob_front": "share of the front tercile of our resting orders (least size ahead at activation; "
                       "cut at the sizes a third and two thirds of the way along, an order tied with a cut "
                       "in the tercile nearer the front) filled at least once passively (NaN without such orders)",
    "fill_prob_middle": "the same for the middle third",
    "fill_prob_back": "the same for the back third (most size ahead)",
    "median_time_to_fill_s": "median time from resting to the first passive fill, over the resting orders "
                             "that were filled (s)",
    "median_time_to_cancel_s": "median time from resting to our cancel taking effect, over the resting "
                               "orders we cancelled (s)",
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


def resting_orders(*, order_id: np.ndarray, rested: np.ndarray, ahead: np.ndarray, ahead_known: np.ndarray,
                   rested_ns: np.ndarray, rested_known: np.ndarray, cancelled_ns: np.ndarray,
                   cancelled_known: np.ndarray, cancelled_by_us: np.ndarray, fill_order_id: np.ndarray,
                   fill_ts_ns: np.ndarray, fill_maker: np.ndarray) -> tuple[np.ndarray, Resting]:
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
    return chosen, Resting(ids, place, tercile, filled, to_fill, to_cancel)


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
    ordered = np.sort(ahead)
    cuts = ordered[[(count - 1) // 3, (2 * count - 1) // 3]]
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
    spread = float(np.dot(signed, mid - np.asarray(price, np.float64))) * multiplier
    position = float(signed.sum())
    final = position * final_mid if position else 0.0
    return spread, (final - float(np.dot(signed, mid))) * multiplier


def _median(values: np.ndarray) -> float:
    known = values[~np.isnan(values)]
    return float(np.median(known)) if len(known) else math.nan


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
