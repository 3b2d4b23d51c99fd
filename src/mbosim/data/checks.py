"""What every reader promises of the rows it returns, checked on its columns.

Every reader (DBN and its CSV and JSON exports, LOBSTER, Parquet) keeps the same
promises, so that whatever one returns, `Events.to_parquet` writes and
`read_parquet` reads back:

- the receive time never goes back;
- every action is an `Action`, every side a `Side`;
- an add, cancel or modify has side B or A and a price (not `NO_PRICE`);
- a size is positive, except a modify's (0 or more: the order's new total) and a
  clear's (anything);
- every price is within ±2**53 ticks, so that a double holds it to the tick;
- the tick size is from 1e-9 (DBN's price unit, the finest any reader makes) to
  1e6 in the quote currency, so that no price, and no value of a position, is
  beyond what a double holds.

Rows without side B or A or without a price that change no book are kept: a
trade without an aggressor side, a fill that names no side, a clear; that is what
they mean in DBN.

The checks run on whole columns (or a reader's chunks of them) with a few NumPy
operations; only a table that breaks a promise is looked at row by row, to name
the first bad row.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from typing import Final, NoReturn

import numpy as np
import numpy.typing as npt

from mbosim.data.codes import NO_PRICE, Action, Side

__all__ = ["PRICE_TICKS_MOST", "TICK_SIZE_RANGE", "RowChecks", "freeze_columns", "tick_size_fault"]

TICK_SIZE_RANGE: Final = (1e-9, 1e6)
PRICE_TICKS_MOST: Final = 2**53

_CODES: Final = np.arange(256)
_IS_ACTION: Final = np.isin(_CODES, list(Action))
_IS_SIDE: Final = np.isin(_CODES, list(Side))
_IS_BOOK: Final = np.isin(_CODES, [Action.ADD, Action.CANCEL, Action.MODIFY])
_IS_BOOK_SIDE: Final = np.isin(_CODES, [Side.BID, Side.ASK])
# By action: the smallest size a row may have (a modify's may be 0, a clear's anything).
_LEAST_SIZE: Final = np.where(_CODES == Action.MODIFY, 0,
                              np.where(_CODES == Action.CLEAR, np.iinfo(np.int32).min, 1)).astype(np.int32)
# By action | side << 8 (one little-endian uint16 of the two bytes): a pair no row may
# have (an unknown action or side, or a book row without side B or A).
_BAD_PAIR: Final = ~(_IS_ACTION[None, :] & _IS_SIDE[:, None] & ~(_IS_BOOK[None, :] & ~_IS_BOOK_SIDE[:, None])).ravel()


def tick_size_fault(tick_size: object) -> str | None:
    """What a tick size must be when it is not that (None when it is fine)."""
    low, high = TICK_SIZE_RANGE
    if (isinstance(tick_size, bool) or not isinstance(tick_size, (int, float))
            or not (math.isfinite(tick_size) and low <= tick_size <= high)):
        return f"a number from {low:g} to {high:g}"
    return None


def freeze_columns(table: object, columns: dict[str, np.dtype], tick_size: object) -> None:
    """Checks the columns of a frozen dataclass of events (`Events`, `L2Events`):
    NumPy arrays of the given dtypes, one-dimensional and of one length, each
    replaced by a read-only view (the caller's array keeps its own flags); and its
    tick size. TypeError or ValueError naming the class and the column."""
    kind = type(table).__name__
    length = None
    for name, dtype in columns.items():
        column = getattr(table, name)
        if not isinstance(column, np.ndarray):
            raise TypeError(f"{kind}.{name} must be a NumPy array, not {type(column).__name__}")
        if column.dtype != dtype:
            raise TypeError(f"{kind}.{name} must have dtype {dtype}, not {column.dtype}")
        if column.ndim != 1:
            raise ValueError(f"{kind}.{name} must be one-dimensional")
        if length is not None and len(column) != length:
            raise ValueError(f"{kind} columns must have equal length")
        length = len(column)
        view = np.ascontiguousarray(column).view()
        view.flags.writeable = False
        object.__setattr__(table, name, view)
    if not isinstance(tick_size, float) or tick_size_fault(tick_size) is not None:
        low, high = TICK_SIZE_RANGE
        raise ValueError(f"{kind}.tick_size must be a float from {low:g} to {high:g}, not {tick_size!r}")


class RowChecks:
    """The promises of the readers, checked on a table's rows a batch at a time, in
    order; the first bad row is named: ``"{name}: {where(i)}: {what}"``, with ``i``
    the row's index from the table's start (``first`` of its batch plus its place).
    ``clock`` names the time column in messages."""

    def __init__(self, name: str, where: Callable[[int], str], *, clock: str = "ts_ns") -> None:
        self.name = name
        self.where = where
        self.clock = clock
        self.last_ts = np.iinfo(np.int64).min
        # The lowest and the highest price seen (NO_PRICE aside), for `check_range`.
        self.lowest = np.iinfo(np.int64).max
        self.highest = np.iinfo(np.int64).min

    def check(self, *, ts: npt.NDArray[np.int64], action: npt.NDArray[np.uint8], side: npt.NDArray[np.uint8],
              price: npt.NDArray[np.int64], size: npt.NDArray[np.int32], first: int,
              pairs: npt.NDArray[np.uint16] | None = None) -> None:
        """Checks a batch of rows that follows the batches checked before it.
        ``pairs``: action | side << 8 as uint16, when the caller has it at hand."""
        if not len(ts):
            return
        if pairs is None:
            pairs = np.bitwise_or(side.astype(np.uint16) << 8, action)
        # Reductions first: rows of size 0 (modifies to 0, clears) and rows without a
        # price (clears, trades) are rare, and only then looked up.
        lowest, highest = int(price.min()), int(price.max())
        # take(): the same lookup as indexing, twice as fast on these 16-bit indices.
        bad = ts[0] < self.last_ts or bool((ts[1:] < ts[:-1]).any()) or bool(_BAD_PAIR.take(pairs).any())
        if not bad and size.min() < 1:
            small = np.flatnonzero(size < 1)
            bad = bool((size[small] < _LEAST_SIZE[action[small]]).any())
        if highest == NO_PRICE:
            unpriced = price == NO_PRICE
            bad = bad or bool(_IS_BOOK[action[unpriced]].any())
            highest = int(price.max(where=~unpriced, initial=np.iinfo(np.int64).min))
        if bad:
            self._refuse(ts, action, side, price, size, first)
        self.last_ts = int(ts[-1])
        self.lowest, self.highest = min(self.lowest, lowest), max(self.highest, highest)

    def check_range(self, price_ticks: npt.NDArray[np.int64], step: int = 1,
                    where: Callable[[int], str] | None = None) -> None:
        """Refuses a price beyond ±2**53 ticks in ``price_ticks``, the table's prices
        in ticks; the prices `check` saw were in units of ``1/step`` tick. ``where``
        names a row of ``price_ticks`` (default: as for `check`)."""
        if max(-self.lowest, self.highest) <= PRICE_TICKS_MOST * step:
            return
        far = ((price_ticks > PRICE_TICKS_MOST) | (price_ticks < -PRICE_TICKS_MOST)) & (price_ticks != NO_PRICE)
        bad = np.flatnonzero(far)
        if len(bad):  # else the far price was another instrument's, left out
            row = int(bad[0])
            raise ValueError(f"{self.name}: {(where or self.where)(row)}: a price of {int(price_ticks[row]):,} "
                             f"ticks is beyond ±2**53, where a double no longer holds every tick")

    def _refuse(self, ts: np.ndarray, action: np.ndarray, side: np.ndarray, price: np.ndarray, size: np.ndarray,
                first: int) -> NoReturn:
        """Raises for the first bad row of the batch, found the slow way."""
        book = _IS_BOOK[action]
        problems: list[tuple[np.ndarray, Callable[[int], str]]] = [
            (np.concatenate(([ts[0] < self.last_ts], ts[1:] < ts[:-1])),
             lambda i: f"{self.clock} goes back in time"),
            (~_IS_ACTION[action], lambda i: f"unknown action {_code(action[i])}"),
            (~_IS_SIDE[side], lambda i: f"unknown side {_code(side[i])}"),
            (book & ~_IS_BOOK_SIDE[side],
             lambda i: f"an add, cancel or modify needs side B or A, not {_code(side[i])}"),
            (book & (price == NO_PRICE), lambda i: "an add, cancel or modify without a price"),
            (size < _LEAST_SIZE[action],
             lambda i: f"a modify's size {size[i]} is negative" if action[i] == Action.MODIFY else
             f"size {size[i]} is not positive"),
        ]
        row, what = min(((int(np.argmax(bad)), what) for bad, what in problems if bad.any()),
                        key=lambda item: item[0])
        raise ValueError(f"{self.name}: {self.where(first + row)}: {what(row)}")


def _code(value: int) -> str:
    """An action or side byte as it reads: 'X', or 0x05 when it is not printable."""
    return repr(chr(value)) if 32 < value < 127 else f"0x{value:02x}"
