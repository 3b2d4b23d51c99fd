"""The command line: ``mbosim SUBCOMMAND ...`` or ``python -m mbosim SUBCOMMAND ...``.

Each subcommand is a pair of functions: ``add_NAME(subparsers)`` adds its parser
and sets ``run``; ``run_NAME(args) -> int`` does the work. A ValueError or OSError
from anywhere below, a numeric option out of its range, and running out of memory
become one line ``mbosim: error: ...`` and exit status 2 (argparse's own usage
errors are one line too).
"""

from __future__ import annotations

import argparse
import datetime as dt
import math
import os
import re
import sys
from collections.abc import Callable
from decimal import Decimal
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn, TypeAlias

import numpy as np

from mbosim._dispatch import read_events
from mbosim._engine_columns import engine_table
from mbosim._files import EXPANSION_LIMIT, SMALL_INPUT
from mbosim._lobster import orderbook_beside
from mbosim._timefmt import format_time
from mbosim.events import Events, FillMode, Flag

CROSSED_WARNED = 0.01  # share of trading time with a locked or crossed book that is warned of

__all__ = ["main"]

PROG = "mbosim"
_INPUT_HELP = ("input file: Databento MBO (.dbn or .dbn.zst, DBN v1-3), a LOBSTER message "
               "csv (its orderbook csv beside it is used when named alike), or an mbosim "
               "Parquet file")
if TYPE_CHECKING:
    from mbosim.backtest import Fees, Latency

    _SubParsers: TypeAlias = "argparse._SubParsersAction[argparse.ArgumentParser]"


def _add_read_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("input", help=_INPUT_HELP)
    _add_reader_options(parser)


def _add_reader_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--instrument", metavar="ID_OR_SYMBOL",
                        help="instrument id or symbol to read from a DBN file that holds several")
    parser.add_argument("--tick-size", type=_number("--tick-size", positive=True), metavar="PRICE",
                        help="price of one tick in the instrument's quote currency, e.g. 0.25 "
                             "(default: the contract's for CME futures the reader knows, else the "
                             "largest step that divides every price in the file)")
    parser.add_argument("--allow-large", action="store_true",
                        help="read a compressed DBN or a Parquet file that expands to more than "
                             f"{EXPANSION_LIMIT} times its size on disk (and over "
                             f"{SMALL_INPUT >> 20} MiB), which is refused by default as likely "
                             "corrupt or a decompression bomb")


def _instrument(args: argparse.Namespace) -> int | str | None:
    instrument: int | str | None = args.instrument
    if isinstance(instrument, str) and instrument.isdigit():
        instrument = int(instrument)
    return instrument


def _read(args: argparse.Namespace) -> Events:
    return read_events(args.input, instrument=_instrument(args), tick_size=args.tick_size,
                       allow_large=args.allow_large)


# ---- option types ------------------------------------------------------------

_INT64_MAX = 2**63 - 1


class _OptionError(Exception):
    """A numeric option's value out of its range; `main` prints it as one line and
    returns 2. (Not a ValueError: argparse would put its own message instead; text
    that is no number at all is argparse's usage error.)"""


def _number(option: str, *, positive: bool = False) -> Callable[[str], float]:
    """A float option that must be finite, and positive if asked (a fee may be
    negative: a rebate; a price or a multiplier may not)."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
        if not math.isfinite(value):
            raise _OptionError(f"{option} must be finite, not {text!r}")
        if positive and value <= 0:
            raise _OptionError(f"{option} must be positive, not {value}")
        return value

    return parse


def _integer(option: str, least: int, most: int, *, below: str | None = None) -> Callable[[str], int]:
    """An integer option from ``least`` to ``most``; ``below`` says what a smaller
    value is not (default: "at least ``least``")."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be an integer, not {text!r}") from None
        if value < least:
            raise _OptionError(f"{option} {below or f'must be at least {least}'}, not {value}")
        if value > most:
            raise _OptionError(f"{option} must be at most {most}, not {value}")
        return value

    return parse


class _Parser(argparse.ArgumentParser):
    """argparse, with a user's mistake on one line (the usage is in --help)."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {' '.join(message.split())}\n")


# ---- convert ----------------------------------------------------------------

def add_convert(subparsers: _SubParsers) -> None:
    parser = subparsers.add_parser(
        "convert", help="read a recorded file and write its events to Parquet",
        description="Reads a recorded MBO file and writes its events (the columns of "
                    "mbosim.Events and their metadata) to a Parquet file, through a temporary "
                    "file beside it, so a failed convert leaves no partial file.")
    _add_read_options(parser)
    parser.add_argument("-o", "--output", required=True, metavar="OUT.parquet",
                        help="Parquet file to write; never one of the input files")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace OUT.parquet if it exists (default: refuse)")
    parser.set_defaults(run=run_convert)


def run_convert(args: argparse.Namespace) -> int:
    output = Path(args.output)
    if output.exists():
        inputs = [Path(args.input), orderbook_beside(args.input)]
        for path in inputs:
            if path is not None and path.exists() and os.path.samefile(path, output):
                raise ValueError(f"{args.output}: is the input {path}; write the Parquet file "
                                 "elsewhere")
        if not args.overwrite:
            raise ValueError(f"{args.output}: exists; pass --overwrite to replace it")
    events = _read(args)
    events.to_parquet(output)
    print(f"wrote {len(events)} rows ({events.source}, {events.instrument}, tick "
          f"{events.tick_size:g}) to {args.output}")
    return 0


# ---- book -------------------------------------------------------------------

def add_book(subparsers: _SubParsers) -> None:
    parser = subparsers.add_parser(
        "book", help="print the book at a time",
        description="Replays the recorded book up to a time and prints its best levels: "
                    "the book after the last whole event at or before --at.")
    _add_read_options(parser)
    parser.add_argument(
        "--at", required=True, metavar="TIME",
        help="the time: HH:MM[:SS[.fffffffff]] on the data's date in its time zone (UTC for "
             "DBN, New York for LOBSTER), YYYY-MM-DDTHH:MM[:SS[.f]][Z|+HH:MM], or an integer "
             "in the file's own clock (ns since the epoch for DBN, ns after midnight for LOBSTER)")
    parser.add_argument("--depth", type=_integer("--depth", 1, 2**31 - 1), default=10, metavar="N",
                        help="price levels to print per side (default: 10)")
    parser.set_defaults(run=run_book)


def run_book(args: argparse.Namespace) -> int:
    import _matching_engine_cpp as mec

    events = _read(args)
    at = parse_time(args.at, events)
    boundaries = np.flatnonzero(events.flags & Flag.LAST)
    done = int(np.searchsorted(events.ts_ns[boundaries], at, side="right"))
    engine = mec.MatchingEngineCpp()
    if done:
        columns, sources = engine_table(events, FillMode.BOOK)
        rows = int(np.searchsorted(sources, boundaries[done - 1], side="right"))
        engine.apply_events_batch(*(column[:rows] for column in columns))
    bids, asks = engine.book_depth(args.depth)
    print(f"{events.instrument} ({events.source}) at {format_time(at, events)}: "
          f"book after {done} of {len(boundaries)} events, tick {events.tick_size:g}")
    print(_book_table(bids, asks, events.tick_size))
    return 0


def _book_table(bids: list[tuple[int, int]], asks: list[tuple[int, int]], tick: float) -> str:
    tick_d = Decimal(repr(tick))
    places = max(0, -int(tick_d.normalize().as_tuple().exponent))

    def price(ticks: int) -> str:
        return f"{ticks * tick_d:.{places}f}"

    rows = [("level", "bid_size", "bid_price", "ask_price", "ask_size")]
    for level in range(max(len(bids), len(asks))):
        bid = (str(bids[level][1]), price(bids[level][0])) if level < len(bids) else ("", "")
        ask = (price(asks[level][0]), str(asks[level][1])) if level < len(asks) else ("", "")
        rows.append((str(level + 1), *bid, *ask))
    if len(rows) == 1:
        rows.append(("-", "", "", "", ""))
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    return "\n".join("  ".join(cell.rjust(w) for cell, w in zip(row, widths)) for row in rows)


_TIME_OF_DAY = r"(\d{1,2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?"
_CLOCK = re.compile(_TIME_OF_DAY + r"$")
_DATE_TIME = re.compile(r"(\d{4}-\d{2}-\d{2})[T ]" + _TIME_OF_DAY + r"(Z|[+-]\d{2}:\d{2})?$")


def _epoch_clock(events: Events) -> bool:
    return events.time_zone == "UTC"


def parse_time(text: str, events: Events) -> int:
    """A --at value in the events' clock (see `Events.ts_ns`)."""
    text = text.strip()
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    clock, full = _CLOCK.fullmatch(text), _DATE_TIME.fullmatch(text)
    match = clock or full
    if match is None:
        raise ValueError(f"--at {text!r}: not a time (HH:MM[:SS[.f]], an ISO date and time, "
                         "or integer ns)")
    date_text = full[1] if full else events.date
    groups = match.groups()[1:] if full else match.groups()
    hour, minute, second, fraction = groups[:4]
    offset = full[6] if full else None
    if int(hour) > 23 or int(minute) > 59 or int(second or 0) > 59:
        raise ValueError(f"--at {text!r}: not a time of day")
    of_day = ((int(hour) * 60 + int(minute)) * 60 + int(second or 0)) * 10**9 \
        + int((fraction or "").ljust(9, "0"))
    if date_text is None:
        raise ValueError(f"--at {text!r}: the data has no date; give ns in its clock")
    if not _epoch_clock(events):
        if offset is not None:
            raise ValueError(f"--at {text!r}: give the local time in {events.time_zone}, "
                             "without an offset")
        if date_text != events.date:
            raise ValueError(f"--at {text!r}: the data is from {events.date}")
        return of_day
    date = dt.date.fromisoformat(date_text)
    midnight = dt.datetime(date.year, date.month, date.day, tzinfo=dt.timezone.utc)
    shift = 0
    if offset not in (None, "Z"):
        sign = -1 if offset[0] == "+" else 1
        shift = sign * (int(offset[1:3]) * 60 + int(offset[4:6])) * 60 * 10**9
    return int(midnight.timestamp()) * 10**9 + of_day + shift


# ---- backtest ---------------------------------------------------------------

def _strategies_epilog(asked: str | None = None) -> str:
    """The strategies and their parameters; with ``--strategy X`` (X one of your
    own, FILE.py:CLASS or MODULE:CLASS) X's too."""
    from mbosim.compiled import CompiledStrategy
    from mbosim.strategies import STRATEGIES, parameter_help, strategy_class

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
        summary = ((cls.__doc__ or "").strip().splitlines() or [""])[0]
        lines.append(f"  {name}{kind}: {summary}")
        lines.extend(f"    {item}" for item in items)
    lines.append("  FILE.py:CLASS or MODULE:CLASS: a Strategy class of your own (--strategy X --help lists its "
                 "parameters)")
    return "\n".join(lines)


def add_backtest(subparsers: _SubParsers, asked: str | None = None) -> None:
    from mbosim.strategies import STRATEGIES

    parser = subparsers.add_parser(
        "backtest", help="run a strategy over a recorded file and write its report",
        description="Replays a recorded MBO file with a strategy's orders queued in the\n"
                    "recorded book, prints the summary, and writes fills.parquet,\n"
                    "orders.parquet, equity.parquet, summary.json, report.png and\n"
                    "queue.png (and report.html with --html) to --out.",
        epilog=_strategies_epilog(asked), formatter_class=argparse.RawDescriptionHelpFormatter)
    _add_read_options(parser)
    parser.add_argument("--strategy", default="market_maker", metavar="NAME",
                        help=f"strategy to run: {', '.join(STRATEGIES)}, or FILE.py:CLASS or MODULE:CLASS "
                             "for one of your own (default: market_maker)")
    parser.add_argument("--param", action="append", default=[], metavar="KEY=VALUE",
                        help="a strategy parameter, repeatable, e.g. --param size=100 (listed below)")
    _add_model_options(parser)
    parser.add_argument("--no-progress", action="store_true",
                        help="no progress bar (it shows only on a terminal anyway)")
    parser.add_argument("--html", action="store_true", help="also write report.html: the report with zoom and pan")
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="folder for fills.parquet, orders.parquet, equity.parquet, summary.json, "
                             "report.png, queue.png and manifest.json (what ran, on which files, with which mbosim), "
                             "made if missing and put in place only when complete; a folder "
                             "that holds a result already is refused unless --overwrite, one "
                             "that holds other files is refused")
    parser.add_argument("--overwrite", action="store_true",
                        help="replace the result already in --out (the old one stays until the "
                             "new one is complete)")
    parser.set_defaults(run=run_backtest)


def _add_model_options(parser: argparse.ArgumentParser) -> None:
    """The backtest's latency, fee and accounting options; `_model` reads them."""
    parser.add_argument("--latency-ns", type=_integer("--latency-ns", 0, _INT64_MAX, below="must not be negative"),
                        default=0, metavar="N",
                        help="entry latency in ns: from sending an order, cancel or modify to its "
                             "effect at the venue (default: 0)")
    parser.add_argument("--feed-ns", type=_integer("--feed-ns", 0, _INT64_MAX, below="must not be negative"),
                        default=0, metavar="N",
                        help="feed delay in ns: the strategy hears of a change of the book this much "
                             "later, seeing the book as it was (default: 0)")
    parser.add_argument("--response-ns", type=_integer("--response-ns", 0, _INT64_MAX, below="must not be negative"),
                        metavar="N",
                        help="response latency in ns: the strategy hears of a fill of ours or a change "
                             "of our order's state this much after the venue made it (default: the "
                             "entry latency)")
    parser.add_argument("--clock", choices=("exchange", "receive"), default="exchange",
                        help="what sequences our actions against the recorded rows: the venue's clock "
                             "(ts_event; an action sent at our time t with latency L goes after every "
                             "row the venue processed before t + L) or the receive clock, as if the "
                             "feed had no delay (default: exchange; LOBSTER has one clock)")
    parser.add_argument("--maker-fee", type=_number("--maker-fee"), default=0.0, metavar="X",
                        help="fee per unit of a passive fill, in currency; negative for a rebate "
                             "(default: 0)")
    parser.add_argument("--taker-fee", type=_number("--taker-fee"), default=0.0, metavar="Y",
                        help="fee per unit of a fill that took liquidity, in currency (default: 0)")
    parser.add_argument("--maker-bps", type=_number("--maker-bps"), default=0.0, metavar="BPS",
                        help="fee of a passive fill in basis points of its value (default: 0)")
    parser.add_argument("--taker-bps", type=_number("--taker-bps"), default=0.0, metavar="BPS",
                        help="fee of a taking fill in basis points of its value (default: 0)")
    parser.add_argument("--multiplier", type=_number("--multiplier", positive=True), metavar="M",
                        help="currency per price unit per unit held, e.g. 50 for ES futures "
                             "(default: the contract's for a CME future mbosim knows by its symbol, "
                             "else 1, as for shares)")
    parser.add_argument("--allow-crossed-book", action="store_true",
                        help="run a LOBSTER file whose replayed book is locked or crossed most of the "
                             "time (refused by default: the result would mean nothing)")
    parser.add_argument("--equity-interval-ns", type=_integer("--equity-interval-ns", 1, _INT64_MAX),
                        default=1_000_000_000, metavar="N",
                        help="clock of the equity curve in ns (default: 1000000000, one second)")
    parser.add_argument("--seed", type=_integer("--seed", 0, 2**64 - 1), default=0, metavar="S",
                        help="seed of the backtest's random draws (default: 0)")


def _params(items: list[str]) -> dict[str, str]:
    params = {}
    for item in items:
        key, sep, value = item.partition("=")
        if not sep or not key.strip():
            raise ValueError(f"--param {item!r}: give KEY=VALUE")
        params[key.strip()] = value.strip()
    return params


def _summary_value(value: float | int) -> str:
    if isinstance(value, float):
        if value != value:
            return "n/a"
        return f"{value:.2f}" if abs(value) >= 1000 else f"{value:.6g}"
    return str(value)


def _model(args: argparse.Namespace) -> tuple[Latency, Fees]:
    """The latency and fees of `_add_model_options`, with its other values checked."""
    from mbosim.backtest import Fees, Latency

    for option in ("latency_ns", "feed_ns"):
        if getattr(args, option) < 0:
            raise ValueError(f"--{option.replace('_', '-')} must not be negative, not {getattr(args, option)}")
    if args.equity_interval_ns < 1:
        raise ValueError(f"--equity-interval-ns must be at least 1, not {args.equity_interval_ns}")
    latency = Latency(entry_ns=args.latency_ns, feed_ns=args.feed_ns, response_ns=args.response_ns)
    fees = Fees(maker_per_unit=args.maker_fee, taker_per_unit=args.taker_fee,
                maker_bps=args.maker_bps, taker_bps=args.taker_bps)
    return latency, fees


def _multiplier_note(settings: dict[str, object], events: Events) -> str:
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
    import time

    from mbosim import _output
    from mbosim.backtest import backtest
    from mbosim.strategies import make_strategy

    strategy = make_strategy(args.strategy, _params(args.param))
    latency, fees = _model(args)
    label = f"--out {args.out}"
    _, existing = _output.check_target(args.out, _output.BACKTEST_FILES, label=label)  # before the run
    if not args.overwrite:
        _output.refuse_existing(label, existing, "give --overwrite to replace it")
    events = _read(args)
    started = time.perf_counter()
    result = backtest(events, strategy, latency=latency, fees=fees, multiplier=args.multiplier,
                      equity_interval_ns=args.equity_interval_ns, seed=args.seed,
                      progress=False if args.no_progress else None, clock=args.clock,
                      allow_crossed_book=args.allow_crossed_book)
    took = time.perf_counter() - started
    out = result.save(args.out, overwrite=args.overwrite, plot=True, html=args.html, inputs=[args.input])
    print(f"{result.strategy} on {events.instrument} ({events.source}, {events.date or 'no date'}): "
          f"{len(events):,} rows in {took:.2f} s, {result.summary['callbacks']:,} strategy calls")
    print(f"  tick {events.tick_size:g}, {_multiplier_note(result.settings, events)}")
    crossed = result.summary["book_crossed_share"]
    if crossed > CROSSED_WARNED:
        print(f"warning: the recorded book was locked or crossed {crossed:.1%} of continuous trading time; "
              "fills there are doubtful", file=sys.stderr)
    width = max(len(key) for key in result.summary)
    for key, value in result.summary.items():
        print(f"  {key:<{width}}  {_summary_value(value)}")
    print(f"wrote fills.parquet, orders.parquet, equity.parquet, summary.json, manifest.json to {out}")
    pictures = ["report.png", "queue.png"] + (["report.html"] if args.html else [])
    print(f"report: {', '.join(str(out / name) for name in pictures)}")
    return 0


# ---- sweep ------------------------------------------------------------------

def add_sweep(subparsers: _SubParsers, asked: str | None = None) -> None:
    from mbosim.strategies import STRATEGIES

    parser = subparsers.add_parser(
        "sweep", help="backtest a strategy over many files and a grid of parameters on Dask",
        description="Backtests a strategy on every DATA file with every combination of the\n"
                    "--grid values, one Dask task per run, on a local cluster started for\n"
                    "the sweep or on the cluster at --scheduler. Each task reads its own\n"
                    "file, so the paths must be readable by the workers. Writes\n"
                    "results.parquet (one row per run: input, parameters, summary figures,\n"
                    "run_seconds, worker, error), manifest.json and, for a grid of two\n"
                    "parameters, heatmap.png to --out, and prints the best settings by\n"
                    "--rank. Each run is kept in --out/partial/ as soon as it finishes, so\n"
                    "a sweep that was stopped finishes with --resume.\n"
                    "A run that fails (a bad file, a parameter the strategy refuses) is a\n"
                    "row with its error; the others go on. Exit status: 0 when every run\n"
                    "succeeded, 1 when some failed (results are written all the same),\n"
                    "2 for a mistake in the command.",
        epilog=_strategies_epilog(asked), formatter_class=argparse.RawDescriptionHelpFormatter)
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
    parser.add_argument("--workers", type=_integer("--workers", 1, 1024), metavar="N",
                        help="worker processes of the local cluster, one thread each "
                             "(default: one per core)")
    parser.add_argument("--retries", type=_integer("--retries", 0, 1000), metavar="N",
                        help="times the local cluster runs a task again on another worker "
                             "after the worker running it died (default: Dask's, 3)")
    parser.add_argument("--connect-timeout", type=_number("--connect-timeout", positive=True), default=5.0,
                        metavar="SECONDS",
                        help="seconds within which the scheduler at --scheduler must accept the "
                             "connection and answer Dask's handshake (default: 5)")
    parser.add_argument("--dashboard", action="store_true",
                        help="serve the local cluster's Dask dashboard on 127.0.0.1 and print "
                             "its address (default: no dashboard; the cluster listens on "
                             "127.0.0.1 only)")
    _add_reader_options(parser)
    _add_model_options(parser)
    parser.add_argument("--rank", default="pnl", metavar="FIGURE",
                        help="summary figure that orders the settings, averaged over the "
                             "inputs: pnl, sharpe_per_minute, max_drawdown, ... (default: pnl)")
    parser.add_argument("--ascending", action="store_true",
                        help="the best settings have the lowest --rank figure (for "
                             "max_drawdown, fees); default: the highest")
    parser.add_argument("--top", type=_integer("--top", 1, 1_000_000), default=5, metavar="N",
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
    import time

    import pandas as pd

    from mbosim.report import SUMMARY_FIELDS
    from mbosim.strategies import make_strategy
    from mbosim.sweep import _map_parameters, _sweep, _Wording, rank_settings, sweep_heatmap

    if args.rank not in SUMMARY_FIELDS:
        raise ValueError(f"--rank {args.rank}: not a summary figure; one of: {', '.join(SUMMARY_FIELDS)}")
    if args.scheduler is not None:
        for option in ("workers", "retries", "dashboard"):
            if getattr(args, option) not in (None, False):
                raise ValueError(f"--{option} applies to the local cluster; the one at --scheduler "
                                 "has its own")
    grid = _grid_options(args.grid)
    fixed = _params(args.param)
    for key in fixed:
        if key in grid:
            raise ValueError(f"--param {key}: also in --grid; a parameter is either held fixed or swept")
    # Fixed parameters go as an instance, all of whose parameters the results record.
    strategy = make_strategy(args.strategy, fixed) if fixed else args.strategy
    latency, fees = _model(args)
    wording = _Wording(label=lambda out: f"--out {out}", overwrite="give --overwrite to replace it",
                       resume="--resume", restart="--overwrite")

    drawn = []

    def draw(results: pd.DataFrame, folder: Path) -> None:
        if len(_map_parameters(results)) == 2:
            drawn.append(sweep_heatmap(results, folder / "heatmap.png", args.rank, ascending=args.ascending))

    started = time.perf_counter()
    try:
        done = _sweep(args.data, strategy, grid, scheduler=args.scheduler, workers=args.workers,
                      retries=args.retries, latency=latency, fees=fees, multiplier=args.multiplier,
                      equity_interval_ns=args.equity_interval_ns, seed=args.seed,
                      instrument=_instrument(args), tick_size=args.tick_size,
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

    settings, workers = len(results) // len(args.data), results["worker"].nunique()
    before = f", {done.resumed} done before" if done.resumed else ""
    print(f"{args.strategy}: {count(len(results), 'run')} ({count(len(args.data), 'input')} x "
          f"{count(settings, 'setting')}) in {took:.1f} s on {count(workers, 'worker')}, "
          f"{len(failed)} failed{before}")
    ranked = rank_settings(results, args.rank, ascending=args.ascending)
    order = "lowest" if args.ascending else "highest"
    print(f"best settings by mean {args.rank} over the inputs ({order} first):")
    shown = ranked.head(args.top).to_string(index=False, float_format=_summary_value)
    print("\n".join("  " + line for line in shown.splitlines()))
    out = Path(args.out)
    print(f"wrote results.parquet to {out}")
    if drawn:
        print(f"heat map: {out / 'heatmap.png'}")
    return 1 if len(failed) else 0


# ---- main -------------------------------------------------------------------

SUBCOMMANDS: list[Callable[[_SubParsers], None]] = [add_convert, add_book, add_backtest, add_sweep]


def build_parser(asked: str | None = None) -> argparse.ArgumentParser:
    """The parser; ``asked`` is a strategy whose parameters --help lists too."""
    parser = _Parser(prog=PROG, description="Queue-aware order-book simulator for recorded MBO data.")
    subparsers = parser.add_subparsers(title="subcommands", metavar="SUBCOMMAND", required=True)
    for add in SUBCOMMANDS:
        if add in (add_backtest, add_sweep):
            add(subparsers, asked)
        else:
            add(subparsers)
    return parser


def _asked_strategy(argv: list[str]) -> str | None:
    """The --strategy of a command line that asks for --help: its parameters are listed."""
    if "-h" not in argv and "--help" not in argv:
        return None
    for at, item in enumerate(argv):
        if item == "--strategy" and at + 1 < len(argv):
            return argv[at + 1]
        if item.startswith("--strategy="):
            return item.partition("=")[2]
    return None


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for a user's mistake)."""
    arguments = sys.argv[1:] if argv is None else [str(item) for item in argv]
    parser = build_parser(_asked_strategy(arguments))
    try:
        args = parser.parse_args(arguments)
    except _OptionError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    try:
        return int(args.run(args))
    except (ValueError, OSError) as exc:
        message = " ".join(str(exc).split())  # one line, whatever the exception held
    except MemoryError:
        command = args.run.__name__.removeprefix("run_")
        data = getattr(args, "input", None) or " ".join(getattr(args, "data", []))
        message = f"not enough memory to run {command} on {data}"
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2
