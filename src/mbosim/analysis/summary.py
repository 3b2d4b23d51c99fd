"""The summary of a backtest: its figures by stable names, what each means, and how
each is computed from the fills and the equity curve."""

from __future__ import annotations

import math

import numpy as np

from mbosim.analysis.queue_figures import QUEUE_SUMMARY_FIELDS
from mbosim.types import MARKOUT_HORIZONS_NS

__all__ = ["SUMMARY_FIELDS", "summarize"]

# The keys of `Result.summary`, in order, with what each means and its unit.
SUMMARY_FIELDS: dict[str, str] = {
    "pnl": "final PnL after fees, the position marked at the last mid (currency)",
    "gross_pnl": "pnl before fees (currency)",
    "fees": "fees paid, net of rebates (currency)",
    "volume": "units filled",
    "notional": "value filled, sum of price x size (quote units)",
    "fills": "number of fills",
    "maker_fills": "fills of our resting orders",
    "taker_fills": "fills of our orders that took liquidity",
    "maker_share": "share of the volume filled passively (NaN without fills)",
    "max_drawdown": "largest fall of the equity curve's PnL from its running peak (currency)",
    "sharpe_per_minute": "mean over standard deviation of per-minute PnL changes, not annualised "
                         "(NaN when PnL never changes)",
    "min_position": "lowest position (units)",
    "max_position": "highest position (units)",
    "final_position": "position at the end (units)",
    "orders": "orders sent (limit and market)",
    "cancels": "cancels sent",
    "modifies": "modifies sent",
    "callbacks": "strategy calls",
    "rows": "recorded rows replayed",
    "start_ns": "first equity sample, in the events' clock (ns)",
    "end_ns": "end of the replay, in the events' clock (ns)",
    "book_crossed_share": "share of continuous trading time (from the first recorded execution on) with the "
                          "recorded book locked or crossed, between event ends (NaN without executions)",
    **{f"markout_{kind}_{name}": f"mean markout per unit of {kind} fills {name} after the fill "
                                 "(currency, before fees; NaN without such fills)"
       for kind in ("maker", "taker") for name in MARKOUT_HORIZONS_NS},
    **QUEUE_SUMMARY_FIELDS,
}

def _per_minute(times: np.ndarray, values: np.ndarray) -> np.ndarray:
    """The last known value in every minute from the first sample's to the last's,
    carried forward through minutes without one."""
    known = ~np.isnan(values)
    times, values = times[known], values[known]
    if not len(times):
        return np.zeros(0)
    minutes = times // 60_000_000_000
    every = np.arange(minutes[0], minutes[-1] + 1)
    return values[np.searchsorted(minutes, every, side="right") - 1]


def summarize(*, size: np.ndarray, maker: np.ndarray, price: np.ndarray, fee: np.ndarray, position: np.ndarray,
              markouts: np.ndarray, sample_ns: np.ndarray, pnl: np.ndarray, counts: dict[str, int], rows: int,
              crossed_share: float = math.nan) -> dict[str, float | int]:
    """The summary figures of `SUMMARY_FIELDS`: per fill its size, maker flag, price
    (quote units), fee, the position after it and its markouts (fills x horizons,
    currency per unit); the equity curve's times and PnL."""
    # Sums are written out rather than as np.dot: a BLAS call per dot product costs
    # milliseconds when its threads must wake on a busy machine.
    size = np.asarray(size, np.int64)
    maker = np.asarray(maker, bool)
    volume = int(size.sum())
    maker_volume = int(size[maker].sum())
    pnl = np.asarray(pnl, np.float64)
    final = float(pnl[-1])
    fees = float(np.sum(fee))
    drawdown = float(np.nanmax(np.fmax.accumulate(pnl) - pnl)) if not np.isnan(pnl).all() else math.nan
    by_minute = _per_minute(np.asarray(sample_ns, np.int64), pnl)
    changes = np.diff(by_minute, prepend=0.0)
    # The mean and np.std(ddof=1) in the same steps as NumPy's, without its layers of calls.
    minutes = len(changes)
    mean = float(np.add.reduce(changes)) / minutes if minutes else math.nan
    deviations = changes - mean
    spread = math.sqrt(float(np.add.reduce(deviations * deviations)) / (minutes - 1)) if minutes > 1 else 0.0
    position = np.asarray(position, np.int64)
    summary: dict[str, float | int] = {
        "pnl": final,
        "gross_pnl": final + fees,
        "fees": fees,
        "volume": volume,
        "notional": float(np.sum(np.asarray(price, np.float64) * size)),
        "fills": len(size),
        "maker_fills": int(np.count_nonzero(maker)),
        "taker_fills": len(size) - int(np.count_nonzero(maker)),
        "maker_share": maker_volume / volume if volume else math.nan,
        "max_drawdown": drawdown,
        "sharpe_per_minute": mean / spread if spread > 0 else math.nan,
        "min_position": min(int(position.min()), 0) if len(position) else 0,
        "max_position": max(int(position.max()), 0) if len(position) else 0,
        "final_position": int(position[-1]) if len(position) else 0,
        "orders": int(counts["orders"]),
        "cancels": int(counts["cancels"]),
        "modifies": int(counts["modifies"]),
        "callbacks": int(counts["callbacks"]),
        "rows": int(rows),
        "start_ns": int(sample_ns[0]),
        "end_ns": int(sample_ns[-1]),
        "book_crossed_share": float(crossed_share),
    }
    # Per kind and horizon at once: the size-weighted mean of the markouts known.
    markouts = np.asarray(markouts, np.float64).reshape(len(size), len(MARKOUT_HORIZONS_NS))
    known = ~np.isnan(markouts)
    weights = np.where(known, size[:, None].astype(np.float64), 0.0)
    weighted = np.where(known, markouts, 0.0) * weights
    for chosen, kind in ((maker, "maker"), (~maker, "taker")):
        totals = weights[chosen].sum(axis=0)
        sums = weighted[chosen].sum(axis=0)
        for k, name in enumerate(MARKOUT_HORIZONS_NS):
            summary[f"markout_{kind}_{name}"] = float(sums[k] / totals[k]) if totals[k] else math.nan
    return summary
