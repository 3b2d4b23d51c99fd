"""One run of a sweep, as a Dask task on a worker: it builds the strategy, reads
its own input (a path, or a URL through fsspec) and runs the backtest; a fault of
the run comes back as its error text, so the sweep goes on."""

from __future__ import annotations

import dataclasses
import os
import re
import time
import warnings
from pathlib import Path, PurePosixPath
from typing import Any

from mbosim.data import Events, PartialBookWarning, read_events
from mbosim.data.lobster import orderbook_name
from mbosim.simulation import Strategy, backtest, make_strategy
from mbosim.types import Fees, Latency

__all__ = ["URL", "RunSettings", "input_location", "one_line", "read_input", "run_one"]

URL = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*://")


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


def run_one(path: str, strategy: str | type[Strategy], params: dict[str, Any],
            settings: RunSettings) -> dict[str, Any]:
    """One backtest of a sweep, as a Dask task: builds the strategy, reads the file
    and runs. A fault of the run (bad file, refused parameter, a strategy that
    raises) comes back as its error text, so the sweep goes on; a warning about
    the data (`PartialBookWarning`) comes back as its text under "warnings", for
    the sweep to give where it was called."""
    started = time.perf_counter()
    notes: list[str] = []
    try:
        from distributed import get_worker

        worker: str | None = get_worker().address
    except (ImportError, ValueError):  # called outside a worker
        worker = None
    try:
        built = make_strategy(strategy, params) if isinstance(strategy, str) else strategy(**params)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", PartialBookWarning)
            events = read_input(path, settings)
        for warning in caught:
            if issubclass(warning.category, PartialBookWarning):
                notes.append(str(warning.message))
            else:
                warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
        result = backtest(events, built, latency=settings.latency, fees=settings.fees,
                          multiplier=settings.multiplier, equity_interval_ns=settings.equity_interval_ns,
                          seed=settings.seed, progress=False, clock=settings.clock,
                          allow_crossed_book=settings.allow_crossed_book)
        summary: dict[str, Any] | None = result.summary
        error = None
    except Exception as exc:  # noqa: BLE001 - any fault of one run becomes its row
        summary, error = None, one_line(exc)
    return {"summary": summary, "error": error, "seconds": time.perf_counter() - started, "worker": worker,
            "warnings": notes}


def input_location(path: str) -> str:
    """Where a run's input is, wherever the worker runs: a URL, or an absolute path."""
    return path if URL.match(path) else os.path.abspath(path)
