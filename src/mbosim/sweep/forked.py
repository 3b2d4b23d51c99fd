"""A local sweep on processes forked from the sweep's own: no cluster to start, so
a sweep of short runs costs what its runs cost.

Each batch of runs (see `plan_batches`) runs in a new process forked for it, at
most `workers` at a time. The child has everything the sweep's process loaded (the
strategy's class and its compiled code among it), reads its input once, and sends
each run's outcome back through a pipe as soon as it finishes, so a run is kept
the moment it is done. A child that dies (killed, out of memory, a strategy that
crashes it) is seen as its pipe closes: the first run of its batch that had not
come back is the one it died running, and goes again on its own, up to `retries`
times, after which it is given up as an error row; the batch's other runs that had
not come back go again too. No run is counted twice: each index takes the first
outcome that comes back for it.

Forking is safe only where no other thread of this process holds a lock the child
could need: it is used on Linux, in a process that runs no other Python thread
(the command line, a script); elsewhere (a notebook, a process that runs Dask
already, or with the dashboard asked for) the sweep starts a Dask local cluster.
"""

from __future__ import annotations

import contextlib
import ctypes
import gc
import os
import pickle
import selectors
import signal
import struct
import sys
import threading
from collections import Counter, deque
from collections.abc import Callable
from typing import Any

from mbosim.simulation import Strategy
from mbosim.sweep.tasks import RunSettings, input_location, run_batch

__all__ = ["DEFAULT_RETRIES", "can_fork", "run_forked"]

# Times a run goes again after the process running it died: Dask's default too.
DEFAULT_RETRIES = 3
_LENGTH = struct.Struct("<Q")  # each message: its length, then the pickled (index, outcome)
_PR_SET_PDEATHSIG = 1


def can_fork(dashboard: bool) -> bool:
    """Whether a local sweep may fork its workers from this process (see the module)."""
    return (not dashboard and sys.platform.startswith("linux") and hasattr(os, "fork")
            and threading.active_count() == 1)


class _Child:
    def __init__(self, pid: int, fd: int, slot: int, batch: list[int]) -> None:
        self.pid, self.fd, self.slot, self.batch = pid, fd, slot, batch
        self.buffer = bytearray()
        self.reported: set[int] = set()

    def messages(self) -> list[tuple[int, dict[str, Any]]]:
        """The whole messages received so far, taken from the buffer."""
        found = []
        while len(self.buffer) >= _LENGTH.size:
            (length,) = _LENGTH.unpack_from(self.buffer)
            if len(self.buffer) < _LENGTH.size + length:
                break
            found.append(pickle.loads(self.buffer[_LENGTH.size:_LENGTH.size + length]))
            del self.buffer[:_LENGTH.size + length]
        return found


def run_forked(runs: list[tuple[str, dict[str, Any]]], batches: list[list[int]], strategy: str | type[Strategy],
               settings: RunSettings, *, workers: int, retries: int | None,
               deliver: Callable[[int, dict[str, Any]], None]) -> None:
    """Runs `batches` (lists of indices into `runs`) on at most `workers` forked
    processes at a time, handing each run's outcome to `deliver` as it comes back."""
    retries = DEFAULT_RETRIES if retries is None else retries
    queue = deque(batches)
    deaths: Counter[int] = Counter()
    children: dict[int, _Child] = {}
    free = list(range(workers, 0, -1))
    selector = selectors.DefaultSelector()
    try:
        while queue or children:
            while queue and free:
                child = _start(runs, queue.popleft(), free.pop(), strategy, settings)
                children[child.fd] = child
                selector.register(child.fd, selectors.EVENT_READ)
            for key, _ in selector.select():
                child = children[key.fd]
                chunk = os.read(child.fd, 1 << 16)
                if chunk:
                    child.buffer += chunk
                    for index, outcome in child.messages():
                        child.reported.add(index)
                        deliver(index, outcome)
                    continue
                # The pipe closed: the child is done, or died.
                selector.unregister(child.fd)
                os.close(child.fd)
                del children[child.fd]
                _, status = os.waitpid(child.pid, 0)
                free.append(child.slot)
                left = [index for index in child.batch if index not in child.reported]
                if not left:
                    continue
                culprit = left[0]
                deaths[culprit] += 1
                if deaths[culprit] > retries:
                    deliver(culprit, {"summary": None, "seconds": float("nan"), "worker": None, "warnings": [],
                                      "error": f"KilledWorker: {deaths[culprit]} workers died running it, the last "
                                               f"{_label(child.slot)} (pid {child.pid}, {_how(status)})"})
                else:
                    queue.appendleft([culprit])
                if left[1:]:
                    queue.append(left[1:])
    finally:
        # Stopped (Ctrl-C, an error while keeping a run): no process of the sweep outlives it.
        for child in children.values():
            with contextlib.suppress(ProcessLookupError):
                os.kill(child.pid, signal.SIGKILL)
            os.waitpid(child.pid, 0)
            os.close(child.fd)
        selector.close()


def _label(slot: int) -> str:
    return f"local:{slot}"


def _how(status: int) -> str:
    if os.WIFSIGNALED(status):
        number = os.WTERMSIG(status)
        try:
            return f"killed by {signal.Signals(number).name}"
        except ValueError:
            return f"killed by signal {number}"
    return f"exit status {os.waitstatus_to_exitcode(status)}"


def _start(runs: list[tuple[str, dict[str, Any]]], batch: list[int], slot: int, strategy: str | type[Strategy],
           settings: RunSettings) -> _Child:
    path = input_location(runs[batch[0]][0])
    work = [(index, runs[index][1]) for index in batch]
    for stream in (sys.stdout, sys.stderr):  # what waits in them would be written twice
        with contextlib.suppress(Exception):
            stream.flush()
    parent = os.getpid()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: never returns
        code = 70
        try:
            os.close(read)
            _child_setup(parent)
            for index, outcome in run_batch(path, strategy, work, settings, _label(slot)):
                data = pickle.dumps((index, outcome), protocol=pickle.HIGHEST_PROTOCOL)
                _write_all(write, _LENGTH.pack(len(data)) + data)
            code = 0
        finally:
            os._exit(code)
    os.close(write)
    return _Child(pid, read, slot, batch)


def _child_setup(parent: int) -> None:
    # Ctrl-C at a terminal reaches every process of its group: the sweep's process
    # stops its children itself, so they fall silent.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    # Killed with the sweep's process, even by SIGKILL, rather than left running.
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != parent:  # it died before that
        os._exit(1)
    # First of the processes the kernel's out-of-memory killer takes: a run, not the sweep.
    with contextlib.suppress(OSError), open("/proc/self/oom_score_adj", "w") as score:
        score.write("1000")
    gc.freeze()  # the parent's objects stay shared: the collector leaves them be


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
