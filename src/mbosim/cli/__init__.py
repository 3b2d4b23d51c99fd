"""The command line: ``mbosim SUBCOMMAND ...`` or ``python -m mbosim SUBCOMMAND ...``.

Each subcommand is a pair of functions in a module of its own: ``add_NAME(subparsers)``
adds its parser and sets ``run``; ``run_NAME(args) -> int`` does the work. A
ValueError or OSError from anywhere below, a numeric option out of its range, and
running out of memory become one line ``mbosim: error: ...`` and exit status 2
(argparse's own usage errors are one line too). A warning about the data (a
`PartialBookWarning`) or about a picture that could not be drawn (a
`PictureWarning`) is one line ``warning: ...`` on stderr.
"""

from __future__ import annotations

import argparse
import signal
import sys
import threading
import warnings
from collections.abc import Callable
from typing import TYPE_CHECKING

from mbosim.cli.backtest import add_backtest
from mbosim.cli.data import add_book, add_convert
from mbosim.cli.level2 import add_calibrate, add_grade
from mbosim.cli.options import PROG, OptionError, Parser
from mbosim.cli.sweep import add_sweep
from mbosim.analysis import PictureWarning
from mbosim.data import PartialBookWarning
from mbosim.simulation.compiled import CompileError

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


# Warnings the command says as one line each, as it says its own: about the data,
# and about a picture that could not be drawn (the rest of the result is kept).
_SAID_WARNINGS = (PartialBookWarning, PictureWarning)


def _one_line_warnings(others: Callable[..., None]) -> Callable[..., None]:
    """A `warnings.showwarning` that prints those warnings as ``warning: ...``
    and hands the others to ``others``."""

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: object = None, line: str | None = None) -> None:
        if issubclass(category, _SAID_WARNINGS):
            print(f"warning: {' '.join(str(message).split())}", file=sys.stderr)
        else:
            others(message, category, filename, lineno, file, line)

    return show


def main(argv: list[str] | None = None) -> int:
    """Runs the command line; returns the exit status (2 for a user's mistake)."""
    arguments = sys.argv[1:] if argv is None else [str(item) for item in argv]
    parser = build_parser(_asked_strategy(arguments))
    try:
        args = parser.parse_args(arguments)
    except OptionError as exc:
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    # A termination signal ends the command as an exception would, so that what it
    # started (a sweep's local cluster and its worker processes) is closed first.
    here = threading.current_thread() is threading.main_thread()
    before = signal.signal(signal.SIGTERM, _terminated) if here else None
    try:
        with warnings.catch_warnings():
            for category in _SAID_WARNINGS:
                warnings.simplefilter("always", category)
            warnings.showwarning = _one_line_warnings(warnings.showwarning)
            return int(args.run(args))
    except CompileError as exc:  # the file, line, callback and cause, in a few lines
        print(f"{PROG}: error: {exc}", file=sys.stderr)
        return 2
    except (ValueError, OSError) as exc:
        message = " ".join(str(exc).split())  # one line, whatever the exception held
    except MemoryError:
        command = args.run.__name__.removeprefix("run_")
        data = getattr(args, "input", None) or " ".join(getattr(args, "data", []))
        message = f"not enough memory to run {command} on {data}"
    finally:
        if here:
            signal.signal(signal.SIGTERM, before)
    print(f"{PROG}: error: {message}", file=sys.stderr)
    return 2


def _terminated(signum: int, frame: object) -> None:
    raise SystemExit(128 + signum)
