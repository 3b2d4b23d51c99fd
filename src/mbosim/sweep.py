"""Parameter sweeps: one backtest per (input file, parameter combination), run as
Dask tasks on an embedded local cluster or on an existing one.

Each task gets a path, the strategy's name and one combination of parameters, a
few hundred bytes; it reads its own file on the worker, so recorded data never
travels through the scheduler. Results come back as they finish and are put in
place by the run's index, which is part of the task's key: one key per run, one
result per key, so a run that the scheduler starts again after its worker died
still gives exactly one row. The tasks are marked as data producers, so the
scheduler queues them and hands a worker one only when it is free: a worker holds
one run at a time, and one that dies takes only that run with it.

With an output folder, each run is kept in ``partial/`` as soon as it comes back,
so a sweep that is stopped can be resumed where it stopped; the whole table then
replaces the folder's result in one step (see `mbosim._output`).

Importing this module is cheap: pandas, Dask and matplotlib load on first use.
"""

from __future__ import annotations

import dataclasses
import itertools
import json
import math
import multiprocessing
import numbers
import os
import re
import sys
import time
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path, PurePosixPath
from typing import TYPE_CHECKING, Any

from mbosim import _output
from mbosim._types import Clock
from mbosim.backtest import Fees, Latency, check_settings
from mbosim.strategies import STRATEGIES, Strategy, make_strategy, strategy_class, strategy_reference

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
    "orders", "cancels", "modifies", "callbacks", "rows", "start_ns", "end_ns", "orders_rested", "orders_rejected",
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
_PARTIAL = "partial"  # the folder of finished runs inside a sweep's output folder
# What must be equal for a sweep to resume another one's finished runs (and the version).
_SAME = ("strategy", "strategy_class", "grid", "fixed", "settings", "inputs")


# ---- one run (on a worker) --------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class _Settings:
    """The backtest's settings shared by every run of a sweep (small and picklable)."""

    latency: Latency
    fees: Fees
    multiplier: float | None  # None: each file's contract's, or 1
    equity_interval_ns: int
    seed: int
    instrument: int | str | None
    tick_size: float | None
    clock: str = "exchange"
    allow_large: bool = False
    allow_crossed_book: bool = False


def _read(path: str, settings: _Settings) -> Events:
    """The events of `path`: a local file, or a URL (``s3://...``, ``file://...``)
    read through fsspec into a temporary copy, with a LOBSTER message file's
    orderbook file beside it when the store has one."""
    from mbosim._dispatch import read_events
    from mbosim._lobster import orderbook_name

    if not _URL.match(path):
        return read_events(path, instrument=settings.instrument, tick_size=settings.tick_size,
                           allow_large=settings.allow_large)
    import tempfile

    import fsspec

    fs, remote = fsspec.core.url_to_fs(path)
    name = PurePosixPath(remote).name
    with tempfile.TemporaryDirectory(prefix="mbosim-") as folder:
        local = Path(folder) / name
        fs.get_file(remote, str(local))
        companion_name = orderbook_name(name)
        if companion_name is not None:
            companion = str(PurePosixPath(remote).with_name(companion_name))
            if fs.exists(companion):
                fs.get_file(companion, str(local.with_name(PurePosixPath(companion).name)))
        return read_events(local, instrument=settings.instrument, tick_size=settings.tick_size,
                           allow_large=settings.allow_large)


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
                          seed=settings.seed, progress=False, clock=settings.clock,
                          allow_crossed_book=settings.allow_crossed_book)
        summary: dict[str, Any] | None = result.summary
        error = None
    except Exception as exc:  # noqa: BLE001 - any fault of one run becomes its row
        summary, error = None, _one_line(exc)
    return {"summary": summary, "error": error, "seconds": time.perf_counter() - started, "worker": worker}


# ---- checking the arguments ----------------------------------------------------------

def _strategy(strategy: str | type[Strategy] | Strategy) -> tuple[type[Strategy], dict[str, Any]]:
    """The strategy's class and, for an instance, its parameters' values."""
    if isinstance(strategy, str):
        return strategy_class(strategy), {}
    if isinstance(strategy, type) and issubclass(strategy, Strategy) and dataclasses.is_dataclass(strategy):
        return strategy, {}
    if isinstance(strategy, Strategy) and dataclasses.is_dataclass(strategy):
        return type(strategy), strategy.params()
    raise TypeError("strategy must be a registered name, FILE.py:CLASS, MODULE:CLASS, a Strategy dataclass or "
                    f"an instance of one, not {strategy!r}")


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


def _grid(cls: type[Strategy], grid: Mapping[str, Any],
          fixed: Mapping[str, Any]) -> tuple[dict[str, list[Any]], dict[str, Any], dict[str, Any]]:
    """The grid's values and the fixed parameters (those of `fixed` not in the
    grid) converted by the parameters' types, as `make_strategy` does, and those
    types. A value that is not of its parameter's type refuses the whole sweep;
    one the strategy itself refuses (``max_lots=0``) becomes that run's error
    row, as a product grid may hold combinations a strategy cannot take."""
    from mbosim.report import SUMMARY_FIELDS
    from mbosim.strategies import convert_parameter, parameter_types

    if not isinstance(grid, Mapping):
        raise TypeError(f"grid must be a mapping of parameter names to values, not {type(grid).__name__}")
    name = cls.strategy_name()
    types = parameter_types(cls)
    reserved = {"input", *SUMMARY_FIELDS, *_RUN_COLUMNS}
    for key in (*grid, *fixed):
        if key not in types:
            raise ValueError(f"{name}: unknown parameter {key!r}; its parameters: {', '.join(types)}")
        if key in reserved:
            raise ValueError(f"{name}: parameter {key!r} has the name of a column of the results")
    converted: dict[str, list[Any]] = {}
    for key, values in grid.items():
        if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
            values = [values]  # one value
        column = [convert_parameter(cls, key, value) for value in values]
        if not column:
            raise ValueError(f"grid[{key!r}] has no values")
        for value in column:
            if column.count(value) > 1:
                raise ValueError(f"grid[{key!r}] holds {value!r} twice")
        converted[key] = column
    held = {key: convert_parameter(cls, key, value) for key, value in fixed.items() if key not in grid}
    return converted, held, {key: types[key] for key in (*converted, *held)}


def _settings(latency: Latency, fees: Fees, multiplier: float, equity_interval_ns: int, seed: int,
              instrument: int | str | None, tick_size: float | None, clock: str = "exchange",
              allow_large: bool = False, allow_crossed_book: bool = False) -> _Settings:
    check_settings(latency, fees, multiplier, equity_interval_ns, seed)  # once, not in every run
    if tick_size is not None and (isinstance(tick_size, bool) or not isinstance(tick_size, numbers.Real)
                                  or not math.isfinite(tick_size) or tick_size <= 0):
        raise ValueError(f"tick_size must be a positive number, not {tick_size!r}")
    return _Settings(latency, fees, None if multiplier is None else float(multiplier), int(equity_interval_ns),
                     int(seed), instrument,
                     None if tick_size is None else float(tick_size), Clock(clock).value, bool(allow_large),
                     bool(allow_crossed_book))


def _count(name: str, value: int | None, least: int) -> None:
    if value is not None and (isinstance(value, bool) or not isinstance(value, numbers.Integral)
                              or value < least):
        raise ValueError(f"{name} must be an integer of at least {least}, not {value!r}")


def _flag(name: str, value: object) -> None:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {value!r}")


# ---- the sweep -------------------------------------------------------------------------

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

    ``scheduler``: None starts a `distributed.LocalCluster` of ``workers`` worker
    processes (default: one per core) with one thread each, listening on
    127.0.0.1 only, and closes it at the end (its worker processes import the
    main script again, so a script calls this under ``if __name__ ==
    "__main__":``); ``dashboard=True`` serves its Dask dashboard on 127.0.0.1 and
    prints its address on stderr. An address (``"tcp://host:8786"``) uses that
    cluster's workers and leaves it running; a scheduler that does not connect
    and answer within ``connect_timeout`` seconds is refused (OSError).
    ``retries``: how often the embedded cluster's scheduler starts a run again
    on another worker after the worker running it died, before the run is given
    up (Dask's ``distributed.scheduler.allowed-failures``, default 3); an existing
    scheduler keeps its own setting. ``progress``: a progress bar over finished
    runs and a line on stderr per failed run (None: the bar only on a terminal;
    False: nothing printed).

    ``out``: a folder for the sweep's result. Each run is kept in
    ``out/partial/`` as it comes back; at the end ``results.parquet`` (the table)
    and ``manifest.json`` (strategy, grid, fixed parameters, settings, inputs with
    size and modification time, files, version, run id) replace the folder's
    content in one step. A folder that holds a result already is refused unless
    ``overwrite=True`` (the old result stays until the new one is complete);
    ``resume=True`` keeps the runs of the sweep that was writing there (or of
    its finished result) and runs only the others, refusing one whose strategy,
    grid, fixed parameters, settings or inputs differ. A folder holding other
    files is refused.

    The table has, in this order: ``input`` (the path as given), one column per
    grid key, one per fixed parameter, every figure of `SUMMARY_FIELDS` (float64;
    Int64 for counts, positions and times), ``run_seconds`` (reading and
    backtest, on the worker), ``worker`` (its address) and ``error`` (``"Type:
    message"``; <NA> for a run that succeeded, whose figures are then all set).
    Rows come in the order of the inputs, then of the grid's combinations
    (`itertools.product` of the values, keys in the grid's order), whatever
    order the runs finished in.
    """
    return _sweep(inputs, strategy, grid, scheduler=scheduler, workers=workers, latency=latency, fees=fees,
                  multiplier=multiplier, equity_interval_ns=equity_interval_ns, seed=seed, instrument=instrument,
                  tick_size=tick_size, progress=progress, retries=retries, out=out, resume=resume,
                  overwrite=overwrite, connect_timeout=connect_timeout, dashboard=dashboard, clock=clock,
                  allow_large=allow_large, allow_crossed_book=allow_crossed_book).results


@dataclasses.dataclass(frozen=True)
class _Wording:
    """How refusals about the output folder name it and the ways out."""

    label: Callable[[str], str] = str
    overwrite: str = "pass overwrite=True to replace it"
    resume: str = "resume=True"
    restart: str = "overwrite=True"


@dataclasses.dataclass(frozen=True)
class _Done:
    results: pd.DataFrame
    resumed: int  # runs whose rows were there before


def _sweep(inputs: Any, strategy: Any, grid: Mapping[str, Any], *, scheduler: str | None, workers: int | None,
           latency: Latency, fees: Fees, multiplier: float, equity_interval_ns: int, seed: int,
           instrument: int | str | None, tick_size: float | None, progress: bool | None, retries: int | None,
           out: str | os.PathLike[str] | None, resume: bool, overwrite: bool, connect_timeout: float,
           dashboard: bool, clock: str = "exchange", allow_large: bool = False, allow_crossed_book: bool = False,
           wording: _Wording = _Wording(),
           draw: Callable[[pd.DataFrame, Path], None] | None = None) -> _Done:
    """`sweep`, telling how many runs were resumed; `draw` adds files to the
    output folder before it is put in place."""
    cls, given = _strategy(strategy)
    paths = _inputs(inputs)
    values, fixed, kinds = _grid(cls, grid, given)
    settings = _settings(latency, fees, multiplier, equity_interval_ns, seed, instrument, tick_size, clock,
                         allow_large, allow_crossed_book)
    if scheduler is not None:
        if not isinstance(scheduler, str):
            raise TypeError(f"scheduler must be an address like 'tcp://host:8786', not {scheduler!r}")
        for name, value in (("workers", workers), ("retries", retries), ("dashboard", dashboard or None)):
            if value is not None:
                raise ValueError(f"{name}= applies to the embedded local cluster; "
                                 f"the cluster at {scheduler} has its own")
    _count("workers", workers, 1)
    _count("retries", retries, 0)
    if progress is not None and not isinstance(progress, bool):
        raise TypeError(f"progress must be True, False or None, not {progress!r}")
    for name, flag in (("resume", resume), ("overwrite", overwrite), ("dashboard", dashboard)):
        _flag(name, flag)
    if isinstance(connect_timeout, bool) or not isinstance(connect_timeout, numbers.Real) \
            or not math.isfinite(connect_timeout) or connect_timeout <= 0:
        raise ValueError(f"connect_timeout must be a positive number of seconds, not {connect_timeout!r}")
    if out is None and (resume or overwrite):
        raise ValueError(f"{'resume' if resume else 'overwrite'}= applies to out=, the sweep's folder")
    if out is not None and not isinstance(out, (str, os.PathLike)):
        raise TypeError(f"out must be a path, not {type(out).__name__}")

    keys = [*values, *fixed]
    combos = [{**dict(zip(values, combo)), **fixed} for combo in itertools.product(*values.values())]
    runs = [(path, params) for path in paths for params in combos]
    # Workers build the strategy from its name, its FILE.py:CLASS (absolute) or MODULE:CLASS, or its class.
    task_strategy: str | type[Strategy] = cls.strategy_name() if STRATEGIES.get(cls.strategy_name()) is cls else cls
    if isinstance(strategy, str) and ":" in strategy:
        task_strategy = strategy_reference(strategy)
    folder = None
    outcomes: dict[int, dict[str, Any]] = {}
    if out is not None:
        plan = {"strategy": cls.strategy_name(), "strategy_class": task_strategy if isinstance(task_strategy, str)
                and ":" in task_strategy else f"{cls.__module__}.{cls.__qualname__}",
                "grid": values, "fixed": fixed, "settings": dataclasses.asdict(settings),
                "inputs": _output.describe_inputs(paths)}
        folder = _Folder(out, plan, runs, keys, resume=resume, overwrite=overwrite, wording=wording)
        outcomes.update(folder.done)
    resumed = len(outcomes)
    todo = [index for index in range(len(runs)) if index not in outcomes]
    if todo:
        _execute(runs, todo, task_strategy, settings, outcomes, scheduler=scheduler, workers=workers,
                 retries=retries, progress=progress, connect_timeout=float(connect_timeout),
                 dashboard=dashboard, grid_keys=list(values), keep=folder.keep if folder else None)
    results = _table(runs, keys, kinds, [outcomes[index] for index in range(len(runs))])
    if folder is not None:
        folder.finish(results, draw)
    return _Done(results, resumed)


def _execute(runs: list[tuple[str, dict[str, Any]]], todo: list[int], strategy: str | type[Strategy],
             settings: _Settings, outcomes: dict[int, dict[str, Any]], *, scheduler: str | None,
             workers: int | None, retries: int | None, progress: bool | None, connect_timeout: float,
             dashboard: bool, grid_keys: list[str], keep: Callable[[int, dict[str, Any]], None] | None) -> None:
    """Runs the runs of `todo` (indices into `runs`) as tasks, putting each outcome
    into `outcomes` and handing it to `keep` as it comes back."""
    import dask
    from distributed import Client, LocalCluster

    def gather(client: Any) -> None:
        _gather(client, runs, todo, strategy, settings, outcomes, progress, grid_keys, keep)

    if scheduler is not None:
        with _connect(scheduler, connect_timeout) as client:
            return gather(client)
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        # A worker process being started imports the main script again; a sweep at
        # the top of the script would start clusters without end.
        raise RuntimeError(_GUARD)
    config: dict[str, Any] = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in _WORKER_ENV.items()}
    # A free worker takes one queued run (the tasks are marked as data producers);
    # the rest wait at the scheduler, so a worker that dies takes only its own run.
    config["distributed.scheduler.worker-saturation"] = 1.0
    if not dashboard:
        # The scheduler and workers serve HTTP even without a dashboard (logs among
        # it); with no routes they serve nothing.
        config["distributed.scheduler.http.routes"] = []
        config["distributed.worker.http.routes"] = []
    if retries is not None:
        config["distributed.scheduler.allowed-failures"] = retries
    with dask.config.set(config):
        try:
            # The scheduler's HTTP server on a free port (its default, 8787, may be taken).
            cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                                   processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                   scheduler_kwargs={"dashboard": dashboard})
        except RuntimeError as exc:
            raise RuntimeError(f"the local cluster did not start ({exc}); {_GUARD}") from exc
    with cluster, Client(cluster, set_as_default=False) as client:
        if dashboard:
            print(f"sweep: dashboard at {cluster.dashboard_link}", file=sys.stderr)
        gather(client)


def _connect(scheduler: str, timeout: float) -> Any:
    """A client of the scheduler at `scheduler`, not made the default client of the
    session (dask.compute elsewhere keeps going where it went). A scheduler that
    does not connect and answer Dask's handshake within `timeout` s is refused
    before the client is made: a Client kept waiting keeps its event loop thread."""
    import asyncio
    import socket
    from concurrent.futures import ThreadPoolExecutor

    from distributed import Client
    from distributed.comm import parse_address, parse_host_port

    scheme, location = parse_address(scheduler)
    if scheme in ("tcp", "tls"):
        host, port = parse_host_port(location)
        try:
            socket.create_connection((host, port), timeout=timeout).close()
        except TimeoutError:
            raise OSError(f"no Dask scheduler answers at {scheduler} within {timeout:g} s") from None
        except OSError as exc:
            raise OSError(f"no Dask scheduler answers at {scheduler}: {exc}") from None
    with ThreadPoolExecutor(1, thread_name_prefix="mbosim-connect") as pool:
        # A thread of its own, so that this works where an event loop runs already (Jupyter).
        identity = pool.submit(asyncio.run, _identity(scheduler, timeout)).result()
    if identity in ("Worker", "Nanny"):
        raise OSError(f"{scheduler} is a Dask {identity.lower()}, not a scheduler")
    return Client(scheduler, set_as_default=False, timeout=timeout)


async def _identity(scheduler: str, timeout: float) -> str:
    """What answers at `scheduler` (``"Scheduler"``), through Dask's own
    handshake, all within `timeout` seconds."""
    import asyncio

    from distributed.comm import connect
    from distributed.security import Security

    arguments = Security().get_connection_args("client")
    if scheduler.startswith("tls://") and arguments.get("ssl_context") is None:
        raise ValueError(f"{scheduler}: a tls:// scheduler needs Dask's TLS settings "
                         "(distributed.comm.tls.* in the Dask configuration)")

    async def ask() -> Any:
        comm = await connect(scheduler, timeout=timeout, **arguments)
        try:
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    try:
        reply = await asyncio.wait_for(ask(), timeout)
    except (asyncio.TimeoutError, TimeoutError):
        raise OSError(f"no Dask scheduler answers at {scheduler} within {timeout:g} s") from None
    except Exception as exc:  # noqa: BLE001 - whatever garbage came back, the message is the same
        if isinstance(exc, OSError) and str(exc).startswith("Timed out"):
            raise OSError(f"no Dask scheduler answers at {scheduler} within {timeout:g} s") from None
        raise OSError(f"{scheduler} does not speak the Dask protocol") from exc
    if not isinstance(reply, dict) or not isinstance(reply.get("type"), str):
        raise OSError(f"{scheduler} does not speak the Dask protocol")
    return reply["type"]


def _submit(client: Any, runs: list[tuple[str, dict[str, Any]]], todo: list[int], strategy: str | type[Strategy],
            settings: _Settings, prefix: str) -> dict[Any, int]:
    """Sends the runs of `todo` to the scheduler in one graph; returns their futures'
    run indices by future."""
    import inspect

    def path(index: int) -> str:
        return _where(runs[index][0])

    keys = {f"{prefix}-{index}": index for index in todo}
    try:
        from dask._task_spec import Task
        producer = "_data_producer" in inspect.signature(Task).parameters
    except ImportError:
        producer = False
    if not producer:  # an older Dask: the scheduler queues only large groups of tasks
        return {client.submit(_run, path(index), strategy, runs[index][1], settings, key=key): index
                for key, index in keys.items()}
    graph = {key: Task(key, _run, path(index), strategy, runs[index][1], settings, _data_producer=True)
             for key, index in keys.items()}
    futures = client.get(graph, list(keys), sync=False)
    return {future: keys[future.key] for future in futures}


def _where(path: str) -> str:
    """Where a run's input is, wherever the worker runs: a URL, or an absolute path."""
    return path if _URL.match(path) else os.path.abspath(path)


def _gather(client: Any, runs: list[tuple[str, dict[str, Any]]], todo: list[int], strategy: str | type[Strategy],
            settings: _Settings, outcomes: dict[int, dict[str, Any]], progress: bool | None, grid_keys: list[str],
            keep: Callable[[int, dict[str, Any]], None] | None) -> None:
    from distributed import as_completed
    from tqdm.auto import tqdm

    # One key per run, unique to this sweep: the scheduler keeps one result per key,
    # and the index in the key says where it goes. A task run again after its worker
    # died still has its one key, so it finishes its future once.
    prefix = f"mbosim-sweep-{uuid.uuid4().hex[:12]}"
    if progress is not False and not client.scheduler_info().get("workers"):
        print(f"sweep: the cluster at {client.scheduler.address} has no workers yet; the runs wait for one",
              file=sys.stderr)
    index_of = _submit(client, runs, todo, strategy, settings, prefix)
    done: set[Any] = set()
    bar = tqdm(total=len(todo), unit="run", desc="sweep", disable=None if progress is None else not progress)
    try:
        for future in as_completed(list(index_of), loop=client.loop):  # this client, not the default one
            index = index_of[future]
            if index in outcomes:
                continue  # never expected: as_completed yields each future once
            try:
                # Waits again if the worker holding the result died meanwhile and the
                # scheduler is computing it anew.
                outcome = future.result()
            except Exception as exc:  # noqa: BLE001 - the task itself failed: its workers died
                outcome = {"summary": None, "error": _lost(exc), "seconds": math.nan, "worker": None}
            done.add(future)
            future.release()
            outcomes[index] = outcome
            if keep is not None:
                keep(index, outcome)
            bar.update()
            if outcome["error"] is not None and progress is not False:
                path, params = runs[index]
                setting = " ".join(f"{k}={params[k]}" for k in grid_keys)
                bar.write(f"failed: {path}{' ' + setting if setting else ''}: {outcome['error']}", file=sys.stderr)
    finally:
        bar.close()
        pending = [f for f in index_of if f not in done]
        if pending:  # interrupted: no more runs of this sweep on the cluster
            client.cancel(pending)
    missing = [i for i in todo if i not in outcomes]
    if missing:
        raise RuntimeError(f"{len(missing)} runs of the sweep gave no result")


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


def _outcome(row: dict[str, Any]) -> dict[str, Any]:
    """The outcome a row of `_table` was made from (a row as plain values, None
    for NA and for NaN)."""
    from mbosim.report import SUMMARY_FIELDS

    summary = None
    if row["error"] is None:
        summary = {name: int(row[name]) if name in _INT_FIGURES
                   else math.nan if row[name] is None else float(row[name]) for name in SUMMARY_FIELDS}
    seconds = row["run_seconds"]
    return {"summary": summary, "error": row["error"], "seconds": math.nan if seconds is None else float(seconds),
            "worker": row["worker"]}


# ---- the output folder ---------------------------------------------------------------------

class _Folder:
    """A sweep's output folder: its finished runs in ``partial/``, one small JSON
    file each named by the run's index (what came back from the worker, with the
    input's absolute path and the parameters), with the sweep's manifest, and at
    the end the whole result put in place of the folder."""

    def __init__(self, out: str | os.PathLike[str], plan: dict[str, Any], runs: list[tuple[str, dict[str, Any]]],
                 keys: list[str], *, resume: bool, overwrite: bool, wording: _Wording) -> None:
        given = os.fspath(out)
        self.label = wording.label(given)
        if resume and overwrite:
            raise ValueError(f"{wording.resume} and {wording.restart}: give one of them")
        self.target, entries = _output.check_target(given, _output.SWEEP_FILES, label=self.label,
                                                     work=(_PARTIAL,))
        self.partial = self.target / _PARTIAL
        finished = [name for name in entries if name != _PARTIAL]
        if not (resume or overwrite):
            if _PARTIAL in entries:
                raise FileExistsError(f"{self.label} holds an unfinished sweep ({_PARTIAL}/); {wording.resume} "
                                      f"finishes it, {wording.restart} starts anew")
            _output.refuse_existing(self.label, finished, wording.overwrite)
        self.runs, self.keys = runs, keys
        self.plan = json.loads(json.dumps(plan))  # as a manifest reads back
        self.manifest: dict[str, Any] | None = None
        self.done: dict[int, dict[str, Any]] = {}
        self.restart = overwrite and self.partial.is_dir()  # its runs go once this sweep keeps its first
        if resume and self.partial.is_dir():
            self.manifest = self._same(self.partial / _output.MANIFEST, wording)
            self.done = self._read_partial()
        elif resume and finished:
            self.manifest = self._same(self.target / _output.MANIFEST, wording)
            self.done = self._read_finished()

    def _same(self, path: Path, wording: _Wording) -> dict[str, Any]:
        """The manifest at `path`, if it is of a sweep like this one (and, for a
        finished result, its files are those it lists)."""
        try:
            manifest = json.loads(path.read_text())
            if path.parent == self.target:
                manifest = _output.read_manifest(self.target)
        except (OSError, ValueError) as exc:
            raise ValueError(f"{self.label}: cannot resume the sweep there ({exc}); "
                             f"{wording.restart} starts anew") from None
        there, now = manifest.get("inputs"), self.plan["inputs"]
        if isinstance(there, list) and [i.get("path") for i in there if isinstance(i, dict)] == \
                [i["path"] for i in now]:
            for before, after in zip(there, now):
                if before != after:
                    raise ValueError(f"{self.label}: cannot resume, {after['path']} changed since the sweep "
                                     f"started (its size or modification time); {wording.restart} starts anew")
        for key in _SAME:
            if manifest.get(key) != self.plan[key]:
                raise ValueError(f"{self.label}: cannot resume a sweep with other {key.replace('_', ' ')} "
                                 f"(there: {_short(manifest.get(key))}; now: {_short(self.plan[key])}); "
                                 f"{wording.restart} starts anew")
        if manifest.get("mbosim_version") != _output.version():
            raise ValueError(f"{self.label}: cannot resume a sweep of mbosim {manifest.get('mbosim_version')} "
                             f"with mbosim {_output.version()}; {wording.restart} starts anew")
        return manifest

    def _check_row(self, index: int, row: dict[str, Any], where: Path) -> None:
        params = self.runs[index][1] if index < len(self.runs) else None
        if params is None or any(row.get(key) != params[key] for key in self.keys):
            raise ValueError(f"{self.label}: {where} is not the row of run {index} of this sweep")

    def _read_partial(self) -> dict[int, dict[str, Any]]:
        from mbosim.report import SUMMARY_FIELDS

        done = {}
        for entry in os.scandir(self.partial):
            stem, _, suffix = entry.name.partition(".")
            if suffix != "json" or not stem.isdigit():
                continue  # the manifest, a run being written when the sweep stopped
            index, where = int(stem), Path(entry.path)
            try:
                kept = json.loads(where.read_text())
                path, params = self.runs[index] if index < len(self.runs) else ("", {})
                same = kept["path"] == _where(path) and kept["params"] == params
                outcome = {name: kept[name] for name in ("summary", "error", "seconds", "worker")}
            except (ValueError, KeyError, TypeError) as exc:
                raise ValueError(f"{self.label}: {where} is not a run mbosim kept ({exc})") from None
            if not same:
                raise ValueError(f"{self.label}: {where} is not run {index} of this sweep")
            summary = outcome["summary"]
            if summary is not None:  # NaN was kept as null
                outcome["summary"] = {name: math.nan if summary[name] is None else summary[name]
                                      for name in SUMMARY_FIELDS}
            outcome["seconds"] = math.nan if outcome["seconds"] is None else outcome["seconds"]
            done[index] = outcome
        return done

    def _read_finished(self) -> dict[int, dict[str, Any]]:
        import pyarrow.parquet as pq

        path = self.target / "results.parquet"
        rows = pq.read_table(path).to_pylist()
        if len(rows) != len(self.runs):
            raise ValueError(f"{self.label}: {path} does not hold one row per run of this sweep")
        for index, row in enumerate(rows):
            self._check_row(index, row, path)
        return {index: _outcome(row) for index, row in enumerate(rows)}

    def keep(self, index: int, outcome: dict[str, Any]) -> None:
        """Keeps what run `index` gave (the folder is made on the first call, with
        the manifest)."""
        if self.manifest is None:
            if self.restart:
                import shutil

                shutil.rmtree(self.partial)
            self.partial.mkdir(parents=True, exist_ok=True)
            self.manifest = _output.new_manifest("sweep", **self.plan)
            _output.write_atomically(self.partial / _output.MANIFEST,
                                     lambda file: file.write((json.dumps(self.manifest, indent=2) + "\n").encode()))
        path, params = self.runs[index]
        kept = {"path": _where(path), "params": params, **outcome}
        text = json.dumps(_nulls(kept))
        _output.write_atomically(self.partial / f"{index:06d}.json", lambda file: file.write(text.encode()))

    def finish(self, results: pd.DataFrame, draw: Callable[[pd.DataFrame, Path], None] | None) -> None:
        """Puts ``results.parquet``, what `draw` adds and ``manifest.json`` in place
        of the folder (its unfinished runs with it)."""
        import pyarrow as pa
        import pyarrow.parquet as pq

        manifest = self.manifest or _output.new_manifest("sweep", **self.plan)
        failed = int(results["error"].notna().sum())
        manifest = {**manifest, "finished": _output.now(), "runs": len(results), "failed": failed}
        with _output.replacing(self.target, label=self.label) as staging:
            table = pa.Table.from_pandas(results, preserve_index=False)
            tag = {_output.RUN_ID_KEY: manifest["run_id"].encode()}
            pq.write_table(table.replace_schema_metadata({**(table.schema.metadata or {}), **tag}),
                           staging / "results.parquet")
            if draw is not None:
                draw(results, staging)
            _output.write_manifest(staging, manifest)


def _nulls(value: Any) -> Any:
    """`value` for JSON: NaN becomes null."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dict):
        return {key: _nulls(item) for key, item in value.items()}
    return value


def _short(value: Any) -> str:
    text = json.dumps(value)
    return text if len(text) <= 80 else text[:77] + "..."


# ---- reading a sweep's table ----------------------------------------------------------------

def _parameters(results: pd.DataFrame) -> list[str]:
    from mbosim.report import SUMMARY_FIELDS

    fixed = {"input", *SUMMARY_FIELDS, *_RUN_COLUMNS}
    return [column for column in results.columns if column not in fixed]


def _map_parameters(results: pd.DataFrame) -> list[str]:
    """The parameters a heat map shows: all of them, or with more than two, those
    that take more than one value (parameters held fixed are left out)."""
    keys = _parameters(results)
    if len(keys) > 2:
        keys = [key for key in keys if results[key].nunique(dropna=False) > 1]
    return keys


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
    """A heat map of a sweep over exactly two parameters (besides any held fixed):
    the mean of `by` over the inputs for each pair of values, the best cell
    outlined (highest, or lowest with ``ascending=True``)."""
    from mbosim._sweep_plot import heatmap

    _check_figure(results, by)
    keys = _map_parameters(results)
    if len(keys) != 2:
        raise ValueError(f"a heat map needs a grid of exactly two parameters, not {len(keys)}"
                         f"{': ' + ', '.join(keys) if keys else ''}")
    # The other parameters have one value each: the title names them.
    held = {key: results[key].iloc[0] for key in _parameters(results) if key not in keys and len(results)}
    return heatmap(rank_settings(results, by, ascending=ascending), keys, by,
                   inputs=int(results["input"].nunique()), held=held)


def sweep_heatmap(results: pd.DataFrame, path: str | os.PathLike[str], by: str = "pnl", *,
                  ascending: bool = False) -> Path:
    """Writes `sweep_figure` as a PNG to `path`; returns it."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    figure = sweep_figure(results, by, ascending=ascending)
    target = Path(path)
    FigureCanvasAgg(figure)
    figure.savefig(target, format="png", dpi=100)
    return target
