"""Paired placements: the orders of a backtest replayed at fixed times and prices,
never reacting, at the MBO venue (exact queues) and at the level-2 venue under a
queue model, so that the two differ only by what the model estimates.

For every order the size queued ahead of it is sampled whenever it changes at
either venue; the error of the estimate is the time-weighted mean of |estimate -
exact| over the time the order rests at both. NumPy only: one record per sample,
no Python object per order."""

from __future__ import annotations

import dataclasses
from typing import Any

import numpy as np
import numpy.typing as npt

from mbosim import _simcore
from mbosim.simulation.l2_simulator import L2Simulator
from mbosim.simulation.simulator import Simulator
from mbosim.types import TIF_CODE

__all__ = ["AHEAD_SAMPLE_DTYPE", "PairedOrders", "Placements", "Replay", "compare", "replay"]

AHEAD_SAMPLE_DTYPE = np.dtype([("order_id", "<i8"), ("ts_ns", "<i8"), ("ahead", "<f8")])
assert AHEAD_SAMPLE_DTYPE.itemsize == _simcore.AHEAD_SAMPLE_BYTES


@dataclasses.dataclass(frozen=True)
class Placements:
    """Orders to send at fixed times: when each is sent and its cancel (-1:
    never), price, size, side, time in force, market flag, all NumPy columns
    sorted by ``sent_ns``. ``dropped``: orders of the source left out (modified
    ones, whose modifies the order log does not keep)."""

    sent_ns: npt.NDArray[np.int64]
    cancel_ns: npt.NDArray[np.int64]
    price_ticks: npt.NDArray[np.int64]
    size: npt.NDArray[np.int32]
    side: npt.NDArray[np.uint8]
    tif: npt.NDArray[np.uint8]
    market: npt.NDArray[np.uint8]
    dropped: int = 0

    def __len__(self) -> int:
        return len(self.sent_ns)

    @classmethod
    def from_orders(cls, orders: Any) -> Placements:
        """The placements of a backtest's order table (`Result.orders`)."""
        modified = orders["modifies"].to_numpy() > 0
        kept = orders.loc[~modified]
        order = np.argsort(kept["sent_ns"].to_numpy(np.int64), kind="stable")
        kept = kept.iloc[order]
        market = (kept["type"] == "market").to_numpy()
        cancel = kept["cancel_sent_ns"].to_numpy(np.int64, na_value=-1)
        return cls(sent_ns=kept["sent_ns"].to_numpy(np.int64), cancel_ns=cancel,
                   price_ticks=kept["price_ticks"].to_numpy(np.int64, na_value=0),
                   size=kept["size"].to_numpy(np.int32), side=np.where(kept["side"] == "B", ord("B"), ord("A"))
                   .astype(np.uint8), tif=np.array([TIF_CODE[str(t)] for t in kept["tif"].cat.categories],
                                                   np.uint8)[kept["tif"].cat.codes.to_numpy()],
                   market=market.astype(np.uint8), dropped=int(modified.sum()))

    def between(self, start_ns: int | None, stop_ns: int | None) -> Placements:
        """The placements sent in [start_ns, stop_ns)."""
        keep = np.ones(len(self), bool)
        if start_ns is not None:
            keep &= self.sent_ns >= start_ns
        if stop_ns is not None:
            keep &= self.sent_ns < stop_ns
        return dataclasses.replace(self, **{f.name: getattr(self, f.name)[keep]
                                            for f in dataclasses.fields(self) if f.name != "dropped"})


@dataclasses.dataclass(frozen=True)
class Replay:
    """What one venue made of the placements: the size-ahead samples
    (`AHEAD_SAMPLE_DTYPE`), the order log (order i has id i + 1) and the fills."""

    samples: np.ndarray
    log: np.ndarray
    fills: np.ndarray
    end_ns: int


def replay(sim: Simulator | L2Simulator, placements: Placements, latency_ns: int = 0) -> Replay:
    """Sends the placements at a fresh venue (see `Placements`) with one entry
    latency; the venue replays until no order rests or the data ends."""
    if sim.order_log().size:
        raise ValueError("placements are replayed at a fresh venue: this one already has orders")
    raw = _simcore.replay_placements(sim._core, placements.sent_ns, placements.cancel_ns, placements.price_ticks,
                                     placements.size, placements.side, placements.tif, placements.market,
                                     int(latency_ns))
    return Replay(samples=np.frombuffer(raw, AHEAD_SAMPLE_DTYPE), log=sim.order_log(), fills=sim.fills(),
                  end_ns=int(sim.events.ts_ns[-1]) if len(sim.events) else 0)


@dataclasses.dataclass(frozen=True)
class PairedOrders:
    """Per order, exact against model (NumPy columns, one entry per placement):
    ``rested`` (it rested at both venues), ``ahead_error`` (time-weighted mean
    |estimate - exact| over the time it rests at both, NaN when none),
    ``ahead_bias`` (the same of estimate - exact: below 0, the model puts us
    nearer the front), ``paired_ns`` (that time), ``exact_ahead``/``model_ahead``
    at activation, ``exact_filled``/``model_filled`` (units),
    ``exact_first_fill_ns``/``model_first_fill_ns`` (-1: never)."""

    rested: np.ndarray
    ahead_error: np.ndarray
    ahead_bias: np.ndarray
    paired_ns: np.ndarray
    exact_ahead: np.ndarray
    model_ahead: np.ndarray
    exact_filled: np.ndarray
    model_filled: np.ndarray
    exact_first_fill_ns: np.ndarray
    model_first_fill_ns: np.ndarray

    def summary(self) -> dict[str, float]:
        """The figures of one model: mean absolute error and bias of the size ahead
        (over orders resting at both venues with paired time), fills and units of
        the placements at each venue, orders whose filled-or-not agrees, and the
        median |difference| of first-fill times where both filled (s)."""
        timed = self.rested & (self.paired_ns > 0)
        both = (self.exact_first_fill_ns >= 0) & (self.model_first_fill_ns >= 0)
        delay = np.abs(self.model_first_fill_ns[both] - self.exact_first_fill_ns[both]) / 1e9
        return {
            "orders": int(len(self.rested)),
            "paired": int(np.count_nonzero(timed)),
            "ahead_mae": float(np.mean(self.ahead_error[timed])) if timed.any() else float("nan"),
            "ahead_bias": float(np.mean(self.ahead_bias[timed])) if timed.any() else float("nan"),
            "exact_filled_orders": int(np.count_nonzero(self.exact_filled > 0)),
            "model_filled_orders": int(np.count_nonzero(self.model_filled > 0)),
            "exact_volume": int(self.exact_filled.sum()),
            "model_volume": int(self.model_filled.sum()),
            "fill_agreement": float(np.mean((self.exact_filled > 0) == (self.model_filled > 0)))
            if len(self.rested) else float("nan"),
            "first_fill_delay_s": float(np.median(delay)) if len(delay) else float("nan"),
        }


def compare(exact: Replay, model: Replay) -> PairedOrders:
    """Per order, what the model's venue made of the placements against the exact one."""
    n = len(exact.log)
    if len(model.log) != n:
        raise ValueError("the two replays hold different placements")
    end = max(exact.end_ns, model.end_ns)

    def span(log: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        rested = log["rested"].astype(bool)
        start = np.where(rested, log["rested_ns"], -1)
        stop = np.where(log["end_ns"] >= 0, log["end_ns"], end)
        return start, np.where(rested, stop, -1)

    start_e, stop_e = span(exact.log)
    start_m, stop_m = span(model.log)
    rested = (start_e >= 0) & (start_m >= 0)
    start = np.maximum(start_e, start_m)
    stop = np.where(rested, np.minimum(stop_e, stop_m), start)
    error, bias, paired = _time_weighted(exact.samples, model.samples, start, np.maximum(stop, start), n)
    error = np.where(rested & (paired > 0), error, np.nan)
    bias = np.where(rested & (paired > 0), bias, np.nan)
    return PairedOrders(
        rested=rested, ahead_error=error, ahead_bias=bias, paired_ns=np.where(rested, paired, 0),
        exact_ahead=exact.log["ahead_at_activation"].astype(np.int64),
        model_ahead=model.log["ahead_at_activation"].astype(np.int64),
        exact_filled=exact.log["filled"].astype(np.int64), model_filled=model.log["filled"].astype(np.int64),
        exact_first_fill_ns=exact.log["first_fill_ns"].astype(np.int64),
        model_first_fill_ns=model.log["first_fill_ns"].astype(np.int64))


def _time_weighted(exact: np.ndarray, model: np.ndarray, start: np.ndarray, stop: np.ndarray,
                   n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per order 1..n: the time-weighted means of |model - exact| and of model -
    exact over [start, stop), each series holding its last sample, and the time
    both were known there."""
    index = np.concatenate([exact["order_id"], model["order_id"]]) - 1
    ts = np.concatenate([exact["ts_ns"], model["ts_ns"]])
    from_model = np.concatenate([np.zeros(len(exact), bool), np.ones(len(model), bool)])
    value = np.concatenate([exact["ahead"], model["ahead"]]).astype(np.float64)
    value[value < 0] = np.nan  # a level-2 order whose level was not seen: no estimate
    order = np.lexsort((ts, index))
    index, ts, from_model, value = index[order], ts[order], from_model[order], value[order]
    rows = np.arange(len(index))
    first = np.r_[True, index[1:] != index[:-1]] if len(index) else np.zeros(0, bool)
    group_start = np.maximum.accumulate(np.where(first, rows, 0)) if len(index) else rows

    def carried(mine: np.ndarray) -> np.ndarray:
        # Each series' last sample so far within the order (NaN before its first).
        at = np.maximum.accumulate(np.where(mine, rows, -1)) if len(rows) else rows
        known = at >= group_start
        return np.where(known, value[np.maximum(at, 0)], np.nan)

    exact_now = carried(~from_model)
    model_now = carried(from_model)
    following = np.r_[ts[1:], 0] if len(ts) else ts
    last = np.r_[index[1:] != index[:-1], True] if len(index) else np.zeros(0, bool)
    seg_end = np.where(last, stop[index] if len(index) else following, following)
    lo = np.clip(ts, start[index], stop[index]) if len(index) else ts
    hi = np.clip(seg_end, start[index], stop[index]) if len(index) else ts
    both = ~np.isnan(exact_now) & ~np.isnan(model_now)
    weight = np.where(both, (hi - lo).astype(np.float64), 0.0)
    difference = np.where(both, model_now - exact_now, 0.0)
    total = np.bincount(index, weights=weight, minlength=n)
    error = np.bincount(index, weights=np.abs(difference) * weight, minlength=n)
    signed = np.bincount(index, weights=difference * weight, minlength=n)
    with np.errstate(invalid="ignore", divide="ignore"):
        return error / total, signed / total, total
