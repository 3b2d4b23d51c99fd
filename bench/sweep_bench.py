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
- the overhead per task: the 1-worker sweep against the plain loop, per run, and
  the round trip of a task that does nothing;

and prints what these predict for 250 days x 50 settings on a 64-core cluster.
Every sweep's rows are checked against the plain loop's summaries (equal
figures, no error), so a fast wrong answer fails.

    python bench/sweep_bench.py [--repeat R] [--cores C] [--days D] [--settings S] [--day-rows N]
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from pathlib import Path

import dask
from distributed import Client, LocalCluster, as_completed

import mbosim

ROOT = Path(__file__).resolve().parents[1]
FULL = ["glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst", "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"]
EXCERPTS = [ROOT / "tests/data/glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst",
            ROOT / "tests/data/lobster_AMZN_2012-06-21_message_1_first2000.csv"]
STRATEGY = "market_maker"
GRID = {"max_lots": [1, 2, 5, 10], "skew_steps": [0.5, 1.0]}
AIM = 1.7  # speed-up of the second worker


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"CHECK FAILED: {what}")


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


def warm_cluster(workers: int, paths: list[Path], summaries: list[dict], repeat: int) -> dict[str, float]:
    """Best time of `repeat` sweeps on a running cluster of `workers` processes, the
    mean run time on the workers, and the round trip of a no-op task."""
    from mbosim.sweep import _WORKER_ENV

    config = {f"distributed.nanny.pre-spawn-environ.{k}": v for k, v in _WORKER_ENV.items()}
    with dask.config.set({"distributed.scheduler.worker-saturation": 1.0, **config}), \
            LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         dashboard_address=":0") as cluster, \
            Client(cluster, set_as_default=False) as client:
        timed_sweep(paths, scheduler=cluster.scheduler_address)  # imports, caches
        best, run_seconds = math.inf, math.nan
        for _ in range(repeat):
            took, results = timed_sweep(paths, scheduler=cluster.scheduler_address)
            check_rows(results, summaries, f"{workers} worker(s)")
            if took < best:
                best, run_seconds = took, float(results["run_seconds"].mean())
        noop = cpu = math.nan
        if workers == 1:
            count = 500
            started, cpu_started = time.perf_counter(), time.process_time()
            futures = [client.submit(nothing, pure=False) for _ in range(count)]
            for future in as_completed(futures, loop=client.loop):
                future.result()
            # This process holds the scheduler and the client: its CPU time bounds the scheduler's.
            noop = (time.perf_counter() - started) / count
            cpu = (time.process_time() - cpu_started) / count
    return {"seconds": best, "run_seconds": run_seconds, "noop": noop, "cpu": cpu}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed sweeps per cluster, best kept (default: 3)")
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

    loop = min((plain_loop(paths) for _ in range(args.repeat)), key=lambda pair: pair[0])
    loop_s, summaries = loop
    print(f"\nplain loop, no Dask:        {loop_s:6.2f} s  {count / loop_s * 60:7.0f} runs/min  "
          f"({loop_s / count * 1000:.0f} ms per run)")

    warm = {workers: warm_cluster(workers, paths, summaries, args.repeat) for workers in (1, 2)}
    for workers, figures in warm.items():
        print(f"sweep, {workers} worker{'s' if workers > 1 else ' '} (running):  {figures['seconds']:6.2f} s  "
              f"{count / figures['seconds'] * 60:7.0f} runs/min")
    speedup = warm[1]["seconds"] / warm[2]["seconds"]
    print(f"second worker: {speedup:.2f}x ({'meets' if speedup >= AIM else 'misses'} the aim of {AIM}x)")

    for workers in (1, 2):
        took, results = timed_sweep(paths, workers=workers)
        check_rows(results, summaries, f"{workers} worker(s), own cluster")
        print(f"sweep, {workers} worker{'s' if workers > 1 else ' '} (own cluster, start and close "
              f"included): {took:.2f} s  {count / took * 60:.0f} runs/min")

    overhead = (warm[1]["seconds"] - loop_s) / count
    run_s, noop, cpu = warm[1]["run_seconds"], warm[1]["noop"], warm[1]["cpu"]
    print(f"\noverhead per task, 1-worker sweep against the plain loop: {overhead * 1000:.0f} ms "
          f"({overhead / (loop_s / count):.0%} of a run); of it, outside the runs themselves: "
          f"{(warm[1]['seconds'] / count - run_s) * 1000:.0f} ms (a run takes {run_s * 1000:.0f} ms on the "
          f"worker, {loop_s / count * 1000:.0f} ms here)")
    print(f"a task that does nothing: {noop * 1000:.1f} ms from submission to result, "
          f"{cpu * 1000:.2f} ms of CPU in the scheduler and client")

    total = args.days * args.settings
    waves = math.ceil(total / args.cores)
    efficiency = speedup / 2
    mean_rows = sum(rows) / len(rows)
    rate = mean_rows / run_s  # rows per second of one worker
    day_s = args.day_rows / rate
    per_task = max(overhead, 0.0)
    print(f"\nprediction: {args.days} days x {args.settings} settings = {total:,} runs on {args.cores} cores "
          f"({args.cores} one-thread workers, {waves} waves of runs)")
    print(f"  assumed: a run takes what one took on a worker here plus the overhead per task above "
          f"({per_task * 1000:.0f} ms); runs scale linearly over workers (here {efficiency:.0%} "
          f"efficiency from 1 to 2 workers, scheduler and client sharing the 2 cores); the scheduler "
          f"has a core of its own; the files are on storage every worker reads")
    for label, per_run in ((f"days like these files ({mean_rows:,.0f} rows, {run_s:.2f} s a run)", run_s),
                           (f"full days of {args.day_rows:,} rows ({day_s:.1f} s a run at "
                            f"{rate / 1e6:.2f} M rows/s)", day_s)):
        ideal = waves * (per_run + per_task)
        floor = total * cpu  # the scheduler's CPU time for all tasks
        bound = "the scheduler" if floor > ideal / efficiency else "the workers"
        print(f"  {label}: workers {_span(ideal)} at linear scaling, {_span(ideal / efficiency)} at "
              f"{efficiency:.0%}; scheduler {_span(floor)}: about {_span(max(floor, ideal / efficiency))}, "
              f"bound by {bound}")
    print(f"  the scheduler's CPU per task is taken from the task that does nothing ({cpu * 1000:.2f} ms, "
          f"client included): about {1 / cpu:,.0f} tasks/s")
    return 0


def _span(seconds: float) -> str:
    if seconds < 120:
        return f"{seconds:.0f} s"
    if seconds < 7200:
        return f"{seconds / 60:.0f} min"
    return f"{seconds / 3600:.1f} h"


if __name__ == "__main__":
    sys.exit(main())
