"""Runs of a sweep on a worker: a batch of runs on one input builds each strategy,
reads the input once (a path, or a URL through fsspec) and runs the backtests; a
fault of a run comes back as its error text, so the sweep goes on."""

from __future__ import annotations

import dataclasses
import os
import re
import time
import warnings
from collections.abc import Iterator
from pathlib import Path, PurePosixPath
from typing import Any

from mbosim.data import Events, PartialBookWarning, read_events
from mbosim.data.lobster import orderbook_name
from mbosim.simulation import Strategy, backtest, make_strategy
from mbosim.types import Fees, Latency

__all__ = ["URL", "WARM_ENV", "RunSettings", "input_location", "one_line", "read_input", "run_batch", "run_task", "warm"]

URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")
WARM_ENV = "MBOSIM_SWEEP_WARM"  # a local cluster's workers: "compiled" loads numba as they start


@dataclasses.dataclass(frozen=True)
class RunSettings:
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


def read_input(path: str, settings: RunSettings) -> Events:
    """The events of `path`: a local file, or a URL (``s3://...``, ``file://...``)
    read through fsspec into a temporary copy, with a LOBSTER message file's
    orderbook file beside it when the store has one."""
    if not URL.match(path):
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


def one_line(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {' '.join(str(exc).split())}"


def run_batch(path: str, strategy: str | type[Strategy], batch: list[tuple[int, dict[str, Any]]],
              settings: RunSettings, worker: str | None) -> Iterator[tuple[int, dict[str, Any]]]:
    """Runs of a sweep on one input, which is read once for them all: yields each
    run's (index, outcome) as it finishes. Each strategy is built before the file is
    read, as a run alone would be. A fault of a run (bad file, refused parameter, a
    strategy that raises) comes back as its error text, so the sweep goes on; a
    warning about the data (`PartialBookWarning`) comes back as its text under
    "warnings", for the sweep to give where it was called. A run's seconds are its
    own and an equal share of the read."""
    built = []
    for index, params in batch:
        started = time.perf_counter()
        try:
            made = make_strategy(strategy, params) if isinstance(strategy, str) else strategy(**params)
        except Exception as exc:  # noqa: BLE001 - any fault of one run becomes its row
            yield index, _outcome(None, one_line(exc), time.perf_counter() - started, worker, [])
            continue
        built.append((index, made, time.perf_counter() - started))
    if not built:
        return
    started = time.perf_counter()
    notes: list[str] = []
    events: Events | None = None
    fault = None
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", PartialBookWarning)
            events = read_input(path, settings)
        for warning in caught:
            if issubclass(warning.category, PartialBookWarning):
                notes.append(str(warning.message))
            else:
                warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    except Exception as exc:  # noqa: BLE001
        fault = one_line(exc)
    share = (time.perf_counter() - started) / len(built)
    for index, made, build_s in built:
        started = time.perf_counter()
        summary, error = None, fault
        if events is not None:
            try:
                summary = backtest(events, made, latency=settings.latency, fees=settings.fees,
                                   multiplier=settings.multiplier, equity_interval_ns=settings.equity_interval_ns,
                                   seed=settings.seed, progress=False, clock=settings.clock,
                                   allow_crossed_book=settings.allow_crossed_book).summary
            except Exception as exc:  # noqa: BLE001
                error = one_line(exc)
        yield index, _outcome(summary, error, build_s + share + time.perf_counter() - started, worker, notes)


def run_task(path: str, strategy: str | type[Strategy], batch: list[tuple[int, dict[str, Any]]],
             settings: RunSettings) -> list[tuple[int, dict[str, Any]]]:
    """`run_batch` as one Dask task: its runs' (index, outcome), named by the worker's address."""
    try:
        from distributed import get_worker

        worker: str | None = get_worker().address
    except (ImportError, ValueError):  # called outside a worker
        worker = None
    return list(run_batch(path, strategy, batch, settings, worker))


def _outcome(summary: dict[str, Any] | None, error: str | None, seconds: float, worker: str | None,
             notes: list[str]) -> dict[str, Any]:
    return {"summary": summary, "error": error, "seconds": seconds, "worker": worker, "warnings": notes}


def warm(compiled: bool) -> None:
    """Loads what runs need and load on first use, so that no run pays for it: the
    readers' libraries and, for a compiled strategy, numba and the view's type."""
    import pyarrow.csv  # noqa: F401
    import pyarrow.parquet  # noqa: F401
    import zstandard  # noqa: F401

    if compiled:
        import mbosim.simulation.compiled._kernels  # noqa: F401


def input_location(path: str) -> str:
    """Where a run's input is, wherever the worker runs: a URL, or an absolute path."""
    return path if URL.match(path) else os.path.abspath(path)
