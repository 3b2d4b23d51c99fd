"""Running a sweep's runs: on processes forked from this one (see
`mbosim.sweep.forked`), on a Dask local cluster started for the sweep (one
single-threaded worker process per core, listening on 127.0.0.1), or on a running
cluster given by its scheduler's address. The runs go in batches of runs of one
input (`plan_batches`); on Dask, one task per batch, whose key holds the indices
of its runs; results are gathered as they complete."""

from __future__ import annotations

import logging
import math
import multiprocessing
import os
import sys
import uuid
from collections.abc import Callable
from typing import Any

from mbosim.simulation import Strategy, strategy_class
from mbosim.sweep import forked
from mbosim.sweep.batches import Delivery, plan_batches
from mbosim.sweep.tasks import WARM_ENV, RunSettings, input_location, one_line, run_task, warm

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
    """Runs the runs of `todo` (indices into `runs`), putting each outcome into
    `outcomes` and handing it to `keep` as it comes back."""
    local = workers or os.cpu_count() or 1
    if scheduler is None and forked.can_fork(dashboard):
        _load(strategy)  # once here, for every child to have
        delivery = Delivery(runs, len(todo), outcomes, progress, grid_keys, keep)
        try:
            forked.run_forked(runs, plan_batches(runs, todo, local), strategy, settings, workers=local,
                              retries=retries, deliver=delivery)
        finally:
            delivery.close()
        return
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
    # The workers load what the runs need as they start (see `mbosim.sweep.worker`).
    config[f"distributed.nanny.pre-spawn-environ.{WARM_ENV}"] = "compiled" if _is_compiled(strategy) else "plain"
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
            cluster = LocalCluster(n_workers=local, threads_per_worker=1,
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


def _is_compiled(strategy: str | type[Strategy]) -> bool:
    cls = strategy_class(strategy) if isinstance(strategy, str) else strategy
    return callable(getattr(cls, "compiled_callbacks", None))


def _load(strategy: str | type[Strategy]) -> None:
    """What every run needs loaded in this process, for the forked ones to have: the
    readers, the strategy's class and a compiled one's machine code."""
    cls = strategy_class(strategy) if isinstance(strategy, str) else strategy
    warm(_is_compiled(cls))
    if _is_compiled(cls):
        cls.compiled_callbacks()  # type: ignore[attr-defined]


def _submit(client: Any, runs: list[tuple[str, dict[str, Any]]], batches: list[list[int]],
            strategy: str | type[Strategy], settings: RunSettings, prefix: str) -> dict[Any, list[int]]:
    """Sends `batches` to the scheduler in one graph, one task per batch keyed
    ``PREFIX-FIRST-LAST`` (its first and last run's indices); returns the runs of
    each future."""
    import inspect

    def arguments(batch: list[int]) -> tuple[Any, ...]:
        return input_location(runs[batch[0]][0]), strategy, [(index, runs[index][1]) for index in batch], settings

    keys = {f"{prefix}-{batch[0]}-{batch[-1]}": batch for batch in batches}
    try:
        from dask._task_spec import Task
        producer = "_data_producer" in inspect.signature(Task).parameters
    except ImportError:
        producer = False
    if not producer:  # an older Dask: the scheduler queues only large groups of tasks
        return {client.submit(run_task, *arguments(batch), key=key): batch for key, batch in keys.items()}
    graph = {key: Task(key, run_task, *arguments(batch), _data_producer=True) for key, batch in keys.items()}
    futures = client.get(graph, list(keys), sync=False)
    return {future: keys[future.key] for future in futures}


def _gather(client: Any, runs: list[tuple[str, dict[str, Any]]], todo: list[int], strategy: str | type[Strategy],
            settings: RunSettings, outcomes: dict[int, dict[str, Any]], progress: bool | None, grid_keys: list[str],
            keep: Callable[[int, dict[str, Any]], None] | None) -> None:
    from distributed import as_completed

    # One key per batch, unique to this sweep: the scheduler keeps one result per key,
    # and the key says which runs it holds. A task run again after its worker died
    # still has its one key, so it finishes its future once.
    prefix = f"mbosim-sweep-{uuid.uuid4().hex[:12]}"
    info = client.scheduler_info()
    if progress is not False and not info.get("workers"):
        print(f"sweep: the cluster at {client.scheduler.address} has no workers yet; the runs wait for one",
              file=sys.stderr)
    slots = sum(worker.get("nthreads", 1) for worker in info.get("workers", {}).values())
    batch_of = _submit(client, runs, plan_batches(runs, todo, slots), strategy, settings, prefix)
    delivery = Delivery(runs, len(todo), outcomes, progress, grid_keys, keep)
    done: set[Any] = set()
    try:
        futures = as_completed(list(batch_of), loop=client.loop)  # this client, not the default one
        for future in futures:
            batch = batch_of[future]
            try:
                # Waits again if the worker holding the result died meanwhile and the
                # scheduler is computing it anew.
                finished = future.result()
            except Exception as exc:  # noqa: BLE001 - the task itself failed: its workers died
                finished = None
                lost = _lost(exc)
            done.add(future)
            future.release()
            if finished is not None:
                for index, outcome in finished:
                    delivery(index, outcome)
            elif len(batch) > 1:
                # Workers died running the batch: each of its runs goes again on its own, so
                # that only one that kills its workers ends as an error row.
                for alone, single in _submit(client, runs, [[index] for index in batch], strategy, settings,
                                             prefix).items():
                    batch_of[alone] = single
                    futures.add(alone)
            else:
                delivery(batch[0], {"summary": None, "error": lost, "seconds": math.nan, "worker": None})
    finally:
        delivery.close()
        pending = [f for f in batch_of if f not in done]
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
