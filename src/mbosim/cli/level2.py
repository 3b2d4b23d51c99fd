"""``mbosim grade`` and ``mbosim calibrate``: level-2 queue models graded and fitted
against the exact queues of MBO files; and what ``mbosim backtest`` needs to run
a level-2 file."""

from __future__ import annotations

import argparse
import time
from pathlib import Path
from typing import TYPE_CHECKING

from mbosim.cli.options import (add_model_options, add_reader_options, instrument_option, integer_option,
                                latency_and_fees, number_option, parse_params)
from mbosim.data import Events, L2Events, is_level2, read_events, read_l2
from mbosim.simulation import QUEUE_MODELS, STRATEGIES, make_strategy
from mbosim.simulation.calibration import calibrate
from mbosim.simulation.grading import DEFAULT_MODELS, grade
from mbosim.simulation.queue_model import queue_model

if TYPE_CHECKING:
    import pandas as pd

    from mbosim.cli.options import SubParsers

__all__ = ["add_calibrate", "add_grade", "add_queue_model_option", "read_market_data"]

_MODELS_HELP = (f"queue models: {', '.join(QUEUE_MODELS)}, each with its parameter as NAME:VALUE (power3:3, "
                "cancel_curve:-0.9), or a fitted model's .json file")


def add_queue_model_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--queue-model", metavar="MODEL",
                        help="for a level-2 input (Databento MBP-1/MBP-10, L2 Parquet): how our place in the "
                             f"queue is estimated; {_MODELS_HELP} (default: risk_averse)")


def read_market_data(args: argparse.Namespace) -> Events | L2Events:
    """The input as MBO events, or as level-2 data when the file holds that; a
    --queue-model for an MBO input is refused, as is an unknown model, before
    anything is read."""
    model = getattr(args, "queue_model", None)
    if model is not None:
        queue_model(model)  # refused at once when wrong
    if is_level2(args.input):
        return read_l2(args.input, instrument=instrument_option(args), tick_size=args.tick_size,
                       allow_large=args.allow_large)
    if model is not None:
        raise ValueError(f"--queue-model applies to level-2 data; {args.input} holds MBO events, whose queues are "
                         "exact (mbosim grade compares the queue models on it)")
    return read_events(args.input, instrument=instrument_option(args), tick_size=args.tick_size,
                       allow_large=args.allow_large)


def _read_mbo(path: str, args: argparse.Namespace) -> Events:
    if is_level2(path):
        raise ValueError(f"{path} holds level-2 data; grading and calibration need MBO files, where the exact "
                         "queues are known (mbosim backtest runs level-2 data with --queue-model)")
    return read_events(path, instrument=instrument_option(args), tick_size=args.tick_size,
                       allow_large=args.allow_large)


def _models(text: str) -> list[str]:
    names = [item.strip() for item in text.split(",") if item.strip()]
    if not names:
        raise ValueError("--models: give at least one queue model")
    for name in names:
        queue_model(name)
    return names


def _table_text(table: pd.DataFrame) -> str:
    import pandas as pd

    with pd.option_context("display.width", 200, "display.max_columns", 40, "display.float_format",
                           lambda value: f"{value:,.4g}"):
        return table.to_string(index=False)


# ---- grade -----------------------------------------------------------------------------


def add_grade(subparsers: SubParsers) -> None:
    parser = subparsers.add_parser(
        "grade", help="grade level-2 queue models against the exact queues of an MBO file",
        description="Runs a strategy exactly on an MBO file and, for each queue model, at the level-2\n"
                    "venue on what a depth feed of --levels levels shows of the same file; then replays\n"
                    "the exact run's orders at both venues without reacting. Prints the grading table\n"
                    "and writes grade.csv, runs.csv, paired.csv, orders.parquet and grade.png to --out.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("input", help="an MBO file (Databento DBN, LOBSTER message csv, mbosim Parquet)")
    add_reader_options(parser)
    parser.add_argument("--strategy", default="market_maker", metavar="NAME",
                        help=f"strategy to run: {', '.join(STRATEGIES)}, or FILE.py:CLASS or MODULE:CLASS "
                             "(default: market_maker)")
    parser.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                        help="a strategy parameter, repeatable")
    parser.add_argument("--models", default=",".join(DEFAULT_MODELS), metavar="M1,M2,...",
                        help=f"{_MODELS_HELP} (default: {','.join(DEFAULT_MODELS)})")
    parser.add_argument("--levels", type=integer_option("--levels", 1, 255), default=10, metavar="N",
                        help="levels per side of the level-2 view (default: 10, as MBP-10)")
    add_model_options(parser)
    parser.add_argument("--out", required=True, metavar="DIR", help="folder for the tables and grade.png (made "
                                                                     "if missing; files there are replaced)")
    parser.set_defaults(run=run_grade)


def run_grade(args: argparse.Namespace) -> int:
    models = _models(args.models)
    strategy = make_strategy(args.strategy, parse_params(args.param))
    latency, fees = latency_and_fees(args)
    out = Path(args.out)
    if out.exists() and not out.is_dir():
        raise ValueError(f"--out {out}: a file is in the way")
    events = _read_mbo(args.input, args)
    started = time.perf_counter()
    result = grade(events, strategy, models, levels=args.levels, latency=latency, fees=fees,
                   multiplier=args.multiplier, clock=args.clock, progress=False)
    took = time.perf_counter() - started
    out.mkdir(parents=True, exist_ok=True)
    table = result.table()
    table.to_csv(out / "grade.csv", index=False)
    result.runs.to_csv(out / "runs.csv", index=False)
    result.paired.to_csv(out / "paired.csv", index=False)
    result.orders.to_parquet(out / "orders.parquet", index=False)
    result.plot(out / "grade.png")
    settings = result.settings
    print(f"{settings['strategy']} on {events.instrument} ({events.source}, {events.date or 'no date'}), "
          f"{args.levels}-level view: {len(models)} queue models graded in {took:.2f} s")
    print(f"  exact run: {int(result.runs['fills'].iloc[0]):,} fills, PnL {result.runs['pnl'].iloc[0]:,.2f}; "
          f"its {settings['placements']:,} orders replayed without reacting"
          + (f" ({settings['placements_dropped']:,} modified ones left out)" if settings["placements_dropped"] else ""))
    print(_table_text(table))
    print(f"wrote grade.csv, runs.csv, paired.csv, orders.parquet and grade.png to {out}")
    return 0


# ---- calibrate --------------------------------------------------------------------------


def add_calibrate(subparsers: SubParsers) -> None:
    parser = subparsers.add_parser(
        "calibrate", help="fit a level-2 queue model to the exact queues of MBO files",
        description="Fits the parameter of a queue model on MBO files, where the queues are known: the\n"
                    "orders of a strategy (by default queue_probe: a one-lot at each side of the touch\n"
                    "every 5 s, held 60 s) are replayed at the exact venue and at the level-2 venue, and\n"
                    "the parameter that makes the size estimated ahead nearest the exact one wins.\n"
                    "Prints the figures in and out of sample and writes the fitted model to --out, a\n"
                    "JSON file that mbosim backtest takes as --queue-model.",
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="+", metavar="input", help="MBO files to fit on")
    add_reader_options(parser)
    parser.add_argument("--model", default="cancel_curve", choices=("power", "power2", "power3", "cancel_curve"),
                        help="the queue model whose parameter is fitted (default: cancel_curve)")
    parser.add_argument("--split", type=number_option("--split", positive=True), metavar="SHARE",
                        help="fit on the orders of the first SHARE of each file's trading time and judge the "
                             "rest out of sample, e.g. 0.5")
    parser.add_argument("--test", action="append", default=[], metavar="FILE",
                        help="an MBO file judged out of sample only, repeatable")
    parser.add_argument("--strategy", metavar="NAME",
                        help="whose orders to fit on (default: queue_probe, started at each file's first "
                             "execution)")
    parser.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                        help="a strategy parameter, repeatable")
    parser.add_argument("--levels", type=integer_option("--levels", 1, 255), default=10, metavar="N",
                        help="levels per side of the level-2 view (default: 10)")
    parser.add_argument("--latency-ns", type=integer_option("--latency-ns", 0, 2**63 - 1,
                                                            below="must not be negative"),
                        default=0, metavar="N", help="entry latency of every order in ns (default: 0)")
    parser.add_argument("--clock", choices=("exchange", "receive"), default="exchange",
                        help="what sequences our actions against the recorded rows (default: exchange)")
    parser.add_argument("--out", required=True, metavar="FILE.json", help="where the fitted model is written")
    parser.set_defaults(run=run_calibrate)


def run_calibrate(args: argparse.Namespace) -> int:
    from mbosim.types import Latency

    if not args.out.endswith(".json"):
        raise ValueError(f"--out {args.out}: the fitted model is a .json file")
    if args.split is not None and not 0 < args.split < 1:
        raise ValueError(f"--split must be between 0 and 1, not {args.split}")
    if args.param and args.strategy is None:
        raise ValueError("--param applies to the --strategy given")
    strategy = make_strategy(args.strategy, parse_params(args.param)) if args.strategy else None
    train = [_read_mbo(path, args) for path in args.inputs]
    test = [_read_mbo(path, args) for path in args.test]
    started = time.perf_counter()
    result = calibrate(train, args.model, test=test, split=args.split, strategy=strategy, levels=args.levels,
                       latency=Latency(entry_ns=args.latency_ns), clock=args.clock)
    took = time.perf_counter() - started
    path = result.save(args.out)
    print(f"fitted {result.model} on {len(train)} file(s) in {took:.2f} s "
          f"({len(result.curve)} values of {result.model.param_name} tried)")
    print(_table_text(result.table))
    print(f"wrote {path}: mbosim backtest LEVEL2_FILE --queue-model {path}")
    return 0
