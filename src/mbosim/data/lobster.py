"""LOBSTER message files (with the orderbook file beside them, if given) -> Events."""

from __future__ import annotations

import csv
import os
import re
import warnings
from pathlib import Path
from typing import Final

import numpy as np

from mbosim.data.checks import RowChecks
from mbosim.data.codes import Action, Flag, Side
from mbosim.data.events import Events
from mbosim.data.files import open_input
from mbosim.data.ticks import to_ticks

__all__ = ["PartialBookWarning", "read_lobster"]


class PartialBookWarning(UserWarning):
    """A LOBSTER message file read without its orderbook file: the book it replays
    lacks the orders resting before its first message until they are cancelled or
    executed."""

PRICE_UNIT: Final = 1e-4  # LOBSTER prices are integers in 1/10,000 of the currency
TIME_ZONE: Final = "America/New_York"
MESSAGE_COLUMNS: Final = ("time", "type", "order_id", "size", "price", "direction")
_INT32_MAX: Final = 2**31 - 1
_WHOLE_DOUBLE: Final = 2.0**53  # integers beyond it are not exact in the csv's doubles
# Prices LOBSTER writes for an empty level of the orderbook file.
EMPTY_LEVEL_PRICES: Final = (9999999999, -9999999999)

# Message type -> the actions of its rows. 7 (trading halt) keeps no row.
_ROWS: Final = {
    1: (Action.ADD,),
    2: (Action.CANCEL,),
    3: (Action.CANCEL,),
    4: (Action.FILL, Action.CANCEL),
    5: (Action.FILL,),
    6: (Action.TRADE,),
    7: (),
}
_NAME: Final = re.compile(r"(?:^|_)([A-Za-z][A-Za-z0-9.]*)_(\d{4}-\d{2}-\d{2})(?:_|$)")


def read_lobster(messages: str | os.PathLike[str], orderbook: str | os.PathLike[str] | None = None,
                 *, tick_size: float | None = None) -> Events:
    """Reads a LOBSTER message file, one event per message.

    Type 1 is an add, 2 a partial cancel and 3 a delete (cancels of the size
    removed), 4 a visible execution: a FILL row for the resting order (its side is
    the direction, 1 bid, -1 ask) and the CANCEL that reduces it. Type 5, an
    execution of a hidden order, is a FILL row flagged HIDDEN that changes no book; type 6, a
    cross (auction) trade, a TRADE row with side NONE; type 7, a trading halt,
    keeps no row. The last row of each message has LAST. Times (seconds after
    midnight, New York) become integer ns after midnight.

    With ``orderbook`` the table starts with SNAPSHOT rows: one order per level
    (ids -1, -2, ...) holding the book of the first orderbook row with the first
    message undone, so that replaying every message reproduces the orderbook file
    row by row wherever its level window allows; its prices and sizes must be whole
    numbers in range. Without it the book starts partial: orders resting before
    the first message show only as they are cancelled or executed, and a
    `PartialBookWarning` says so. ``tick_size`` is in currency units (0.01 for most stocks);
    without it the tick is the largest step that divides every price, and a few
    book prices (under 0.1%, at most 50) off the grid all the other book prices
    share are refused by line (executions of hidden orders may print between).
    Raises ValueError naming the file and line for anything that is not a
    well-formed LOBSTER file (or not a regular file), and FileNotFoundError.
    """
    name = os.fspath(messages)
    header, table = _read_csv(name, len(MESSAGE_COLUMNS))
    t, kind, order_id, size, price, direction = (table[:, i] for i in range(len(MESSAGE_COLUMNS)))
    n = len(kind)

    def line(i: int) -> str:
        return f"line {i + 1 + header}"

    def fail(mask: np.ndarray, what: str) -> None:
        bad = np.flatnonzero(mask)
        if len(bad):
            raise ValueError(f"{name}: {line(int(bad[0]))}: {what} "
                             f"({', '.join(f'{c}={v:g}' for c, v in zip(MESSAGE_COLUMNS, table[bad[0]]))})")

    if n == 0:
        raise ValueError(f"{name}: no messages")
    fail(~np.isin(kind, list(_ROWS)), "unknown message type")
    fail(~np.isfinite(t) | (t < 0) | (t >= 86400), "time is not seconds after midnight")
    fail(np.concatenate(([False], t[1:] < t[:-1])), "time goes backwards")
    kind = kind.astype(np.int64)
    book = kind != 7
    fail(book & ~np.isin(direction, (1, -1)), "direction is not 1 or -1")
    fail(book & (size <= 0), "size is not positive")
    fail(book & (size > _INT32_MAX), "size out of range")
    for column, values in (("order id", order_id), ("price", price)):
        fail(book & (np.abs(values) >= _WHOLE_DOUBLE), f"{column} out of range")
    whole = (price == np.round(price)) & (size == np.round(size)) & (order_id == np.round(order_id))
    fail(book & ~whole, "a field that must be an integer is not")
    ts_ns = np.rint(t * 1e9).astype(np.int64)  # exact: 1e-9 s is far above a double's step here
    direction_side = np.where(direction == 1, np.uint8(Side.BID), np.uint8(Side.ASK))
    order_id, size, price = (c.astype(np.int64) for c in (order_id, size, price))

    seed = _seed(orderbook, n, kind[0], direction_side[0], price[0], size[0]) \
        if orderbook is not None else None

    seed_prices = seed[1] if seed is not None else np.zeros(0, np.int64)
    rows_priced = np.flatnonzero(book)
    # Executions of hidden orders (5) and crosses (6) may print between the book's
    # prices (at the midpoint): they set the tick, but never count as strays off it.
    on_grid = np.concatenate((kind[book] <= 4, np.ones(len(seed_prices), bool)))
    step = to_ticks(np.concatenate((price[book], seed_prices)), tick_size, unit=PRICE_UNIT,
                    min_step=1, name=name, checked=on_grid,
                    where=lambda i: line(int(rows_priced[i])) if i < len(rows_priced)
                    else f"{orderbook}: line {seed[3]}")

    counts = np.array([len(_ROWS.get(k, ())) for k in range(8)])[kind]
    msg = np.repeat(np.arange(n), counts)
    first_row = np.cumsum(counts) - counts
    pos = np.arange(len(msg)) - first_row[msg]
    action_of = np.zeros((8, 2), dtype=np.uint8)
    for k, actions in _ROWS.items():
        action_of[k, :len(actions)] = actions
    action = action_of[kind[msg], pos]
    side = np.where(kind[msg] == 6, np.uint8(Side.NONE), direction_side[msg])
    flags = np.where(pos == counts[msg] - 1, np.uint8(Flag.LAST), np.uint8(0))
    flags[kind[msg] == 5] |= np.uint8(Flag.HIDDEN)
    columns = [ts_ns[msg], action, side, price[msg] // step, size[msg], order_id[msg], flags]
    if seed is not None:
        s_side, s_price, s_size, _ = seed
        m = len(s_side)
        s_flags = np.full(m, np.uint8(Flag.SNAPSHOT))
        if m:
            s_flags[-1] |= np.uint8(Flag.LAST)
        seeded = [np.full(m, ts_ns[0]), np.full(m, np.uint8(Action.ADD)), s_side, s_price // step,
                  s_size, -np.arange(1, m + 1), s_flags]
        columns = [np.concatenate((a, b)) for a, b in zip(seeded, columns)]
    ts, action, side, price_ticks, size_col, oid, flags = (
        c.astype(dtype, copy=False) for c, dtype in zip(columns, (np.int64, np.uint8, np.uint8, np.int64, np.int32,
                                                                  np.int64, np.uint8)))
    # The promises every reader keeps; the checks above already hold each of them.
    seed_rows = len(seed[0]) if seed is not None else 0
    checks = RowChecks(name, lambda row: f"line {seed[3]} of {orderbook}" if row < seed_rows
                       else line(int(msg[row - seed_rows])))
    checks.check(ts=ts, action=action, side=side, price=price_ticks, size=size_col, first=0)
    checks.check_range(price_ticks)
    symbol, date = _instrument_and_date(Path(name).stem)
    if orderbook is None:  # once the file is known to read
        _warn_partial_book(name)
    return Events(
        ts_ns=ts, ts_event=ts, action=action, side=side, price_ticks=price_ticks, size=size_col, order_id=oid,
        flags=flags, source="lobster", instrument=symbol, tick_size=step / 10_000,
        time_zone=TIME_ZONE, instrument_id=None, date=date,
    )


def _warn_partial_book(name: str) -> None:
    """Warns that a message file is read without its orderbook file."""
    beside = orderbook_beside(name)
    expected = orderbook_name(Path(name).name)
    why = (f"{beside} is beside it: pass it as orderbook=" if beside is not None
           else f"no {expected} beside it" if expected is not None else "no orderbook file")
    warnings.warn(f"{name}: the book starts partial ({why}): orders resting before the first message show only "
                  "as they are cancelled or executed", PartialBookWarning, stacklevel=3)


def orderbook_name(messages: str) -> str | None:
    """The name of the orderbook file that belongs to a message file name, or None
    when the name is not a LOBSTER message file's."""
    match = re.fullmatch(r"(.*_)message(_\d+.*)", messages)
    return f"{match[1]}orderbook{match[2]}" if match is not None else None


def orderbook_beside(messages: str | os.PathLike[str]) -> Path | None:
    """The orderbook file that belongs to a message file, if it is there."""
    path = Path(messages)
    name = orderbook_name(path.name)
    if name is None:
        return None
    candidate = path.with_name(name)
    return candidate if candidate.exists() else None  # read_lobster refuses one that is not a file


def _instrument_and_date(stem: str) -> tuple[str, str | None]:
    match = _NAME.search(stem)
    return (match[1], match[2]) if match else (stem, None)


def _is_number(text: str) -> bool:
    try:
        float(text)
    except ValueError:
        return False
    return True


def _read_csv(name: str, width: int | None) -> tuple[int, np.ndarray]:
    """(header lines, the values as float64 rows). ``width=None`` takes any
    multiple of four fields (an orderbook file)."""
    import pyarrow as pa  # type: ignore[import-untyped]
    import pyarrow.csv as pacsv  # type: ignore[import-untyped]

    with open_input(name) as fh:
        start = fh.read(1 << 16)  # the first line, unless it is longer than any LOBSTER line
    first = next(csv.reader(start.decode("utf-8", "replace").splitlines()[:1]), None)
    if first is None:
        return 0, np.zeros((0, width or 4))
    header = 0 if first and _is_number(first[0]) else 1  # LOBSTER headers start with a name
    columns = len(first)
    if width is not None and columns != width:
        raise ValueError(f"{name}: line 1: expected {width} fields, found {columns}")
    if width is None and (columns == 0 or columns % 4):
        raise ValueError(f"{name}: line 1: expected a multiple of 4 fields, found {columns}")
    try:
        table = pacsv.read_csv(
            name,
            read_options=pacsv.ReadOptions(column_names=[f"c{i}" for i in range(columns)],
                                           skip_rows=header),
            convert_options=pacsv.ConvertOptions(
                column_types={f"c{i}": pa.float64() for i in range(columns)},
                strings_can_be_null=False, quoted_strings_can_be_null=False),
        )
    except pa.ArrowInvalid as exc:
        raise ValueError(_diagnose(name, columns, header) or f"{name}: {exc}") from None
    values = np.column_stack([table.column(i).to_numpy() for i in range(columns)]) \
        if table.num_rows else np.zeros((0, columns))
    if np.isnan(values).any():  # an empty field
        raise ValueError(_diagnose(name, columns, header) or f"{name}: a field is empty")
    return header, values


def _diagnose(name: str, columns: int, header: int) -> str | None:
    """The first malformed line, found the slow way (only after a parse failed)."""
    with open(name, newline="") as fh:
        for number, fields in enumerate(csv.reader(fh), start=1):
            if number <= header:
                continue
            if len(fields) != columns:
                return f"{name}: line {number}: expected {columns} fields, found {len(fields)}"
            for field in fields:
                if not _is_number(field):
                    return f"{name}: line {number}: {field!r} is not a number"
    return None


def _seed(orderbook: str | os.PathLike[str], messages: int, kind: int, side: int, price: int,
          size: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, int]:
    """(side, price, size) of one order per level: the first orderbook row with the
    first message's own change taken back out; and that row's line in the file."""
    name = os.fspath(orderbook)
    header, table = _read_csv(name, None)
    _check_orderbook(name, header, table)
    if len(table) != messages:
        raise ValueError(f"{name}: has {len(table)} rows, but the message file has {messages}")
    first = table[0].astype(np.int64)
    levels: dict[tuple[int, int], int] = {}
    for level in range(len(first) // 4):
        ask, ask_size, bid, bid_size = first[4 * level:4 * level + 4]
        for s, p, q in ((Side.ASK, ask, ask_size), (Side.BID, bid, bid_size)):
            if q > 0 and p not in EMPTY_LEVEL_PRICES:
                levels[(int(s), int(p))] = int(q)
    if kind in (1, 2, 3, 4):
        # Undo the first message: an add took size, the others removed it.
        key = (int(side), int(price))
        levels[key] = levels.get(key, 0) + (-size if kind == 1 else size)
    kept = [(s, p, q) for (s, p), q in levels.items() if q > 0]
    for s, p, q in kept:
        if q > _INT32_MAX:
            raise ValueError(f"{name}: line {1 + header}: {q} at price {p} with the first message "
                             f"taken back out does not fit a 32-bit size")
    s_side, s_price, s_size = (np.array(c, dtype=np.int64) for c in zip(*kept)) if kept else \
        (np.zeros(0, np.int64),) * 3
    return s_side.astype(np.uint8), s_price, s_size, 1 + header


def _check_orderbook(name: str, header: int, table: np.ndarray) -> None:
    """Refuses prices and sizes that are not whole numbers in range, naming the
    first such field by line and column."""
    sizes = np.zeros(table.shape[1], bool)
    sizes[1::2] = True  # ask price, ask size, bid price, bid size per level
    whole = table == np.round(table)
    in_range = np.where(sizes, (table >= 0) & (table <= _INT32_MAX), np.abs(table) < _WHOLE_DOUBLE)
    bad = ~(whole & in_range)
    if bad.any():
        row, column = divmod(int(np.argmax(bad)), table.shape[1])
        value = table[row, column]
        what = "not a whole number" if not whole[row, column] else "out of range"
        kind = ("ask price", "ask size", "bid price", "bid size")[column % 4]
        raise ValueError(f"{name}: line {row + 1 + header}, column {column + 1} ({kind} "
                         f"{column // 4 + 1}): {what} ({value:g})")
