"""What the subcommands share: the parser that says a user's mistake in one line,
option types with their ranges, the reader's options and the backtest's latency,
fee and accounting options."""

from __future__ import annotations

import argparse
import math
from collections.abc import Callable
from typing import TYPE_CHECKING, NoReturn, TypeAlias

from mbosim.data import Events, read_events
from mbosim.data.files import EXPANSION_LIMIT, SMALL_INPUT
from mbosim.simulation.backtest import MULTIPLIER_MAX
from mbosim.types import Fees, Latency

if TYPE_CHECKING:
    SubParsers: TypeAlias = "argparse._SubParsersAction[argparse.ArgumentParser]"

CROSSED_WARNED = 0.01  # share of trading time with a locked or crossed book that is warned of


PROG = "mbosim"


_INPUT_HELP = ("input file: Databento MBO (.dbn or .dbn.zst, DBN v1-3, or its CSV or JSON export), a "
               "LOBSTER message csv (its orderbook csv beside it is used when named alike; without it the "
               "book starts partial, as a warning says), or an mbosim Parquet file")


def add_read_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("input", help=_INPUT_HELP)
    add_reader_options(parser)


def add_reader_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--instrument", metavar="ID_OR_SYMBOL",
                        help="instrument id or symbol to read from a Databento file that holds several")
    parser.add_argument("--tick-size", type=number_option("--tick-size", positive=True), metavar="PRICE",
                        help="price of one tick in the instrument's quote currency, e.g. 0.25 "
                             "(default: the contract's for CME futures the reader knows, else the "
                             "largest step that divides every price in the file)")
    parser.add_argument("--allow-large", action="store_true",
                        help="read a compressed DBN or a Parquet file that expands to more than "
                             f"{EXPANSION_LIMIT} times its size on disk (and over "
                             f"{SMALL_INPUT >> 20} MiB), which is refused by default as likely "
                             "corrupt or a decompression bomb")


def instrument_option(args: argparse.Namespace) -> int | str | None:
    instrument: int | str | None = args.instrument
    if isinstance(instrument, str) and instrument.isdigit():
        instrument = int(instrument)
    return instrument


def read_input(args: argparse.Namespace) -> Events:
    return read_events(args.input, instrument=instrument_option(args), tick_size=args.tick_size,
                       allow_large=args.allow_large)


_INT64_MAX = 2**63 - 1


class OptionError(Exception):
    """A numeric option's value out of its range; `main` prints it as one line and
    returns 2. (Not a ValueError: argparse would put its own message instead; text
    that is no number at all is argparse's usage error.)"""


def number_option(option: str, *, positive: bool = False, most: float = math.inf) -> Callable[[str], float]:
    """A float option that must be finite, positive if asked (a fee may be
    negative: a rebate; a price or a multiplier may not) and at most ``most``."""

    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None
        if not math.isfinite(value):
            raise OptionError(f"{option} must be finite, not {text!r}")
        if positive and value <= 0:
            raise OptionError(f"{option} must be positive, not {value}")
        if value > most:
            raise OptionError(f"{option} must be at most {most:g}, not {value:g}")
        return value

    return parse


def integer_option(option: str, least: int, most: int, *, below: str | None = None) -> Callable[[str], int]:
    """An integer option from ``least`` to ``most``; ``below`` says what a smaller
    value is not (default: "at least ``least``")."""

    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"must be an integer, not {text!r}") from None
        if value < least:
            raise OptionError(f"{option} {below or f'must be at least {least}'}, not {value}")
        if value > most:
            raise OptionError(f"{option} must be at most {most}, not {value}")
        return value

    return parse


class Parser(argparse.ArgumentParser):
    """argparse, with a user's mistake on one line (the usage is in --help)."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {' '.join(message.split())}\n")


def add_model_options(parser: argparse.ArgumentParser) -> None:
    """The backtest's latency, fee and accounting options; `latency_and_fees` reads them."""
    parser.add_argument("--latency-ns", type=integer_option("--latency-ns", 0, _INT64_MAX, below="must not be negative"),
                        default=0, metavar="N",
                        help="entry latency in ns: from sending an order, cancel or modify to its "
                             "effect at the venue (default: 0)")
    parser.add_argument("--feed-ns", type=integer_option("--feed-ns", 0, _INT64_MAX, below="must not be negative"),
                        default=0, metavar="N",
                        help="feed delay in ns: the strategy hears of a change of the book this much "
                             "later, seeing the book as it was (default: 0)")
    parser.add_argument("--response-ns", type=integer_option("--response-ns", 0, _INT64_MAX, below="must not be negative"),
                        metavar="N",
                        help="response latency in ns: the strategy hears of a fill of ours or a change "
                             "of our order's state this much after the venue made it (default: the "
                             "entry latency)")
    parser.add_argument("--clock", choices=("exchange", "receive"), default="exchange",
                        help="what sequences our actions against the recorded rows: the venue's clock "
                             "(ts_event; an action sent at our time t with latency L goes after every "
                             "row the venue processed before t + L) or the receive clock, as if the "
                             "feed had no delay (default: exchange; LOBSTER has one clock)")
    parser.add_argument("--maker-fee", type=number_option("--maker-fee"), default=0.0, metavar="X",
                        help="fee per unit of a passive fill, in currency; negative for a rebate "
                             "(default: 0)")
    parser.add_argument("--taker-fee", type=number_option("--taker-fee"), default=0.0, metavar="Y",
                        help="fee per unit of a fill that took liquidity, in currency (default: 0)")
    parser.add_argument("--maker-bps", type=number_option("--maker-bps"), default=0.0, metavar="BPS",
                        help="fee of a passive fill in basis points of its value (default: 0)")
    parser.add_argument("--taker-bps", type=number_option("--taker-bps"), default=0.0, metavar="BPS",
                        help="fee of a taking fill in basis points of its value (default: 0)")
    parser.add_argument("--multiplier", type=number_option("--multiplier", positive=True, most=MULTIPLIER_MAX), metavar="M",
                        help="currency per price unit per unit held, e.g. 50 for ES futures "
                             "(default: the contract's for a CME future mbosim knows by its symbol, "
                             "else 1, as for shares)")
    parser.add_argument("--allow-crossed-book", action="store_true",
                        help="run a LOBSTER file whose replayed book is locked or crossed most of the "
                             "time (refused by default: the result would mean nothing)")
    parser.add_argument("--equity-interval-ns", type=integer_option("--equity-interval-ns", 1, _INT64_MAX),
                        default=1_000_000_000, metavar="N",
                        help="clock of the equity curve in ns (default: 1000000000, one second)")
    parser.add_argument("--seed", type=integer_option("--seed", 0, 2**64 - 1), default=0, metavar="S",
                        help="seed of the backtest's random draws (default: 0)")


def parse_params(items: list[str]) -> dict[str, str]:
    params = {}
    for item in items:
        key, sep, value = item.partition("=")
        if not sep or not key.strip():
            raise ValueError(f"--param {item!r}: give KEY=VALUE")
        params[key.strip()] = value.strip()
    return params


def summary_value(value: float | int) -> str:
    if isinstance(value, float):
        if value != value:
            return "n/a"
        return f"{value:.2f}" if abs(value) >= 1000 else f"{value:.6g}"
    return str(value)


def latency_and_fees(args: argparse.Namespace) -> tuple[Latency, Fees]:
    """The latency and fees of `add_model_options`, with its other values checked."""
    for option in ("latency_ns", "feed_ns"):
        if getattr(args, option) < 0:
            raise ValueError(f"--{option.replace('_', '-')} must not be negative, not {getattr(args, option)}")
    if args.equity_interval_ns < 1:
        raise ValueError(f"--equity-interval-ns must be at least 1, not {args.equity_interval_ns}")
    latency = Latency(entry_ns=args.latency_ns, feed_ns=args.feed_ns, response_ns=args.response_ns)
    fees = Fees(maker_per_unit=args.maker_fee, taker_per_unit=args.taker_fee,
                maker_bps=args.maker_bps, taker_bps=args.taker_bps)
    return latency, fees
