"""What each worker process of the local cluster that a sweep starts loads first
(Dask's worker preload).

Ctrl-C at a terminal reaches every process of its group, the workers too. The
sweep stops its own cluster when it is interrupted, so a worker only falls silent
then: no KeyboardInterrupt traceback, no log lines, and the sweep's one line is
all that shows.

The worker also loads what the runs need (the readers' libraries; for a compiled
strategy numba, about half a second), as the cluster starts rather than in its
first run."""

from __future__ import annotations

import logging
import os
import signal
import threading
from typing import Any

from mbosim.sweep.tasks import WARM_ENV, warm


def dask_setup(worker: Any) -> None:
    """Called by Dask in the worker process as it starts."""
    if threading.current_thread() is threading.main_thread():
        signal.signal(signal.SIGINT, _fall_silent)
    warm(os.environ.get(WARM_ENV) == "compiled")


def _fall_silent(signum: int, frame: Any) -> None:
    logging.disable(logging.CRITICAL)
