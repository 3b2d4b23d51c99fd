"""``mbosim convert`` (a recorded file to Parquet) and ``mbosim book`` (the book at a
time)."""

from __future__ import annotations

import argparse
import datetime as dt
import os
import re
import sys
from decimal import Decimal
from pathlib import Path
from typing import TYPE_CHECKING

import _matching_engine_cpp as mec
import numpy as np

from mbosim.cli.options import add_read_options, integer_option, read_input
from mbosim.data import Events, FillMode, Flag
from mbosim.data.engine_columns import engine_table
from mbosim.data.lobster import orderbook_beside
from mbosim.data.timefmt import data_span, format_time, span_text

if TYPE_CHECKING:
    from mbosim.cli.options import SubParsers

__all__ = ["add_book", "add_convert", "parse_time"]

def add_convert(subparsers: SubParsers) -> None:
    parser = subparsers.add_parser(
        "convert", help="read a recorded file and write its events to Parquet",
        description="Reads a recorded MBO file and writes its events (the columns of "
                    "mbosim.Events and their metadata) to a Parquet file, through a temporary "
                    "file beside it, so a failed convert leaves no partial file.")
    add_read_options(parser)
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
    events = read_input(args)
    events.to_parquet(output)
    print(f"wrote {len(events)} rows ({events.source}, {events.instrument}, tick "
          f"{events.tick_size:g}) to {args.output}")
    return 0


def add_book(subparsers: SubParsers) -> None:
    parser = subparsers.add_parser(
        "book", help="print the book at a time",
        description="Replays the recorded book up to a time and prints its best levels: "
                    "the book after the last whole event at or before --at.")
    add_read_options(parser)
    parser.add_argument(
        "--at", required=True, metavar="TIME",
        help="the time: HH:MM[:SS[.fffffffff]] on the data's date in its time zone (UTC for "
             "DBN, New York for LOBSTER), YYYY-MM-DDTHH:MM[:SS[.f]][Z|+HH:MM], or an integer "
             "in the file's own clock (ns since the epoch for DBN, ns after midnight for LOBSTER)")
    parser.add_argument("--depth", type=integer_option("--depth", 1, 2**31 - 1), default=10, metavar="N",
                        help="price levels to print per side (default: 10)")
    parser.set_defaults(run=run_book)


def run_book(args: argparse.Namespace) -> int:
    events = read_input(args)
    at = parse_time(args.at, events)
    boundaries = np.flatnonzero(events.flags & Flag.LAST)
    done = int(np.searchsorted(events.ts_ns[boundaries], at, side="right"))
    engine = mec.MatchingEngineCpp()
    if done:
        columns, sources = engine_table(events, FillMode.BOOK)
        rows = int(np.searchsorted(sources, boundaries[done - 1], side="right"))
        engine.apply_events_batch(*(column[:rows] for column in columns))
    bids, asks = engine.book_depth(args.depth)
    if len(events) and not events.ts_ns[0] <= at <= events.ts_ns[-1]:
        where = "before the data begins" if at < events.ts_ns[0] else "after the data ends"
        print(f"warning: --at {args.at} is {where}; the data covers "
              f"{span_text(data_span(events.ts_ns, events.metadata()))}", file=sys.stderr)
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
