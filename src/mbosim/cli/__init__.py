"""The command line: ``mbosim SUBCOMMAND ...`` or ``python -m mbosim SUBCOMMAND ...``.

Each subcommand is a pair of functions in a module of its own: ``add_NAME(subparsers)``
adds its parser and sets ``run``; ``run_NAME(args) -> int`` does the work. A
ValueError or OSError from anywhere below, a numeric option out of its range, and
running out of memory become one line ``mbosim: error: ...`` and exit status 2
(argparse's own usage errors are one line too).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from typing import TYPE_CHECKING

from mbosim.cli.backtest import add_backtest
from mbosim.cli.data import add_book, add_convert
from mbosim.cli.level2 import add_calibrate, add_grade
from mbosim.cli.options import PROG, OptionError, Parser
from mbosim.cli.sweep import add_sweep

if TYPE_CHECKING:
    from mbosim.cli.options import SubParsers

__all__ = ["build_parser", "main"]


SUBCOMMANDS: list[Callable[[SubParsers], None]] = [add_convert, add_book, add_backtest, add_sweep, add_grade,
                                                   add_calibrate]


def build_parser(asked: str | None = None) -> argparse.ArgumentParser:
    """The parser; ``asked`` is a strategy whose parameters --help lists too."""
    parser = Parser(prog=PROG, description="Queue-aware order-book simulator for recorded MBO data.")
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
    except OptionError as exc:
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
