"""Parameter sweeps: one backtest per (input file, parameter combination), run as
Dask tasks on an embedded local cluster or on an existing one.

Each task gets a path, the strategy's name and one combination of parameters, a
few hundred bytes; it reads its own file on the worker, so recorded data never
travels through the scheduler. Results come back as they finish and are put in
place by the run's index, which is part of the task's key: one key per run, one
result per key, so a run that the scheduler starts again after its worker died
still gives exactly one row.

Importing this module is cheap: pandas, Dask and matplotlib load on first use.
"""

from __future__ import annotations

import dataclasses
import itertools
import math
import multiprocessing
import numbers
import os
import re
import sys
import time
import uuid
from collections.abc import Iterable, Mapping, Sequence
from pathlib import Path, PurePosixPath
from typing import TYPE_CHECKING, Any

from mbosim.backtest import Fees, Latency, check_settings
from mbosim.strategies import Strategy, make_strategy, strategy_class

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

    from mbosim.events import Events

__all__ = ["rank_settings", "sweep", "sweep_figure", "sweep_heatmap"]

# Summary figures that are counts, positions or times (integers; the rest are
# floats). Their columns are nullable Int64, so a failed run's row holds <NA>
# without turning ns timestamps into inexact floats.
_INT_FIGURES = frozenset({
    "volume", "fills", "maker_fills", "taker_fills", "min_position", "max_position", "final_position",
    "orders", "cancels", "modifies", "callbacks", "rows", "start_ns", "end_ns",
})
# Columns of a sweep's table besides the parameters and the summary figures.
_RUN_COLUMNS = ("run_seconds", "worker", "error")
_GRID_DTYPES = {int: "int64", float: "float64", bool: "bool", str: "string"}
# Environment of the embedded cluster's worker processes: one thread each for the
# numeric and Arrow pools, so that N workers on N cores use N cores, not N^2 threads.
# Dask also sets MALLOC_TRIM_THRESHOLD_ to hand freed memory back to the system;
# that turns off glibc's adaptive mmap threshold, so every run's large arrays are
# mapped and unmapped anew (backtests measured 7% slower). None unsets it.
_WORKER_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
               "MALLOC_TRIM_THRESHOLD_": None}
_URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
_GUARD = ("a script that runs a sweep without a scheduler must do so under "
          "`if __name__ == \"__main__\":`, because the local cluster's worker processes import "
          "the script again when they start")


# ---- one run (on a worker) --------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class _Settings:
    """The backtest's settings shared by every run of a sweep (small and picklable)."""

    latency: Latency
    fees: Fees
    multiplier: float
    equity_interval_ns: int
    seed: int
    instrument: int | str | None
    tick_size: float | None


def _read(path: str, settings: _Settings) -> Events:
    """The events of `path`: a local file, or a URL (``s3://...``, ``file://...``)
    read through fsspec into a temporary copy, with a LOBSTER message file's
    orderbook file beside it when the store has one."""
    from mbosim._dispatch import read_events

    if not _URL.match(path):
        return read_events(path, instrument=settings.instrument, tick_size=settings.tick_size)
    import tempfile

    import fsspec

    fs, remote = fsspec.core.url_to_fs(path)
    name = PurePosixPath(remote).name
    with tempfile.TemporaryDirectory(prefix="mbosim-") as folder:
        local = Path(folder) / name
        fs.get_file(remote, str(local))
        match = re.fullmatch(r"(.*_)message(_\d+.*)", name)
        if match is not None:
            companion = str(PurePosixPath(remote).with_name(f"{match[1]}orderbook{match[2]}"))
            if fs.exists(companion):
                fs.get_file(companion, str(local.with_name(PurePosixPath(companion).name)))
        return read_events(local, instrument=settings.instrument, tick_size=settings.tick_size)


def _one_line(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {' '.join(str(exc).split())}"


def _run(path: str, strategy: str | type[Strategy], params: dict[str, Any],
         settings: _Settings) -> dict[str, Any]:
    """One backtest of a sweep, as a Dask task: builds the strategy, reads the file
    and runs. A fault of the run (bad file, refused parameter, a strategy that
    raises) comes back as its error text, so the sweep goes on."""
    from mbosim.backtest import backtest

    started = time.perf_counter()
    try:
        from distributed import get_worker

        worker: str | None = get_worker().address
    except (ImportError, ValueError):  # called outside a worker
        worker = None
    try:
        built = make_strategy(strategy, params) if isinstance(strategy, str) else strategy(**params)
        events = _read(path, settings)
        result = backtest(events, built, latency=settings.latency, fees=settings.fees,
                          multiplier=settings.multiplier, equity_interval_ns=settings.equity_interval_ns,
                          seed=settings.seed, progress=False)
        summary: dict[str, Any] | None = result.summary
        error = None
    except Exception as exc:  # noqa: BLE001 - any fault of one run becomes its row
        summary, error = None, _one_line(exc)
    return {"summary": summary, "error": error, "seconds": time.perf_counter() - started, "worker": worker}


# ---- checking the arguments ----------------------------------------------------------

def _strategy_class(strategy: str | type[Strategy]) -> type[Strategy]:
    if isinstance(strategy, str):
        return strategy_class(strategy)
    if isinstance(strategy, type) and issubclass(strategy, Strategy) and dataclasses.is_dataclass(strategy):
        return strategy
    raise TypeError("strategy must be a registered name or a Strategy dataclass, "
                    f"not {strategy!r}")


def _inputs(inputs: str | os.PathLike[str] | Iterable[str | os.PathLike[str]]) -> list[str]:
    items = [inputs] if isinstance(inputs, (str, os.PathLike)) else list(inputs)
    if not items:
        raise ValueError("inputs is empty: give at least one file")
    paths = []
    for item in items:
        if not isinstance(item, (str, os.PathLike)):
            raise TypeError(f"inputs must be paths, not {type(item).__name__}")
        path = os.fspath(item)
        if path in paths:
            raise ValueError(f"inputs holds {path!r} twice")
        paths.append(path)
    return paths


def _grid(cls: type[Strategy], grid: Mapping[str, Any]) -> tuple[dict[str, list[Any]], dict[str, Any]]:
    """The grid's values converted by the parameters' types, as `make_strategy` does,
    and those types. A value that is not of its parameter's type refuses the whole
    sweep; one the strategy itself refuses (``max_lots=0``) becomes that run's error
    row, as a product grid may hold combinations a strategy cannot take."""
    from mbosim.strategies import convert_parameter, parameter_types

    if not isinstance(grid, Mapping):
        raise TypeError(f"grid must be a mapping of parameter names to values, not {type(grid).__name__}")
    from mbosim.report import SUMMARY_FIELDS

    name = cls.strategy_name()
    types = parameter_types(cls)
    reserved = {"input", *SUMMARY_FIELDS, *_RUN_COLUMNS}
    converted: dict[str, list[Any]] = {}
    for key, values in grid.items():
        if key not in types:
            raise ValueError(f"{name}: unknown parameter {key!r}; its parameters: {', '.join(types)}")
        if key in reserved:
            raise ValueError(f"{name}: parameter {key!r} has the name of a column of the results")
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            values = [values]  # one value
        column = [convert_parameter(cls, key, value) for value in values]
        if not column:
            raise ValueError(f"grid[{key!r}] has no values")
        for value in column:
            if column.count(value) > 1:
                raise ValueError(f"grid[{key!r}] holds {value!r} twice")
        converted[key] = column
    return converted, {key: types[key] for key in converted}


def _settings(latency: Latency, fees: Fees, multiplier: float, equity_interval_ns: int, seed: int,
              instrument: int | str | None, tick_size: float | None) -> _Settings:
    check_settings(latency, fees, multiplier, equity_interval_ns, seed)  # once, not in every run
    if tick_size is not None and (isinstance(tick_size, bool) or not isinstance(tick_size, numbers.Real)
                                  or not math.isfinite(tick_size) or tick_size <= 0):
        raise ValueError(f"tick_size must be a positive number, not {tick_size!r}")
    return _Settings(latency, fees, float(multiplier), int(equity_interval_ns), int(seed), instrument,
                     None if tick_size is None else float(tick_size))


def _count(name: str, value: int | None, least: int) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Integral)
                              or value < least):
        raise ValueError(f"{name} must be an integer of at least {least}, not {value!r}")


# ---- the sweep -------------------------------------------------------------------------

def sweep(inputs: str | os.PathLike[str] | Sequence[str | os.PathLike[str]], strategy: str | type[Strategy],
          grid: Mapping[str, Any], *, scheduler: str | None = None, workers: int | None = None,
          latency: Latency = Latency(), fees: Fees = Fees(), multiplier: float = 1.0,
          equity_interval_ns: int = 1_000_000_000, seed: int = 0, instrument: int | str | None = None,
          tick_size: float | None = None, progress: bool | None = None,
          retries: int | None = None) -> pd.DataFrame:
    """Backtests `strategy` on every input file with every combination of `grid`,
    as Dask tasks; returns one row per run.

    ``inputs``: DBN, LOBSTER or Parquet files (see `read_events`), as paths the
    workers can open (a shared file system) or URLs that fsspec reads
    (``s3://...`` with s3fs installed on the workers). ``strategy``: a name of
    `STRATEGIES`, or a `Strategy` dataclass that the workers can unpickle.
    ``grid``: parameter name -> values, typed or as text (``"5"``, ``"1e9"``),
    converted as `make_strategy` does; a value that is not of its parameter's type
    is refused at once, one that the strategy refuses gives error rows. The
    backtest's settings (``latency``, ``fees``, ``multiplier``,
    ``equity_interval_ns``, ``seed``) and the reader's (``instrument``,
    ``tick_size``) are the same for every run.

    ``scheduler``: None starts a `distributed.LocalCluster` of ``workers`` worker
    processes (default: one per core) with one thread each, and closes it at the
    end (its worker processes import the main script again, so a script calls
    this under ``if __name__ == "__main__":``); an address (``"tcp://host:8786"``)
    uses that cluster's workers and leaves it running. ``retries``: how often the embedded cluster's scheduler starts a
    run again on another worker after the worker running it died, before the run
    is given up (Dask's ``distributed.scheduler.allowed-failures``, default 3); an
    existing scheduler keeps its own setting. ``progress``: a progress bar over
    finished runs and a line on stderr per failed run (None: the bar only on a
    terminal; False: nothing printed).

    The table has, in this order: ``input`` (the path as given), one column per
    grid key, every figure of `SUMMARY_FIELDS` (float64; Int64 for counts,
    positions and times), ``run_seconds`` (reading and backtest, on the worker),
    ``worker`` (its address) and ``error`` (``"Type: message"``; <NA> for a run
    that succeeded, whose figures are then all set). Rows come in the order of
    the inputs, then of the grid's combinations (`itertools.product` of the
    values, keys in the grid's order), whatever order the runs finished in.
    """
    cls = _strategy_class(strategy)
    paths = _inputs(inputs)
    values, kinds = _grid(cls, grid)
    settings = _settings(latency, fees, multiplier, equity_interval_ns, seed, instrument, tick_size)
    if scheduler is not None:
        if not isinstance(scheduler, str):
            raise TypeError(f"scheduler must be an address like 'tcp://host:8786', not {scheduler!r}")
        for name, value in (("workers", workers), ("retries", retries)):
            if value is not None:
                raise ValueError(f"{name}= applies to the embedded local cluster; "
                                 f"the cluster at {scheduler} has its own")
    _count("workers", workers, 1)
    _count("retries", retries, 0)
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {progress!r}")

    keys = list(values)
    combos = [dict(zip(keys, combo)) for combo in itertools.product(*values.values())]
    runs = [(path, params) for path in paths for params in combos]
    task_strategy: str | type[Strategy] = strategy if isinstance(strategy, str) else cls
    outcomes = _execute(runs, task_strategy, settings, scheduler=scheduler, workers=workers,
                        retries=retries, progress=progress)
    return _table(runs, keys, kinds, outcomes)


def _execute(runs: list[tuple[str, dict[str, Any]]], strategy: str | type[Strategy], settings: _Settings, *,
             scheduler: str | None, workers: int | None, retries: int | None,
             progress: bool | None) -> list[dict[str, Any]]:
    """Runs every run as a task; returns their outcomes in the order of `runs`."""
    import dask
    from distributed import Client, LocalCluster

    if scheduler is not None:
        with _connect(scheduler) as client:
            return _gather(client, runs, strategy, settings, progress)
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        # A worker process being started imports the main script again; a sweep at
        # the top of the script would start clusters without end.
        raise RuntimeError(_GUARD)
    config: dict[str, Any] = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in _WORKER_ENV.items()}
    # A worker holds only the run it is running; the rest wait at the scheduler. Runs
    # are long and their arguments tiny, so nothing is gained by queueing one ahead,
    # and a worker that dies takes only its own run with it.
    config["distributed.scheduler.worker-saturation"] = 1.0
    if retries is not None:
        config["distributed.scheduler.allowed-failures"] = retries
    with dask.config.set(config):
        try:
            cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                                   processes=True, dashboard_address=":0")
        except RuntimeError as exc:
            raise RuntimeError(f"the local cluster did not start ({exc}); {_GUARD}") from exc
    with cluster, Client(cluster, set_as_default=False) as client:
        return _gather(client, runs, strategy, settings, progress)


def _connect(scheduler: str) -> Any:
    """A client of the scheduler at `scheduler`, not made the default client of the
    session (dask.compute elsewhere keeps going where it went)."""
    import socket

    import dask
    from dask.utils import parse_timedelta
    from distributed import Client
    from distributed.comm import parse_address, parse_host_port

    scheme, location = parse_address(scheduler)
    if scheme in ("tcp", "tls"):
        # A Client that cannot connect keeps its event loop thread running, so a
        # scheduler that is not there is found out before one is made.
        host, port = parse_host_port(location)
        timeout = parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="s")
        try:
            socket.create_connection((host, port), timeout=timeout).close()
        except OSError as exc:
            raise OSError(f"no Dask scheduler answers at {scheduler}: {exc}") from None
    return Client(scheduler, set_as_default=False)


def _gather(client: Any, runs: list[tuple[str, dict[str, Any]]], strategy: str | type[Strategy],
            settings: _Settings, progress: bool | None) -> list[dict[str, Any]]:
    from distributed import as_completed
    from tqdm.auto import tqdm

    # One key per run, unique to this sweep: the scheduler keeps one result per key,
    # and the index in the key says where it goes. A task run again after its worker
    # died still has its one key, so it finishes its future once.
    prefix = f"mbosim-sweep-{uuid.uuid4().hex[:12]}"
    if progress is not False and not client.scheduler_info().get("workers"):
        print(f"sweep: the cluster at {client.scheduler.address} has no workers yet; the runs wait for one",
              file=sys.stderr)
    index_of: dict[str, int] = {}
    futures = []
    for index, (path, params) in enumerate(runs):
        local = path if _URL.match(path) else os.path.abspath(path)
        future = client.submit(_run, local, strategy, params, settings, key=f"{prefix}-{index}")
        index_of[future.key] = index
        futures.append(future)
    outcomes: dict[int, dict[str, Any]] = {}
    done: set[str] = set()
    bar = tqdm(total=len(runs), unit="run", desc="sweep", disable=None if progress is None else not progress)
    try:
        for future in as_completed(futures, loop=client.loop):  # this client, not the default one
            index = index_of[future.key]
            if index in outcomes:
                continue  # never expected: as_completed yields each future once
            try:
                # Waits again if the worker holding the result died meanwhile and the
                # scheduler is computing it anew.
                outcome = future.result()
            except Exception as exc:  # noqa: BLE001 - the task itself failed: its workers died
                outcome = {"summary": None, "error": _lost(exc), "seconds": math.nan, "worker": None}
            done.add(future.key)
            future.release()
            outcomes[index] = outcome
            bar.update()
            if outcome["error"] is not None and progress is not False:
                path, params = runs[index]
                setting = " ".join(f"{k}={v}" for k, v in params.items())
                bar.write(f"failed: {path}{' ' + setting if setting else ''}: {outcome['error']}", file=sys.stderr)
    finally:
        bar.close()
        pending = [f for f in futures if f.key not in done]
        if pending:  # interrupted: no more runs of this sweep on the cluster
            client.cancel(pending)
    missing = [i for i in range(len(runs)) if i not in outcomes]
    if missing:
        raise RuntimeError(f"{len(missing)} runs of the sweep gave no result")
    return [outcomes[i] for i in range(len(runs))]


def _lost(exc: BaseException) -> str:
    from distributed.scheduler import KilledWorker

    if isinstance(exc, KilledWorker):
        try:
            return (f"KilledWorker: {exc.allowed_failures + 1} workers died running it, "
                    f"the last {exc.last_worker.address}")
        except (AttributeError, IndexError, TypeError):
            pass
    return _one_line(exc)


def _table(runs: list[tuple[str, dict[str, Any]]], keys: list[str], kinds: dict[str, Any],
           outcomes: list[dict[str, Any]]) -> pd.DataFrame:
    import numpy as np
    import pandas as pd

    from mbosim.report import SUMMARY_FIELDS

    table: dict[str, Any] = {"input": pd.array([path for path, _ in runs], dtype="string")}
    for key in keys:
        column = [params[key] for _, params in runs]
        dtype = _GRID_DTYPES.get(kinds[key], "object")
        table[key] = pd.array(column, dtype="string") if dtype == "string" else np.array(column, dtype=dtype)
    for name in SUMMARY_FIELDS:
        figures = [None if o["summary"] is None else o["summary"][name] for o in outcomes]
        if name in _INT_FIGURES:
            table[name] = pd.array(figures, dtype="Int64")
        else:
            table[name] = np.array([math.nan if v is None else v for v in figures], dtype=np.float64)
    table["run_seconds"] = np.array([o["seconds"] for o in outcomes], dtype=np.float64)
    table["worker"] = pd.array([o["worker"] for o in outcomes], dtype="string")
    table["error"] = pd.array([o["error"] for o in outcomes], dtype="string")
    return pd.DataFrame(table)


# ---- reading a sweep's table ----------------------------------------------------------------

def _parameters(results: pd.DataFrame) -> list[str]:
    from mbosim.report import SUMMARY_FIELDS

    fixed = {"input", *SUMMARY_FIELDS, *_RUN_COLUMNS}
    return [column for column in results.columns if column not in fixed]


def _check_figure(results: pd.DataFrame, by: str) -> None:
    from mbosim.report import SUMMARY_FIELDS

    if by not in SUMMARY_FIELDS:
        raise ValueError(f"unknown figure {by!r}; one of: {', '.join(SUMMARY_FIELDS)}")
    missing = [c for c in ("input", by, "error") if c not in results.columns]
    if missing:
        raise ValueError(f"not a sweep's table: no column {missing[0]!r}")


def rank_settings(results: pd.DataFrame, by: str = "pnl", *, ascending: bool = False) -> pd.DataFrame:
    """One row per combination of a sweep's parameters, best first by the mean of
    the figure `by` (a key of `SUMMARY_FIELDS`) over the runs that succeeded:
    highest first, or lowest with ``ascending=True`` (for ``max_drawdown``,
    ``fees``). Columns: the parameters, ``{by}_mean``, ``{by}_min``, ``{by}_max``,
    ``runs`` (that succeeded) and ``failed``; combinations without a successful
    run come last."""
    import numpy as np
    import pandas as pd

    _check_figure(results, by)
    keys = _parameters(results)
    ok = results["error"].isna().to_numpy()
    figure = pd.to_numeric(results[by], errors="coerce").astype("float64").where(ok)
    frame = results[keys].copy()
    frame["_figure"], frame["_ok"] = figure, ok
    if keys:
        grouped = frame.groupby(keys, sort=False, dropna=False)
        stats = grouped.agg(mean=("_figure", "mean"), low=("_figure", "min"), high=("_figure", "max"),
                            runs=("_ok", "sum"), total=("_ok", "size")).reset_index()
    else:
        stats = pd.DataFrame({"mean": [figure.mean()], "low": [figure.min()], "high": [figure.max()],
                              "runs": [int(ok.sum())], "total": [len(ok)]})
    ranked = stats[keys].copy()
    ranked[f"{by}_mean"] = stats["mean"].astype(np.float64)
    ranked[f"{by}_min"] = stats["low"].astype(np.float64)
    ranked[f"{by}_max"] = stats["high"].astype(np.float64)
    ranked["runs"] = stats["runs"].astype(np.int64)
    ranked["failed"] = (stats["total"] - stats["runs"]).astype(np.int64)
    ranked = ranked.sort_values(f"{by}_mean", ascending=ascending, na_position="last", kind="stable")
    return ranked.reset_index(drop=True)


def sweep_figure(results: pd.DataFrame, by: str = "pnl", *, ascending: bool = False) -> Figure:
    """A heat map of a sweep over exactly two parameters: the mean of `by` over the
    inputs for each pair of values, the best cell outlined (highest, or lowest with
    ``ascending=True``)."""
    from mbosim._sweep_plot import heatmap

    _check_figure(results, by)
    keys = _parameters(results)
    if len(keys) != 2:
        raise ValueError(f"a heat map needs a grid of exactly two parameters, not {len(keys)}"
                         f"{': ' + ', '.join(keys) if keys else ''}")
    return heatmap(rank_settings(results, by, ascending=ascending), keys, by,
                   inputs=int(results["input"].nunique()))


def sweep_heatmap(results: pd.DataFrame, path: str | os.PathLike[str], by: str = "pnl", *,
                  ascending: bool = False) -> Path:
    """Writes `sweep_figure` as a PNG to `path`; returns it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = sweep_figure(results, by, ascending=ascending)
    target = Path(path)
    FigureCanvasAgg(figure)
    figure.savefig(target, format="png", dpi=100)
    return target
