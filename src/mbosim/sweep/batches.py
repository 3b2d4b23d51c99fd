"""What every way of running a sweep shares: its runs cut into batches (runs of one
input that read it once), and each outcome put in its place as it comes back,
with the progress bar and a line per failed run."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable
from typing import Any

__all__ = ["MOST_PER_BATCH", "Delivery", "plan_batches"]

# Runs a batch holds at most: enough that reading a day's file is a small part of
# its runs; few enough that a batch lost with its worker costs little.
MOST_PER_BATCH = 8


def plan_batches(runs: list[tuple[str, dict[str, Any]]], todo: list[int], slots: int,
                 most: int = MOST_PER_BATCH) -> list[list[int]]:
    """The runs of `todo` (indices into `runs`) in batches of consecutive runs of one
    input, about two per slot (so that the slots finish together), at most `most`
    each, the batches of one stretch of runs differing in size by one at most."""
    size = max(1, min(most, math.ceil(len(todo) / (2 * max(slots, 1)))))
    stretches: list[list[int]] = []
    for index in todo:
        stretch = stretches[-1] if stretches else None
        if stretch is not None and stretch[-1] == index - 1 and runs[index][0] == runs[stretch[-1]][0]:
            stretch.append(index)
        else:
            stretches.append([index])
    batches = []
    for stretch in stretches:
        count = math.ceil(len(stretch) / size)
        bounds = [len(stretch) * k // count for k in range(count + 1)]
        batches += [stretch[start:end] for start, end in zip(bounds, bounds[1:])]
    return batches


class Delivery:
    """Puts each run's outcome into `outcomes` (each index once), hands it to `keep`
    and shows it: a progress bar over the runs and, for a failed run, a line on
    stderr naming its input and setting."""

    def __init__(self, runs: list[tuple[str, dict[str, Any]]], total: int, outcomes: dict[int, dict[str, Any]],
                 progress: bool | None, grid_keys: list[str],
                 keep: Callable[[int, dict[str, Any]], None] | None) -> None:
        from tqdm.auto import tqdm

        class Bar(tqdm):  # type: ignore[misc, valid-type]
            # No monitor thread: a process that runs no other thread may fork its workers.
            monitor_interval = 0

        self.runs, self.outcomes, self.progress, self.grid_keys, self.keep = runs, outcomes, progress, grid_keys, keep
        self.bar = Bar(total=total, unit="run", desc="sweep", disable=None if progress is None else not progress)

    def __call__(self, index: int, outcome: dict[str, Any]) -> None:
        if index in self.outcomes:
            return  # never expected: each run comes back once
        self.outcomes[index] = outcome
        if self.keep is not None:
            self.keep(index, outcome)
        self.bar.update()
        if outcome["error"] is not None and self.progress is not False:
            path, params = self.runs[index]
            setting = " ".join(f"{k}={params[k]}" for k in self.grid_keys)
            self.bar.write(f"failed: {path}{' ' + setting if setting else ''}: {outcome['error']}", file=sys.stderr)

    def close(self) -> None:
        self.bar.close()
