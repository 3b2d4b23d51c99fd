"""Calibrating a level-2 queue model where the truth is known: its parameter
fitted on MBO data to the exact queues, then judged on data it was not fitted on.

The orders are those of a strategy (by default `QueueProbe`, whose orders wait
long enough for their queues to change) run exactly on each file; they are
replayed without reacting at the exact venue and, for each candidate
parameter, at the level-2 venue on the file's level-2 view (`paired`). The
objective is the mean over orders of each order's time-weighted mean |estimate
- exact| of the size ahead. The parameter is searched on a grid over its whole
range, then refined by golden-section search around the best grid point: the
objective is a step function of the parameter (fills are whole), which a
gradient or a local method alone would get stuck on."""

from __future__ import annotations

import copy
import dataclasses
import math
import os
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, Final

import numpy as np

from mbosim.data import Events, L2Events, to_l2
from mbosim.data.l2_derive import check_levels
from mbosim.simulation.backtest import backtest
from mbosim.simulation.l2_simulator import L2Simulator
from mbosim.simulation.paired import PairedOrders, Placements, Replay, compare, replay
from mbosim.simulation.probe import QueueProbe
from mbosim.simulation.queue_model import QUEUE_MODELS, QueueModel
from mbosim.simulation.simulator import Simulator
from mbosim.types import Clock, Latency

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["Calibration", "calibrate"]

_GRID: Final = 25  # points of the coarse search
_GOLDEN: Final = 12  # steps of the refinement
_RATIO: Final = (math.sqrt(5) - 1) / 2
# Per family: the parameter from a search variable t, and t's range.
_SEARCH: Final[dict[str, tuple[Callable[[float], float], float, float]]] = {
    "power": (math.exp, math.log(0.05), math.log(50.0)),
    "power2": (math.exp, math.log(0.05), math.log(50.0)),
    "power3": (math.exp, math.log(0.05), math.log(50.0)),
    # k = e^t - 1: dense near -1, where cancels are nearly all behind us.
    "cancel_curve": (lambda t: math.exp(t) - 1.0, math.log(0.0005), math.log(1.95)),
}


@dataclasses.dataclass
class Calibration:
    """What `calibrate` found: the fitted ``model`` (its ``fitted`` says on what,
    with the figures below), the ``curve`` of the objective over the parameters
    tried, and the ``table`` of the paired figures per sample (in, out) and file
    for the risk-averse model and the fitted one: orders, the mean absolute error
    and the bias of the size ahead, orders filled and units filled, and those of
    the exact venue."""

    model: QueueModel
    curve: pd.DataFrame
    table: pd.DataFrame

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the fitted model to a small JSON file that a backtest names as
        ``queue_model="path.json"`` (``--queue-model path.json``); returns the path."""
        return self.model.to_json(path)


@dataclasses.dataclass
class _File:
    """One file's placements and their exact replay."""

    name: str
    l2: L2Events
    placements: Placements
    exact: Replay
    fit: np.ndarray  # per placement: in the fitting sample
    test: np.ndarray  # per placement: out of sample


def calibrate(train: Events | Sequence[Events], family: str = "cancel_curve", *,
              test: Events | Sequence[Events] = (), split: float | None = None, strategy: Any = None,
              levels: int = 10, latency: Latency = Latency(), clock: Clock | str = Clock.EXCHANGE) -> Calibration:
    """Fits the parameter of queue model ``family`` (``power``, ``power2``,
    ``power3`` or ``cancel_curve``) on MBO files, where the queues are known.

    ``train``: the files to fit on. ``split``: a share from 0 to 1 of each train
    file's time from its first execution to its end: orders sent before it are
    fitted on, the rest judged out of sample. ``test``: files judged out of sample
    only. ``strategy``: whose orders (default: a `QueueProbe` pair every 5 s from
    each file's first execution, held 60 s). ``levels``: the depth of the level-2
    view. ``latency``: one entry latency for every order.
    """
    if family not in _SEARCH:
        fixed = [name for name in QUEUE_MODELS if name not in _SEARCH]
        if family in QUEUE_MODELS:
            raise ValueError(f"queue model {family} has no parameter to fit; fit one of {', '.join(_SEARCH)} "
                             f"({', '.join(fixed)} are graded as they are)")
        raise ValueError(f"queue model {family!r} does not exist; fit one of {', '.join(_SEARCH)}")
    trains = _files(train, "train")
    tests = _files(test, "test") if not isinstance(test, Sequence) or len(test) else []
    if not trains:
        raise ValueError("give at least one MBO file to fit on")
    if split is not None and not (isinstance(split, (int, float)) and not isinstance(split, bool) and 0 < split < 1):
        raise ValueError(f"split must be a number between 0 and 1, not {split!r}")
    depth = check_levels(levels)
    if latency.entry_samples_ns is not None:
        raise ValueError("calibration replays orders with one entry latency; give Latency(entry_ns=...)")
    files = [_prepare(events, strategy, depth, latency, clock, split, fitted=True) for events in trains]
    files += [_prepare(events, strategy, depth, latency, clock, None, fitted=False) for events in tests]
    if not any(f.fit.any() for f in files):
        raise ValueError("no orders to fit on: the strategy sent none in the fitting sample")

    cache: dict[tuple[int, float | None], PairedOrders] = {}

    def paired(index: int, model: QueueModel) -> PairedOrders:
        key = (index, model.param if model.name != "risk_averse" else None)
        if key not in cache:
            f = files[index]
            model_replay = replay(L2Simulator(f.l2, queue_model=model, clock=clock), f.placements, latency.entry_ns)
            cache[key] = compare(f.exact, model_replay)
        return cache[key]

    def objective(param: float) -> float:
        model = QueueModel(family, param)
        errors = [paired(i, model).ahead_error[f.fit] for i, f in enumerate(files) if f.fit.any()]
        values = np.concatenate(errors)
        values = values[~np.isnan(values)]
        return float(values.mean()) if len(values) else math.inf

    to_param, low, high = _SEARCH[family]
    tried: dict[float, float] = {}

    def at(t: float) -> float:
        param = _clamped(family, to_param(t))
        if param not in tried:
            tried[param] = objective(param)
        return tried[param]

    grid = np.linspace(low, high, _GRID)
    values = [at(t) for t in grid]
    best = int(np.argmin(values))
    a, b = grid[max(best - 1, 0)], grid[min(best + 1, _GRID - 1)]
    c, d = b - _RATIO * (b - a), a + _RATIO * (b - a)
    for _ in range(_GOLDEN):  # golden-section search inside the best grid point's neighbours
        if at(c) <= at(d):
            b, d = d, c
            c = b - _RATIO * (b - a)
        else:
            a, c = c, d
            d = a + _RATIO * (b - a)
    param = min(tried, key=lambda p: (tried[p], p))

    import pandas as pd

    fitted = QueueModel(family, param)
    rows = []
    for sample, mask_of in (("in sample", lambda f: f.fit), ("out of sample", lambda f: f.test)):
        for i, f in enumerate(files):
            if not mask_of(f).any():
                continue
            for name, model in (("risk_averse", QueueModel("risk_averse")), (str(fitted), fitted)):
                rows.append({"sample": sample, "file": f.name.split(" | ")[1], "model": name,
                             **_figures([(paired(i, model), mask_of(f))])})
    table = pd.DataFrame(rows)
    curve = pd.DataFrame(sorted(tried.items()), columns=[fitted.param_name, "ahead_mae"])
    results = [{key: (None if isinstance(value, float) and math.isnan(value) else value)
                for key, value in row.items()} for row in rows]
    fitted = dataclasses.replace(fitted, fitted={
        "family": family, "param": param, "levels": depth, "entry_ns": latency.entry_ns, "split": split,
        "strategy": files[0].name.split(" | ")[0], "objective": "mean over orders of the time-weighted mean "
        "|estimated - exact size ahead| (units)", "in_sample_ahead_mae": tried[param], "results": results,
    })
    return Calibration(model=fitted, curve=curve, table=table)


def _files(value: Events | Sequence[Events], what: str) -> list[Events]:
    items = [value] if isinstance(value, (Events, L2Events)) else list(value)
    for item in items:
        if isinstance(item, L2Events):
            raise TypeError(f"calibration needs MBO files, where the exact queues are known; a {what} file is "
                            "level-2 (L2Events)")
        if not isinstance(item, Events):
            raise TypeError(f"{what} files must be Events, not {type(item).__name__}")
    return items


def _first_execution(events: Events) -> int:
    executions = np.flatnonzero(((events.action == ord("T")) | (events.action == ord("F")))
                                & ((events.side == ord("B")) | (events.side == ord("A"))))
    return int(events.ts_ns[executions[0]]) if len(executions) else int(events.ts_ns[0])


def _prepare(events: Events, strategy: Any, levels: int, latency: Latency, clock: Clock | str,
             split: float | None, *, fitted: bool) -> _File:
    start = _first_execution(events)
    chosen = copy.deepcopy(strategy) if strategy is not None else QueueProbe(start_ns=start)
    exact_run = backtest(events, chosen, latency=latency, clock=clock, progress=False)
    placements = Placements.from_orders(exact_run.orders)
    exact = replay(Simulator(events, clock=clock), placements, latency.entry_ns)
    if not fitted:
        fit, test = np.zeros(len(placements), bool), np.ones(len(placements), bool)
    elif split is None:
        fit, test = np.ones(len(placements), bool), np.zeros(len(placements), bool)
    else:
        cut = start + split * (int(events.ts_ns[-1]) - start)
        fit = placements.sent_ns < cut
        test = ~fit
    name = f"{exact_run.strategy} | {events.instrument} {events.date or ''} [{events.source}]"
    return _File(name=name, l2=to_l2(events, levels), placements=placements, exact=exact, fit=fit, test=test)


def _figures(parts: list[tuple[PairedOrders, np.ndarray]]) -> dict[str, Any]:
    error = np.concatenate([p.ahead_error[mask] for p, mask in parts])
    exact_filled = np.concatenate([p.exact_filled[mask] for p, mask in parts])
    model_filled = np.concatenate([p.model_filled[mask] for p, mask in parts])
    known = error[~np.isnan(error)]
    fills, exact_fills = int(np.count_nonzero(model_filled)), int(np.count_nonzero(exact_filled))
    volume, exact_volume = int(model_filled.sum()), int(exact_filled.sum())
    bias = np.concatenate([p.ahead_bias[mask] for p, mask in parts])
    bias = bias[~np.isnan(bias)]
    return {"orders": int(len(error)), "paired": int(len(known)),
            "ahead_mae": float(known.mean()) if len(known) else math.nan,
            "ahead_bias": float(bias.mean()) if len(bias) else math.nan,
            "fills": fills, "fills_exact": exact_fills,
            "fills_vs_exact": fills / exact_fills - 1 if exact_fills else math.nan,
            "volume": volume, "volume_exact": exact_volume,
            "volume_vs_exact": volume / exact_volume - 1 if exact_volume else math.nan}


def _clamped(family: str, value: float) -> float:
    """A parameter inside its family's range, rounded so that repeats hit the cache."""
    kind = QUEUE_MODELS[family]
    value = round(value, 6)
    if kind.low is not None and value <= kind.low:
        value = kind.low + 1e-6
    if kind.high is not None and (value > kind.high or (value == kind.high and not kind.high_included)):
        value = kind.high - 1e-6
    return value
