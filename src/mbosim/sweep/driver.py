"""Parameter sweeps: one backtest per (input file, parameter combination), run in
batches of runs of one file on worker processes forked from this one, on an
embedded Dask local cluster, or on an existing Dask cluster.

Each batch gets a path, the strategy's name and its runs' parameters, a few
hundred bytes; it reads its file once on the worker, so recorded data never
travels through the scheduler. Results come back as they finish and are put in
place by the run's index: each run takes the first result that comes back for
it, so a run started again after its worker died still gives exactly one row.
On Dask, a batch's task key holds its runs' indices and the tasks are marked as
data producers, so the scheduler hands a worker one batch only when it is free:
a worker that dies takes only that batch with it, whose runs go again.

With an output folder, each run is kept in ``partial/`` as soon as it comes back,
so a sweep that is stopped can be resumed where it stopped; the whole table then
replaces the folder's result in one step (see `mbosim.analysis.folders`).
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import numbers
import os
import warnings
from collections.abc import Callable, Mapping, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any

from mbosim.analysis import folders
from mbosim.data import PartialBookWarning
from mbosim.simulation import STRATEGIES, Strategy, strategy_code, strategy_reference
from mbosim.simulation.parameters import parameter_fields
from mbosim.sweep.arguments import check_count, check_flag, grid_values, input_paths, run_settings, strategy_and_values
from mbosim.sweep.cluster import execute
from mbosim.sweep.folder import Folder, Wording
from mbosim.sweep.results import results_table
from mbosim.types import Fees, Latency

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["Done", "execute_sweep", "sweep"]


def sweep(inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]],
          strategy: str | type[Strategy] | Strategy, grid: Mapping[str, Any], *, scheduler: str | None = None,
          workers: int | None = None, latency: Latency = Latency(), fees: Fees = Fees(),
          multiplier: float | None = None,
          equity_interval_ns: int = 1_000_000_000, seed: int = 0, instrument: int | str | None = None,
          tick_size: float | None = None, progress: bool | None = None, retries: int | None = None,
          out: str | os.PathLike[str] | None = None, resume: bool = False, overwrite: bool = False,
          connect_timeout: float = 5.0, dashboard: bool = False, clock: str = "exchange",
          allow_large: bool = False, allow_crossed_book: bool = False) -> pd.DataFrame:
    """Backtests `strategy` on every input file with every combination of `grid`,
    as Dask tasks; returns one row per run.

    ``inputs``: DBN, LOBSTER or Parquet files (see `read_events`), as paths the
    workers can open (a shared file system) or URLs that fsspec reads
    (``s3://...`` with s3fs installed on the workers). ``strategy``: a name of
    `STRATEGIES`, a `Strategy` dataclass that the workers can unpickle, or an
    instance of one, whose parameters' values are held fixed (the grid's keys
    take the grid's values). ``grid``: parameter name -> values, typed or as text
    (``"5"``, ``"1e9"``), converted as `make_strategy` does; a value that is not
    of its parameter's type is refused at once, one that the strategy refuses
    gives error rows. The backtest's settings (``latency``, ``fees``,
    ``multiplier``, ``equity_interval_ns``, ``seed``) and the reader's
    (``instrument``, ``tick_size``, ``allow_large``), the clock that sequences our
    actions (``clock``) and ``allow_crossed_book`` (see `backtest`) are the same
    for every run; ``multiplier`` None takes each file's contract's (see
    `backtest`).

    ``scheduler``: None runs the sweep on ``workers`` worker processes of this
    machine (default: one per core): forked from this process on Linux when it
    runs no other thread and no dashboard is asked for; else on a
    `distributed.LocalCluster` with one thread each, listening on 127.0.0.1
    only, closed at the end (its worker processes import the main script again,
    so a script calls this under ``if __name__ == "__main__":``); ``dashboard=True`` serves its Dask dashboard on 127.0.0.1 and
    prints its address on stderr. An address (``"tcp://host:8786"``) uses that
    cluster's workers and leaves it running; a scheduler that does not connect
    and answer within ``connect_timeout`` seconds is refused (OSError).
    ``retries``: how often a run starts again after the worker running it died,
    before it is given up (default 3; on the embedded cluster, Dask's
    ``distributed.scheduler.allowed-failures``); an existing scheduler keeps its
    own setting. ``progress``: a progress bar over finished
    runs and a line on stderr per failed run (None: the bar only on a terminal;
    False: nothing printed).

    ``out``: a folder for the sweep's result. Each run is kept in
    ``out/partial/`` as it comes back; at the end ``results.parquet`` (the table)
    and ``manifest.json`` (strategy, its class and a hash of its code, grid, fixed
    parameters, the others' defaults, settings, inputs with size, modification
    time and SHA-256 of their content, files, version, run id) replace the
    folder's content in one step. A folder that holds a result already is refused
    unless ``overwrite=True`` (the old result stays until the new one is
    complete); ``resume=True`` keeps the runs of the sweep that was writing there
    (or of its finished result) and runs only the others, refusing one whose
    inputs' content, strategy code, strategy, grid, parameters or settings
    differ, naming what changed. A folder holding other files is refused; a
    result another writer put there meanwhile is never written into nor replaced
    (`mbosim.analysis.folders.TargetTaken`).

    The table has, in this order: ``input`` (the path as given), one column per
    grid key, one per fixed parameter, one per other parameter (at its default),
    every figure of `SUMMARY_FIELDS` (float64;
    Int64 for counts, positions and times), ``run_seconds`` (reading and
    backtest, on the worker), ``worker`` (its address) and ``error`` (``"Type:
    message"``; <NA> for a run that succeeded, whose figures are then all set).
    Rows come in the order of the inputs, then of the grid's combinations
    (`itertools.product` of the values, keys in the grid's order), whatever
    order the runs finished in.

    A warning about an input's data (a LOBSTER message file without its
    orderbook file: `PartialBookWarning`) is given here once per input, as
    reading the file would give it.
    """
    return execute_sweep(inputs, strategy, grid, scheduler=scheduler, workers=workers, latency=latency, fees=fees,
                  multiplier=multiplier, equity_interval_ns=equity_interval_ns, seed=seed, instrument=instrument,
                  tick_size=tick_size, progress=progress, retries=retries, out=out, resume=resume,
                  overwrite=overwrite, connect_timeout=connect_timeout, dashboard=dashboard, clock=clock,
                  allow_large=allow_large, allow_crossed_book=allow_crossed_book).results


@dataclasses.dataclass(frozen=True)
class Done:
    results: pd.DataFrame
    resumed: int  # runs whose rows were there before
    workers: int = 0  # workers that ran this sweep's other runs (not those of the runs resumed)


def execute_sweep(inputs: Any, strategy: Any, grid: Mapping[str, Any], *, scheduler: str | None, workers: int | None,
                  latency: Latency, fees: Fees, multiplier: float, equity_interval_ns: int, seed: int,
                  instrument: int | str | None, tick_size: float | None, progress: bool | None, retries: int | None,
                  out: str | os.PathLike[str] | None, resume: bool, overwrite: bool, connect_timeout: float,
                  dashboard: bool, clock: str = "exchange", allow_large: bool = False, allow_crossed_book: bool = False,
                  wording: Wording = Wording(),
                  draw: Callable[[pd.DataFrame, Path], dict[str, str] | None] | None = None) -> Done:
    """`sweep`, telling how many runs were resumed; `draw` adds pictures to the
    output folder before it is put in place and returns those it could not draw,
    with why."""
    cls, given = strategy_and_values(strategy)
    paths = input_paths(inputs)
    values, fixed, kinds = grid_values(cls, grid, given)
    settings = run_settings(latency, fees, multiplier, equity_interval_ns, seed, instrument, tick_size, clock,
                         allow_large, allow_crossed_book)
    if scheduler is not None:
        if not isinstance(scheduler, str):
            raise TypeError(f"scheduler must be an address like 'tcp://host:8786', not {scheduler!r}")
        for name, value in (("workers", workers), ("retries", retries), ("dashboard", dashboard or None)):
            if value is not None:
                raise ValueError(f"{name}= applies to the embedded local cluster; "
                                 f"the cluster at {scheduler} has its own")
    check_count("workers", workers, 1)
    check_count("retries", retries, 0)
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {progress!r}")
    for name, flag in (("resume", resume), ("overwrite", overwrite), ("dashboard", dashboard)):
        check_flag(name, flag)
    if isinstance(connect_timeout, bool) or not isinstance(connect_timeout, numbers.Real) \
            or not math.isfinite(connect_timeout) or connect_timeout <= 0:
        raise ValueError(f"connect_timeout must be a positive number of seconds, not {connect_timeout!r}")
    if out is None and (resume or overwrite):
        raise ValueError(f"{'resume' if resume else 'overwrite'}= applies to out=, the sweep's folder")
    if out is not None and not isinstance(out, (str, os.PathLike)):
        raise TypeError(f"out must be a path, not {type(out).__name__}")

    # Every parameter gets its column: those swept, those held fixed, then the others at their defaults.
    defaults = {key: field.default for key, (_, field) in parameter_fields(cls).items()
                if key not in values and key not in fixed and field.default is not dataclasses.MISSING}
    kinds = {**kinds, **{key: kind for key, (kind, _) in parameter_fields(cls).items() if key in defaults}}
    keys = [*values, *fixed, *defaults]
    combos = [{**dict(zip(values, combo)), **fixed, **defaults} for combo in itertools.product(*values.values())]
    runs = [(path, params) for path in paths for params in combos]
    # Workers build the strategy from its name, its FILE.py:CLASS (absolute) or MODULE:CLASS, or its class.
    task_strategy: str | type[Strategy] = cls.strategy_name() if STRATEGIES.get(cls.strategy_name()) is cls else cls
    if isinstance(strategy, str) and ":" in strategy:
        task_strategy = strategy_reference(strategy)
    folder = None
    outcomes: dict[int, dict[str, Any]] = {}
    if out is not None:
        # Hashed once here, not in every run: the inputs' content and the strategy's code.
        plan = {"strategy": cls.strategy_name(), "strategy_class": task_strategy if isinstance(task_strategy, str)
                and ":" in task_strategy else f"{cls.__module__}.{cls.__qualname__}",
                "strategy_code": strategy_code(cls), "grid": values, "fixed": fixed, "defaults": defaults,
                "settings": dataclasses.asdict(settings), "inputs": folders.describe_inputs(paths)}
        folder = Folder(out, plan, runs, keys, resume=resume, overwrite=overwrite, wording=wording)
        outcomes.update(folder.done)
    resumed = len(outcomes)
    todo = [index for index in range(len(runs)) if index not in outcomes]
    if todo:
        execute(runs, todo, task_strategy, settings, outcomes, scheduler=scheduler, workers=workers,
                 retries=retries, progress=progress, connect_timeout=float(connect_timeout),
                 dashboard=dashboard, grid_keys=list(values), keep=folder.keep if folder else None)
    # Each warning about the data once, here: the workers' own go nowhere a caller sees.
    for text in dict.fromkeys(text for index in todo for text in outcomes[index].get("warnings", ())):
        warnings.warn(text, PartialBookWarning, stacklevel=3)
    results = results_table(runs, keys, kinds, [outcomes[index] for index in range(len(runs))])
    if folder is not None:
        folder.finish(results, draw)
    return Done(results, resumed, len({outcomes[index]["worker"] for index in todo} - {None}))


# ---- the output folder ---------------------------------------------------------------------


# ---- reading a sweep's table ----------------------------------------------------------------
