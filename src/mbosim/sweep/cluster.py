"""Running a sweep's runs as Dask tasks: on a local cluster started for the sweep
(one single-threaded worker process per core, listening on 127.0.0.1) or on a
running cluster given by its scheduler's address. One task per run, whose key
holds the run's index; results are gathered as they complete."""

from __future__ import annotations

import logging
import math
import multiprocessing
import os
import sys
import uuid
from collections.abc import Callable
from typing import Any

from mbosim.simulation import Strategy
from mbosim.sweep.tasks import RunSettings, input_location, one_line, run_one

__all__ = ["GUARD", "WORKER_ENV", "Hush", "execute"]

# Environment of the embedded cluster's worker processes: one thread each for the
# numeric and Arrow pools, so that N workers on N cores use N cores, not N^2 threads.
# Dask also sets MALLOC_TRIM_THRESHOLD_ to hand freed memory back to the system;
# that turns off glibc's adaptive mmap threshold, so every run's large arrays are
# mapped and unmapped anew (backtests measured 7% slower). None unsets it.
WORKER_ENV = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1",
               "MALLOC_TRIM_THRESHOLD_": None}


_WORKER_SETUP = "mbosim.sweep.worker"  # loaded first by each worker process of the local cluster

GUARD = ("a script that runs a sweep without a scheduler must do so under "
          "`if __name__ == \"__main__\":`, because the local cluster's worker processes import "
          "the script again when they start")


def execute(runs: list[tuple[str, dict[str, Any]]], todo: list[int], strategy: str | type[Strategy],
            settings: RunSettings, outcomes: dict[int, dict[str, Any]], *, scheduler: str | None,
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
        raise RuntimeError(GUARD)
    config: dict[str, Any] = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_ENV.items()}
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
    started = set(LocalCluster._instances)  # every cluster of this process, made or half made
    with dask.config.set(config):
        try:
            # The scheduler's HTTP server on a free port (its default, 8787, may be taken).
            cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1,
                                   processes=True, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                                   scheduler_kwargs={"dashboard": dashboard}, preload=[_WORKER_SETUP])
        except BaseException as exc:
            # Stopped or failed while it started (a signal made an exception): the cluster
            # half made, and its worker processes, go with the sweep.
            with Hush() as hush:
                hush.now()
                for half_made in set(LocalCluster._instances) - started:
                    try:
                        half_made.close()
                    except Exception:  # noqa: BLE001 - closing what little there is; the stop goes on
                        pass
            if isinstance(exc, RuntimeError):
                raise RuntimeError(f"the local cluster did not start ({exc}); {GUARD}") from exc
            raise
    with Hush() as hush, cluster, Client(cluster, set_as_default=False) as client:  # hushed until all is closed
        try:
            if dashboard:
                print(f"sweep: dashboard at {cluster.dashboard_link}", file=sys.stderr)
            gather(client)
        except (KeyboardInterrupt, SystemExit):
            # Stopped: what the closing cluster would say of the runs it cuts short
            # (workers killed, tasks cancelled) is of no use.
            hush.now()
            raise


class Hush:
    """Dask's and its libraries' log lines held back from `now` to the end of the
    block (a stopped sweep's cluster closing has nothing to say), then let be."""

    _NAMES = ("distributed", "tornado", "asyncio")

    def __enter__(self) -> Hush:
        self.levels: dict[str, int] = {}
        return self

    def now(self) -> None:
        for name in self._NAMES:
            logger = logging.getLogger(name)
            self.levels.setdefault(name, logger.level)
            logger.setLevel(logging.CRITICAL + 1)

    def __exit__(self, *exc: object) -> None:
        for name, level in self.levels.items():
            logging.getLogger(name).setLevel(level)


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
            settings: RunSettings, prefix: str) -> dict[Any, int]:
    """Sends the runs of `todo` to the scheduler in one graph; returns their futures'
    run indices by future."""
    import inspect

    def path(index: int) -> str:
        return input_location(runs[index][0])

    keys = {f"{prefix}-{index}": index for index in todo}
    try:
        from dask._task_spec import Task
        producer = "_data_producer" in inspect.signature(Task).parameters
    except ImportError:
        producer = False
    if not producer:  # an older Dask: the scheduler queues only large groups of tasks
        return {client.submit(run_one, path(index), strategy, runs[index][1], settings, key=key): index
                for key, index in keys.items()}
    graph = {key: Task(key, run_one, path(index), strategy, runs[index][1], settings, _data_producer=True)
             for key, index in keys.items()}
    futures = client.get(graph, list(keys), sync=False)
    return {future: keys[future.key] for future in futures}


def _gather(client: Any, runs: list[tuple[str, dict[str, Any]]], todo: list[int], strategy: str | type[Strategy],
            settings: RunSettings, outcomes: dict[int, dict[str, Any]], progress: bool | None, grid_keys: list[str],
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
    return one_line(exc)
