"""``mbosim backtest``: a strategy over a recorded file, its summary printed and its
result written."""

from __future__ import annotations

import argparse
import sys
import time
from typing import TYPE_CHECKING

from mbosim.analysis import folders
from mbosim.cli.level2 import add_queue_model_option, read_market_data
from mbosim.cli.options import (CROSSED_WARNED, add_model_options, add_read_options, latency_and_fees, parse_params,
                                summary_value)
from mbosim.data import Events, L2Events
from mbosim.data.timefmt import span_text
from mbosim.simulation import STRATEGIES, backtest, make_strategy, strategy_class
from mbosim.simulation.compiled import CompiledStrategy
from mbosim.simulation.registry import parameter_help

if TYPE_CHECKING:
    from mbosim.cli.options import SubParsers

__all__ = ["add_backtest", "strategies_epilog"]

def strategies_epilog(asked: str | None = None) -> str:
    """The strategies and their parameters; with ``--strategy X`` (X one of your
    own, FILE.py:CLASS or MODULE:CLASS) X's too."""
    lines = ["strategies and their parameters (--param KEY=VALUE; compiled ones run inside the replay):"]
    names = list(STRATEGIES) + ([asked] if asked and asked not in STRATEGIES else [])
    for name in names:
        try:
            cls = strategy_class(name)
            items = parameter_help(name)
        except ValueError as exc:
            lines.append(f"  {name}: {exc}")
            continue
        kind = " (compiled)" if issubclass(cls, CompiledStrategy) else ""
        doc = (cls.__doc__ or "").strip()
        if doc.startswith(f"{cls.__name__}("):  # the signature a dataclass without a docstring gets
            doc = ""
        summary = (doc.splitlines() or ["(its class has no docstring)"])[0]
        lines.append(f"  {name}{kind}: {summary}")
        lines.extend(f"    {item}" for item in items)
    lines.append("  FILE.py:CLASS or MODULE:CLASS: a Strategy class of your own (--strategy X --help lists its "
                 "parameters)")
    return "\n".join(lines)


def add_backtest(subparsers: SubParsers, asked: str | None = None) -> None:
    parser = subparsers.add_parser(
        "backtest", help="run a strategy over a recorded file and write its report",
        description="Replays a recorded MBO file with a strategy's orders queued in the\n"
                    "recorded book, prints the summary, and writes fills.parquet,\n"
                    "orders.parquet, equity.parquet, summary.json and manifest.json to\n"
                    "--out; report.png and queue.png with --plots, report.html with --html.\n"
                    "A picture that cannot be drawn is left out with a warning; the rest\n"
                    "of the result is written all the same. A level-2 file (Databento\n"
                    "MBP-1/MBP-10, L2 Parquet) runs at the level-2 venue, our place in its\n"
                    "queues estimated by --queue-model.",
        epilog=strategies_epilog(asked), formatter_class=argparse.RawDescriptionHelpFormatter)
    add_read_options(parser)
    parser.add_argument("--strategy", default="market_maker", metavar="NAME",
                        help=f"strategy to run: {', '.join(STRATEGIES)}, or FILE.py:CLASS or MODULE:CLASS "
                             "for one of your own (default: market_maker)")
    parser.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                        help="a strategy parameter, repeatable, e.g. --param size=100 (listed below)")
    add_model_options(parser)
    add_queue_model_option(parser)
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (it shows only on a terminal anyway)")
    parser.add_argument("--plots", action="store_true",
                        help="also draw report.png (the session: price, our quotes and fills, position, PnL, "
                             "markouts) and queue.png (what our place in the queue was worth)")
    parser.add_argument("--html", action="store_true",
                        help="also write report.html: the pictures' panels with zoom, pan and hover, and the "
                             "run's settings, in one page that opens offline")
    parser.add_argument("--debug", action="store_true",
                        help="a compiled strategy runs a checked build: an index out of an array's bounds raises "
                             "(compiled and cached apart)")
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="folder for fills.parquet, orders.parquet, equity.parquet, summary.json, "
                             "manifest.json (what ran, on which files, with which mbosim) and the pictures asked "
                             "for, "
                             "made if missing and put in place only when complete; a folder "
                             "that holds a result already is refused unless --overwrite, one "
                             "that holds other files is refused")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace the result already in --out (the old one stays until the "
                             "new one is complete)")
    parser.set_defaults(run=run_backtest)


def _multiplier_note(settings: dict[str, object], events: Events | L2Events) -> str:
    """Where the multiplier came from, said once: from the contract, or 1 with a hint."""
    source = settings["multiplier_from"]
    if source == "given":
        return f"multiplier {settings['multiplier']:g}"
    if source != "default":
        return f"multiplier {settings['multiplier']:g} from {source} (--multiplier to change it)"
    hint = "" if events.source == "lobster" else \
        f" ({events.instrument or 'the instrument'} is no futures contract mbosim knows: give --multiplier " \
        "if a price unit is worth more than 1 in currency)"
    return f"multiplier 1{hint}"


def run_backtest(args: argparse.Namespace) -> int:
    strategy = make_strategy(args.strategy, parse_params(args.param))
    latency, fees = latency_and_fees(args)
    label = f"--out {args.out}"
    checked = folders.check_target(args.out, folders.BACKTEST_FILES, label=label)  # before the run
    if not args.overwrite:
        folders.refuse_existing(label, checked.entries, "give --overwrite to replace it")
    events = read_market_data(args)
    started = time.perf_counter()
    level2 = isinstance(events, L2Events)
    result = backtest(events, strategy, latency=latency, fees=fees, multiplier=args.multiplier,
                      equity_interval_ns=args.equity_interval_ns, seed=args.seed,
                      progress=False if args.no_progress else None, clock=args.clock,
                      allow_crossed_book=args.allow_crossed_book, debug=args.debug,
                      queue_model=(args.queue_model or "risk_averse") if level2 else None)
    took = time.perf_counter() - started
    # Only what was there before the run may be replaced: a result another writer put
    # there meanwhile is kept, and this one beside it.
    out = result.save(args.out, overwrite=args.overwrite, plot=args.plots, html=args.html, inputs=[args.input],
                      checked=checked)
    print(f"{result.strategy} on {events.instrument} ({events.source}, {events.date or 'no date'}): "
          f"{len(events):,} rows in {took:.2f} s, {result.summary['callbacks']:,} strategy calls")
    print(f"  tick {events.tick_size:g}, {_multiplier_note(result.settings, events)}")
    print(f"  data: {span_text(result.span)}")
    if level2:
        depth = f"{events.levels} levels" if events.levels else "all levels"
        print(f"  level-2 data ({depth}): queue model {result.settings['queue_model']}")
    crossed = result.summary["book_crossed_share"]
    if crossed > CROSSED_WARNED:
        print(f"warning: the recorded book was locked or crossed {crossed:.1%} of continuous trading time; "
              "fills there are doubtful", file=sys.stderr)
    width = max(len(key) for key in result.summary)
    for key, value in result.summary.items():
        print(f"  {key:<{width}}  {summary_value(value)}")
    print(f"wrote fills.parquet, orders.parquet, equity.parquet, summary.json, manifest.json to {out}")
    drawn = [name for name in ("report.png", "queue.png", "report.html") if name in result.manifest["files"]]
    if drawn:
        print(f"report: {', '.join(str(out / name) for name in drawn)}")
    return 0
