"""Parameter sweeps on Dask: runs per minute with 1 and 2 worker processes, the
overhead per task against a plain loop, and what they predict for a large sweep.

Workload: 16 runs, the market maker with max_lots 1, 2, 5, 10 x skew_steps 0.5, 1
on two recorded files from $MBOSIM_DATA (default ../shared/data): the ESH4
2023-12-25 DBN file (68,792 rows) and the AAPL 50-level LOBSTER hour (96,064 rows);
the committed excerpts when those are absent. It measures

- the plain loop: the same 16 backtests one after another in this process
  (read_events, make_strategy, backtest), no Dask;
- `mbosim.sweep` on a running local cluster of 1 and of 2 worker processes (one
  thread each, as the sweep starts its own), after a first sweep that warms the
  workers up: runs per minute and the speed-up of the second worker (aim: 1.7x);
- the same sweeps as a user runs them, starting and closing their cluster;
- the 2-worker sweep into an output folder (each run's row kept as it finishes,
  the result put in place at the end) against the same sweep without one, and
  the cost of keeping one row;
- two plain loops at once in two processes: what the machine itself gives a
  second core;
- the overhead per task: the 1-worker sweep against the plain loop, per run, the
  part of it outside the runs, and a task that does nothing;

and prints what these predict for 250 days x 50 settings on a 64-core cluster.
Every sweep's rows are checked against the plain loop's summaries (equal
figures, no error), so a fast wrong answer fails.

    python bench/sweep_bench.py [--repeat R] [--cores C] [--days D] [--settings S] [--day-rows N]
"""

from __future__ import annotations

import argparse
import contextlib
import math
import multiprocessing
import os
import shutil
import sys
import tempfile
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import dask
import pandas as pd
from distributed import Client, LocalCluster, as_completed

import mbosim
from mbosim.sweep.batches import MOST_PER_BATCH

sys.path.insert(0, str(Path(__file__).resolve().parent))
from replay_bench import check  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
FULL = ["glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst", "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"]
EXCERPTS = [ROOT / "tests/data/glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst",
            ROOT / "tests/data/lobster_AMZN_2012-06-21_message_1_first2000.csv"]
STRATEGY = "market_maker"
GRID = {"max_lots": [1, 2, 5, 10], "skew_steps": [0.5, 1.0]}
AIM = 1.7  # speed-up of the second worker
FORKED_AIM = 1.3  # a forked sweep on 2 workers takes at most the plain loop's time / this


def inputs() -> list[Path]:
    data = Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data")
    full = [data / name for name in FULL]
    if all(path.is_file() for path in full):
        return full
    print(f"(the recorded files are not in {data}; using the committed excerpts)")
    return EXCERPTS


def runs(paths: list[Path]) -> list[tuple[Path, dict[str, float]]]:
    return [(path, {"max_lots": lots, "skew_steps": skew})
            for path in paths for lots in GRID["max_lots"] for skew in GRID["skew_steps"]]


def plain_loop(paths: list[Path]) -> tuple[float, list[dict]]:
    started = time.perf_counter()
    summaries = [mbosim.backtest(mbosim.read_events(path), mbosim.make_strategy(STRATEGY, params),
                                 progress=False).summary for path, params in runs(paths)]
    return time.perf_counter() - started, summaries


def check_rows(results, summaries: list[dict], label: str) -> None:
    check(len(results) == len(summaries), f"{label}: {len(results)} rows, not {len(summaries)}")
    check(results["error"].isna().all(), f"{label}: failed runs: {results['error'].dropna().tolist()}")
    for (_, row), summary in zip(results.iterrows(), summaries):
        for name, expected in summary.items():
            same = (math.isnan(row[name]) and math.isnan(expected)) if isinstance(expected, float) \
                and math.isnan(expected) else row[name] == expected
            check(same, f"{label}: {row['input']} {row['max_lots']} {row['skew_steps']}: {name} "
                        f"{row[name]} != {expected}")


def nothing() -> None:
    """A task that does nothing: its round trip is the scheduling floor."""


def timed_sweep(paths: list[Path], **where) -> tuple[float, object]:
    started = time.perf_counter()
    results = mbosim.sweep(paths, STRATEGY, GRID, progress=False, **where)
    return time.perf_counter() - started, results


def forked_rounds(paths: list[Path], repeat: int, expected: str) -> tuple[float, float]:
    """In a process of its own that runs no other thread: the best of `repeat` rounds
    of the plain loop and of a local sweep on 2 workers (which forks them), each
    sweep's rows checked against the loop's summaries."""
    check(threading.active_count() == 1, "the process for the forked sweep runs other threads")
    loop_s = forked_s = math.inf
    timed_sweep(paths, workers=2)  # imports
    for _ in range(repeat):
        took, summaries = plain_loop(paths)
        check(str(summaries) == expected, "the plain loop differs in a process of its own")
        loop_s = min(loop_s, took)
        took, results = timed_sweep(paths, workers=2)
        check(set(results["worker"]) <= {"local:1", "local:2"}, "the sweep did not fork its workers")
        check_rows(results, summaries, "2 workers, forked")
        forked_s = min(forked_s, took)
    return loop_s, forked_s


@contextlib.contextmanager
def running_cluster(workers: int):
    """A local cluster of `workers` processes set up as the sweep sets up its own, and
    a client of it."""
    from mbosim.sweep.cluster import WORKER_ENV

    config = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in WORKER_ENV.items()}
    with dask.config.set({"distributed.scheduler.worker-saturation": 1.0, **config}), \
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                         dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False}) as cluster, \
            Client(cluster, set_as_default=False) as client:
        yield cluster.scheduler_address, client


def noop_tasks(client, count: int = 500) -> tuple[float, float]:
    """Seconds from submission to result per task that does nothing, and CPU seconds
    per task of this process, which holds the scheduler and the client."""
    started, cpu_started = time.perf_counter(), time.process_time()
    futures = [client.submit(nothing, pure=False) for _ in range(count)]
    for future in as_completed(futures, loop=client.loop):
        future.result()
    return (time.perf_counter() - started) / count, (time.process_time() - cpu_started) / count


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5,
                        help="rounds of plain loop, 1-worker and 2-worker sweep, best kept (default: 5)")
    parser.add_argument("--cores", type=int, default=64, help="cores of the predicted cluster (default: 64)")
    parser.add_argument("--days", type=int, default=250, help="days of the predicted sweep (default: 250)")
    parser.add_argument("--settings", type=int, default=50, help="settings of the predicted sweep (default: 50)")
    parser.add_argument("--day-rows", type=int, default=5_000_000,
                        help="rows of one full trading day for the prediction (default: 5,000,000)")
    args = parser.parse_args(argv)

    paths = inputs()
    count = len(runs(paths))
    rows = [len(mbosim.read_events(path)) for path in paths]
    print(f"workload: {STRATEGY}, {count} runs = {len(paths)} files x {count // len(paths)} settings; "
          + ", ".join(f"{p.name} ({r:,} rows)" for p, r in zip(paths, rows)))
    print(f"machine: {os.cpu_count()} cores, Python {sys.version.split()[0]}, dask {dask.__version__}")

    # The three are measured in turns, so that a slow spell of the machine does not
    # fall on one of them only; the best round of each is kept.
    loop_s, summaries = plain_loop(paths)
    pair_s = math.inf
    seconds: dict[int, list[float]] = {1: [], 2: []}
    into_folder: list[float] = []
    folder = Path(tempfile.mkdtemp(prefix="mbosim-sweep-bench-")) / "out"
    run_seconds: dict[int, list[float]] = {1: [], 2: []}
    spawn = multiprocessing.get_context("spawn")
    with running_cluster(1) as (one, client), running_cluster(2) as (two, _), \
            ProcessPoolExecutor(2, mp_context=spawn) as pool:
        for address in (one, two):
            timed_sweep(paths, scheduler=address)  # imports, caches
        list(pool.map(plain_loop, [paths, paths]))
        for _ in range(args.repeat):
            took, again = plain_loop(paths)
            check(str(again) == str(summaries), "the plain loop differs between rounds")
            loop_s = min(loop_s, took)
            # The machine's own ceiling: two plain loops at once, in two processes.
            started = time.perf_counter()
            pair = list(pool.map(plain_loop, [paths, paths]))
            pair_s = min(pair_s, time.perf_counter() - started)
            check(all(str(p[1]) == str(summaries) for p in pair), "a plain loop in a process of its own differs")
            for workers, address in ((1, one), (2, two)):
                took, results = timed_sweep(paths, scheduler=address)
                check_rows(results, summaries, f"{workers} worker(s)")
                seconds[workers].append(took)
                run_seconds[workers].append(float(results["run_seconds"].mean()))
            took, results = timed_sweep(paths, scheduler=two, out=folder, overwrite=True)
            check_rows(results, summaries, "2 workers, into a folder")
            written = pd.read_parquet(folder / "results.parquet")
            timing = ["run_seconds", "worker"]
            check(written.drop(columns=timing).equals(results.drop(columns=timing)),
                  "results.parquet differs from the table returned")
            into_folder.append(took)
        noop, cpu = noop_tasks(client)
    best = {workers: min(times) for workers, times in seconds.items()}
    run_s = run_seconds[1][seconds[1].index(best[1])]

    print(f"\nplain loop, no Dask:        {loop_s:6.2f} s  {count / loop_s * 60:7.0f} runs/min  "
          f"({loop_s / count * 1000:.0f} ms per run)")
    for workers in (1, 2):
        print(f"sweep, {workers} worker{'s' if workers > 1 else ' '} (running):  {best[workers]:6.2f} s  "
              f"{count / best[workers] * 60:7.0f} runs/min")
    speedup = best[1] / best[2]
    print(f"second worker: {speedup:.2f}x ({'meets' if speedup >= AIM else 'misses'} the aim of {AIM}x); "
          f"two plain loops at once in two processes, the machine's own ceiling: "
          f"{2 * loop_s / pair_s:.2f}x one loop")

    for workers in (1, 2):
        took, results = timed_sweep(paths, workers=workers)
        check_rows(results, summaries, f"{workers} worker(s), own cluster")
        print(f"sweep, {workers} worker{'s' if workers > 1 else ' '} (own cluster, start and close "
              f"included): {took:.2f} s  {count / took * 60:.0f} runs/min")

    # Without a cluster: in a process that runs no other thread (as the command line),
    # a local sweep forks its workers from the sweep's own process.
    with ProcessPoolExecutor(1, mp_context=spawn) as alone:
        loop_alone, forked = alone.submit(forked_rounds, paths, args.repeat, str(summaries)).result()
    print(f"sweep, 2 workers, forked (no cluster, as the command line runs it): {forked:.2f} s  "
          f"{count / forked * 60:.0f} runs/min: the loop in that process ({loop_alone:.2f} s) / "
          f"{loop_alone / forked:.2f} ({'meets' if loop_alone / forked >= FORKED_AIM else 'misses'} the aim of "
          f"the loop / {FORKED_AIM})")

    keep_ms = _keep_cost(paths, summaries) * 1000
    print(f"sweep, 2 workers, into a folder:  {min(into_folder):6.2f} s  {count / min(into_folder) * 60:7.0f} "
          f"runs/min ({(min(into_folder) - best[2]) / count * 1000:+.0f} ms per run against no folder: "
          f"keeping a run's row takes {keep_ms:.1f} ms of the client's time, the rest is the final write)")
    shutil.rmtree(folder.parent, ignore_errors=True)

    overhead = (best[1] - loop_s) / count
    outside = best[1] / count - run_s  # Dask's own part: the task's time less the run inside it
    print(f"\noverhead per task, 1-worker sweep against the plain loop: {overhead * 1000:.0f} ms "
          f"({overhead / (loop_s / count):.0%} of a run); outside the runs themselves: {outside * 1000:.0f} ms "
          f"(a run takes {run_s * 1000:.0f} ms on the worker, {loop_s / count * 1000:.0f} ms here)")
    print(f"a task that does nothing: {noop * 1000:.1f} ms from submission to result, "
          f"{cpu * 1000:.2f} ms of CPU in the scheduler and client")

    total = args.days * args.settings
    waves = math.ceil(total / args.cores)
    efficiency = min(1.0, speedup / 2)
    mean_rows = sum(rows) / len(rows)
    rate = mean_rows / run_s  # rows per second of one worker
    day_s = args.day_rows / rate
    per_task = max(outside, 0.0)
    print(f"\nprediction: {args.days} days x {args.settings} settings = {total:,} runs on {args.cores} cores "
          f"({args.cores} one-thread workers, {waves} waves of runs)")
    print(f"  assumed: a run takes what one took on a worker here plus the overhead outside the runs "
          f"({per_task * 1000:.0f} ms); runs scale linearly over workers (here {efficiency:.0%} "
          f"efficiency from 1 to 2 workers, scheduler and client sharing the 2 cores); the scheduler "
          f"has a core of its own; the files are on storage every worker reads")
    for label, per_run in ((f"days like these files ({mean_rows:,.0f} rows, {run_s:.2f} s a run)", run_s),
                           (f"full days of {args.day_rows:,} rows ({day_s:.1f} s a run at "
                            f"{rate / 1e6:.2f} M rows/s)", day_s)):
        ideal = waves * (per_run + per_task)
        floor = math.ceil(total / MOST_PER_BATCH) * cpu  # the scheduler's CPU time: a task per batch
        bound = "the scheduler" if floor > ideal / efficiency else "the workers"
        print(f"  {label}: workers {_span(ideal)} at linear scaling, {_span(ideal / efficiency)} at "
              f"{efficiency:.0%}; scheduler {_span(floor)}: about {_span(max(floor, ideal / efficiency))}, "
              f"bound by {bound}")
    print(f"  the scheduler's CPU per task is taken from the task that does nothing ({cpu * 1000:.2f} ms, "
          f"client included): about {1 / cpu:,.0f} tasks/s, each a batch of up to {MOST_PER_BATCH} runs")
    return 0


def _keep_cost(paths: list[Path], summaries: list[dict], rows: int = 200) -> float:
    """Seconds to keep one finished run's row in an output folder, as the sweep does
    when a run comes back."""
    from mbosim.sweep.folder import Folder, Wording

    plan = {"strategy": STRATEGY, "strategy_class": "", "grid": GRID, "fixed": {}, "settings": {}, "inputs": []}
    runs = [(str(path), params) for path, params in runs_of(paths, rows)]
    outcome = {"summary": summaries[0], "error": None, "seconds": 0.1, "worker": "tcp://127.0.0.1:1"}
    with tempfile.TemporaryDirectory() as scratch:
        folder = Folder(Path(scratch) / "out", plan, runs, list(GRID), resume=False, overwrite=False,
                         wording=Wording())
        folder.keep(0, outcome)
        started = time.perf_counter()
        for index in range(1, rows):
            folder.keep(index, outcome)
        took = (time.perf_counter() - started) / (rows - 1)
        check(len(folder._read_partial()) == rows, "the kept rows do not read back")
    return took


def runs_of(paths: list[Path], count: int) -> list[tuple[Path, dict[str, float]]]:
    every = runs(paths)
    return [every[i % len(every)] for i in range(count)]


def _span(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


if __name__ == "__main__":
    sys.exit(main())
