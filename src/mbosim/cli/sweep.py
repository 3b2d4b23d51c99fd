"""``mbosim sweep``: a strategy over many files and a grid of parameters on Dask."""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

from mbosim.analysis import SUMMARY_FIELDS, folders
from mbosim.cli.backtest import strategies_epilog
from mbosim.cli.options import (CROSSED_WARNED, PROG, add_model_options, add_reader_options, instrument_option,
                                integer_option, latency_and_fees, number_option, parse_params,
                                summary_value)
from mbosim.simulation import STRATEGIES, make_strategy
from mbosim.sweep import rank_settings, sweep_heatmap
from mbosim.sweep.driver import execute_sweep
from mbosim.sweep.folder import Wording
from mbosim.sweep.results import map_parameters

if TYPE_CHECKING:
    import pandas as pd

    from mbosim.cli.options import SubParsers

__all__ = ["add_sweep"]

def add_sweep(subparsers: SubParsers, asked: str | None = None) -> None:
    parser = subparsers.add_parser(
        "sweep", help="backtest a strategy over many files and a grid of parameters on Dask",
        description="Backtests a strategy on every DATA file with every combination of the\n"
                    "--grid values, in batches of runs of one file, on worker processes of\n"
                    "this machine or on the Dask cluster at --scheduler. Each batch reads\n"
                    "its own file, so the paths must be readable by the workers. Writes\n"
                    "results.parquet (one row per run: input, parameters, summary figures,\n"
                    "run_seconds, worker, error), manifest.json and, for a grid of two\n"
                    "parameters, heatmap.png to --out, and prints the best settings by\n"
                    "--rank. Each run is kept in --out/partial/ as soon as it finishes, so\n"
                    "a sweep that was stopped finishes with --resume.\n"
                    "A run that fails (a bad file, a parameter the strategy refuses) is a\n"
                    "row with its error; the others go on. Exit status: 0 when every run\n"
                    "succeeded, 1 when some failed (results are written all the same),\n"
                    "2 for a mistake in the command.",
        epilog=strategies_epilog(asked), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("data", nargs="+", metavar="DATA",
                        help="input files, as for backtest: DBN, LOBSTER message csv or mbosim "
                             "Parquet (mbosim convert); paths the workers can read, or URLs "
                             "fsspec reads (s3://...)")
    parser.add_argument("--strategy", required=True, metavar="NAME",
                        help=f"strategy to run: {', '.join(STRATEGIES)}, or FILE.py:CLASS or MODULE:CLASS "
                             "for one of your own")
    parser.add_argument("--grid", action="append", default=[], metavar="KEY=V1,V2,...",
                        help="values of a strategy parameter, repeatable: every combination of "
                             "the values of all --grid options is run (none: the defaults)")
    parser.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                        help="a strategy parameter held fixed in every run, repeatable (not also "
                             "in --grid); the results then get a column for every parameter")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="address of a running Dask scheduler, e.g. tcp://HOST:8786, "
                             "whose workers run the sweep (default: start a local cluster "
                             "and close it at the end)")
    parser.add_argument("--workers", type=integer_option("--workers", 1, 1024), metavar="N",
                        help="worker processes of the local cluster, one thread each "
                             "(default: one per core)")
    parser.add_argument("--retries", type=integer_option("--retries", 0, 1000), metavar="N",
                        help="times the local cluster runs a task again on another worker "
                             "after the worker running it died (default: Dask's, 3)")
    parser.add_argument("--connect-timeout", type=number_option("--connect-timeout", positive=True), default=5.0,
                        metavar="SECONDS",
                        help="seconds within which the scheduler at --scheduler must accept the "
                             "connection and answer Dask's handshake (default: 5)")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's Dask dashboard on 127.0.0.1 and print "
                             "its address (default: no dashboard; the cluster listens on "
                             "127.0.0.1 only)")
    add_reader_options(parser)
    add_model_options(parser)
    parser.add_argument("--rank", default="pnl", metavar="FIGURE",
                        help="summary figure that orders the settings, averaged over the "
                             "inputs: pnl, sharpe_per_minute, max_drawdown, ... (default: pnl)")
    parser.add_argument("--ascending", action="store_true",
                        help="the best settings have the lowest --rank figure (for "
                             "max_drawdown, fees); default: the highest")
    parser.add_argument("--top", type=integer_option("--top", 1, 1_000_000), default=5, metavar="N",
                        help="best settings to print (default: 5)")
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (it shows only on a terminal anyway); failed "
                             "runs are listed at the end instead")
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="folder for results.parquet, heatmap.png and manifest.json (made "
                             "if missing; put in place only when complete); a folder that holds "
                             "a result already is refused unless --overwrite or --resume, one "
                             "that holds other files is refused")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace the result or unfinished sweep in --out (a finished "
                             "result stays until the new one is complete)")
    parser.add_argument("--resume", action="store_true",
                        help="finish the sweep that was writing to --out: keep the runs it "
                             "finished and run the others; refused when the strategy, grid, "
                             "parameters, settings or input files differ")
    parser.set_defaults(run=run_sweep)


def _grid_options(items: list[str]) -> dict[str, list[str]]:
    grid: dict[str, list[str]] = {}
    for item in items:
        key, sep, values = item.partition("=")
        key = key.strip()
        parts = [value.strip() for value in values.split(",")]
        if not sep or not key or not all(parts):
            raise ValueError(f"--grid {item!r}: give KEY=V1,V2,...")
        if key in grid:
            raise ValueError(f"--grid {key}: given twice; list all its values in one option")
        grid[key] = parts
    return grid


def run_sweep(args: argparse.Namespace) -> int:
    if args.rank not in SUMMARY_FIELDS:
        raise ValueError(f"--rank {args.rank}: not a summary figure; one of: {', '.join(SUMMARY_FIELDS)}")
    if args.scheduler is not None:
        for option in ("workers", "retries", "dashboard"):
            if getattr(args, option) not in (None, False):
                raise ValueError(f"--{option} applies to the local cluster; the one at --scheduler "
                                 "has its own")
    grid = _grid_options(args.grid)
    fixed = parse_params(args.param)
    for key in fixed:
        if key in grid:
            raise ValueError(f"--param {key}: also in --grid; a parameter is either held fixed or swept")
    # Fixed parameters go as an instance, all of whose parameters the results record.
    strategy = make_strategy(args.strategy, fixed) if fixed else args.strategy
    latency, fees = latency_and_fees(args)
    wording = Wording(label=lambda out: f"--out {out}", overwrite="give --overwrite to replace it",
                       resume="--resume", restart="--overwrite")

    drawn = []

    def draw(results: pd.DataFrame, folder: Path) -> dict[str, str]:
        if len(map_parameters(results)) != 2:
            return {}
        reason = folders.draw_picture(lambda path: sweep_heatmap(results, path, args.rank, ascending=args.ascending),
                                      folder / "heatmap.png")
        if reason is not None:
            return {"heatmap.png": reason}
        drawn.append(folder / "heatmap.png")
        return {}

    started = time.perf_counter()
    try:
        done = execute_sweep(args.data, strategy, grid, scheduler=args.scheduler, workers=args.workers,
                             retries=args.retries, latency=latency, fees=fees, multiplier=args.multiplier,
                             equity_interval_ns=args.equity_interval_ns, seed=args.seed,
                             instrument=instrument_option(args), tick_size=args.tick_size,
                             progress=False if args.no_progress else None, out=args.out, resume=args.resume,
                             overwrite=args.overwrite, connect_timeout=args.connect_timeout,
                             dashboard=args.dashboard, clock=args.clock, allow_large=args.allow_large,
                             allow_crossed_book=args.allow_crossed_book, wording=wording, draw=draw)
    except KeyboardInterrupt:
        partial = Path(args.out, "partial")
        kept = len(list(partial.glob("[0-9]*.json")))
        print(f"{PROG}: interrupted; {kept} finished runs are kept in {partial}: the same command "
              "with --resume finishes the sweep", file=sys.stderr)
        return 130
    took = time.perf_counter() - started
    results = done.results
    failed = results[results["error"].notna()]
    if args.no_progress:
        for _, row in failed.iterrows():
            setting = " ".join(f"{key}={row[key]}" for key in grid)
            print(f"failed: {row['input']}{' ' + setting if setting else ''}: {row['error']}", file=sys.stderr)
    crossed = results.groupby("input", sort=False)["book_crossed_share"].max()
    for path, share in crossed[crossed > CROSSED_WARNED].items():
        print(f"warning: {path}: the recorded book was locked or crossed {share:.1%} of continuous trading "
              "time; fills there are doubtful", file=sys.stderr)

    def count(n: int, what: str) -> str:
        return f"{n} {what}{'s' if n != 1 else ''}"

    settings, workers = len(results) // len(args.data), done.workers  # this run's workers only
    before = f", {done.resumed} done before" if done.resumed else ""
    print(f"{args.strategy}: {count(len(results), 'run')} ({count(len(args.data), 'input')} x "
          f"{count(settings, 'setting')}) in {took:.1f} s on {count(workers, 'worker')}, "
          f"{len(failed)} failed{before}")
    ranked = rank_settings(results, args.rank, ascending=args.ascending)
    order = "lowest" if args.ascending else "highest"
    print(f"best settings by mean {args.rank} over the inputs ({order} first):")
    shown = ranked.head(args.top).to_string(index=False, float_format=summary_value)
    print("\n".join("  " + line for line in shown.splitlines()))
    out = Path(args.out)
    print(f"wrote results.parquet to {out}")
    if drawn:
        print(f"heat map: {out / 'heatmap.png'}")
    return 1 if len(failed) else 0
