"""The columnar event table that every reader returns, and its Parquet form."""

from __future__ import annotations

import dataclasses
import datetime as dt
import enum
import json
import math
import os
import re
import zoneinfo
from collections.abc import Iterable
from pathlib import Path
from typing import Any, Final, NamedTuple, NoReturn

import numpy as np
import numpy.typing as npt

from mbosim._files import check_expansion, open_input

__all__ = [
    "Action",
    "EngineColumns",
    "Events",
    "FillMode",
    "Flag",
    "NO_PRICE",
    "Side",
    "read_parquet",
]


class Action(enum.IntEnum):
    """What a record does; the value is the ASCII code stored in `Events.action`."""

    ADD = ord("A")
    CANCEL = ord("C")  # size is the amount taken off the order
    MODIFY = ord("M")  # size is the order's new total size
    TRADE = ord("T")  # an execution, at the aggressor's side (N when there is none)
    FILL = ord("F")  # a resting order was filled; changes no book by itself
    CLEAR = ord("R")  # the book is cleared


class Side(enum.IntEnum):
    """Side of a record; the value is the ASCII code stored in `Events.side`."""

    BID = ord("B")
    ASK = ord("A")
    NONE = ord("N")


class Flag(enum.IntFlag):
    """Bits of `Events.flags`: Databento's values, and one of ours in a bit
    Databento keeps reserved."""

    LAST = 0x80  # last record of an event: the book is consistent after it
    SNAPSHOT = 0x20  # part of a snapshot that (re)builds the whole book
    HIDDEN = 0x01  # a fill of an order the book never showed (a LOBSTER hidden execution)


class FillMode(str, enum.Enum):
    """How `Events.engine_columns` maps fills; see there."""

    BOOK = "book"
    TRADE = "trade"


# price_ticks of a record that carries no price (a clear, for instance); the same
# value as Databento's UNDEF_PRICE.
NO_PRICE: Final = np.iinfo(np.int64).max

_COLUMNS: Final = {
    "ts_ns": np.dtype(np.int64),
    "action": np.dtype(np.uint8),
    "side": np.dtype(np.uint8),
    "price_ticks": np.dtype(np.int64),
    "size": np.dtype(np.int32),
    "order_id": np.dtype(np.int64),
    "flags": np.dtype(np.uint8),
    "ts_event": np.dtype(np.int64),
}
_PARQUET_KEY: Final = b"mbosim.events"
_PARQUET_FORMAT: Final = 1
_ISO_DATE: Final = re.compile(r"\d{4}-\d{2}-\d{2}")


class EngineColumns(NamedTuple):
    """The six columns `MatchingEngineCpp` batch calls take, in their exact dtypes.

    Unpack it into a call: ``engine.apply_events_batch(*events.engine_columns())``.
    """

    ts_ns: npt.NDArray[np.longlong]
    action: npt.NDArray[np.uint8]
    side: npt.NDArray[np.uint8]
    price_ticks: npt.NDArray[np.longlong]
    size: npt.NDArray[np.int32]
    order_id: npt.NDArray[np.longlong]


@dataclasses.dataclass(frozen=True, eq=False)
class Events:
    """Recorded MBO records as columns, one row per record kept.

    Columns (NumPy arrays, read-only, contiguous, equal length):

    - ``ts_ns`` int64: receive time in ns. For ``time_zone == "UTC"`` it counts from
      the Unix epoch; for a LOBSTER file it counts from midnight of ``date`` in
      ``time_zone``.
    - ``action`` uint8: an `Action` code. ``side`` uint8: a `Side` code.
    - ``price_ticks`` int64: price in ticks of ``tick_size``; `NO_PRICE` for none.
    - ``size`` int32: see `Action`. ``order_id`` int64.
    - ``flags`` uint8: `Flag` bits.
    - ``ts_event`` int64: the venue's matching time in ns, on the clock of
      ``ts_ns``. A LOBSTER file has one clock, so there it equals ``ts_ns``; left
      out (None), it is ``ts_ns``. A DBN snapshot's rows carry the time their
      orders were placed, which can be a day old.

    Metadata: ``source`` ("dbn", "lobster"), ``instrument`` (symbol),
    ``tick_size`` (price of one tick in the instrument's quote units),
    ``time_zone`` (IANA name), ``instrument_id`` (the venue's numeric id, if any)
    and ``date`` (ISO date of the data, if known).
    """

    ts_ns: npt.NDArray[np.int64]
    action: npt.NDArray[np.uint8]
    side: npt.NDArray[np.uint8]
    price_ticks: npt.NDArray[np.int64]
    size: npt.NDArray[np.int32]
    order_id: npt.NDArray[np.int64]
    flags: npt.NDArray[np.uint8]
    source: str
    instrument: str
    tick_size: float
    time_zone: str
    instrument_id: int | None = None
    date: str | None = None
    ts_event: npt.NDArray[np.int64] | None = None

    def __post_init__(self) -> None:
        if self.ts_event is None:  # one clock
            object.__setattr__(self, "ts_event", self.ts_ns)
        length = None
        for name, dtype in _COLUMNS.items():
            column = getattr(self, name)
            if not isinstance(column, np.ndarray):
                raise TypeError(f"Events.{name} must be a NumPy array, not {type(column).__name__}")
            if column.dtype != dtype:
                raise TypeError(f"Events.{name} must have dtype {dtype}, not {column.dtype}")
            if column.ndim != 1:
                raise ValueError(f"Events.{name} must be one-dimensional")
            if length is not None and len(column) != length:
                raise ValueError("Events columns must have equal length")
            length = len(column)
            # A read-only view: the caller's array keeps its own flags.
            view = np.ascontiguousarray(column).view()
            view.flags.writeable = False
            object.__setattr__(self, name, view)
        if not (isinstance(self.tick_size, float) and self.tick_size > 0):
            raise ValueError(f"Events.tick_size must be a positive float, not {self.tick_size!r}")

    @classmethod
    def from_rows(cls, rows: Iterable[tuple[int, str, str, int, int, int]], *, tick_size: float = 1.0,
                  instrument: str = "", time_zone: str = "UTC") -> Events:
        """A small table from ``(ts_ns, action, side, price_ticks, size, order_id)`` tuples,
        with one-letter action and side codes; the last row of each time is LAST.
        Handy for scenarios and tests: ``Events.from_rows([(10, "A", "B", 100, 5, 1)])``."""
        rows = list(rows)
        for number, row in enumerate(rows):
            if len(row) != 6:
                raise ValueError(f"row {number} has {len(row)} values, not 6 "
                                 "(ts_ns, action, side, price_ticks, size, order_id)")
            for name, code, kind in (("action", row[1], Action), ("side", row[2], Side)):
                if not (isinstance(code, str) and len(code) == 1 and ord(code) in set(kind)):
                    raise ValueError(f"row {number} has an unknown {name} {code!r}")
        ts = np.array([row[0] for row in rows], np.int64)
        last = np.ones(len(rows), bool)
        last[:-1] = ts[1:] != ts[:-1]
        return cls(ts_ns=ts,
                   action=np.array([ord(row[1]) for row in rows], np.uint8),
                   side=np.array([ord(row[2]) for row in rows], np.uint8),
                   price_ticks=np.array([row[3] for row in rows], np.int64),
                   size=np.array([row[4] for row in rows], np.int32),
                   order_id=np.array([row[5] for row in rows], np.int64),
                   flags=np.where(last, np.uint8(Flag.LAST), np.uint8(0)).astype(np.uint8),
                   ts_event=ts, source="rows", instrument=instrument, tick_size=float(tick_size), time_zone=time_zone)

    def __len__(self) -> int:
        return len(self.ts_ns)

    def __getitem__(self, rows: slice) -> Events:
        """A slice of the rows, sharing memory with this table."""
        if not isinstance(rows, slice):
            raise TypeError("Events can be indexed only by a slice; columns are attributes")
        return dataclasses.replace(self, **{name: getattr(self, name)[rows] for name in _COLUMNS})

    def __repr__(self) -> str:
        return (f"Events({len(self)} rows, source={self.source!r}, instrument={self.instrument!r}, "
                f"tick_size={self.tick_size!r}, time_zone={self.time_zone!r})")

    def columns(self) -> dict[str, np.ndarray]:
        """The eight columns by name."""
        return {name: getattr(self, name) for name in _COLUMNS}

    def metadata(self) -> dict[str, Any]:
        """Everything but the columns, as plain values."""
        return {field.name: getattr(self, field.name)
                for field in dataclasses.fields(self) if field.name not in _COLUMNS}

    def engine_columns(self, fills: FillMode | str = FillMode.BOOK) -> EngineColumns:
        """Columns for `MatchingEngineCpp` batch calls.

        ``fills="book"``: only the records that change the book, as recorded: adds,
        cancels and modifies (T and F rows change no book). Replayed, they rebuild
        the recorded book exactly at every event boundary.

        ``fills="trade"``: each fill of a resting order becomes a trade row at that
        order's side and price, so own orders queued in the engine are filled by
        recorded executions; the cancel that removes the filled size is reduced by
        it (dropped when nothing is left), while a modify after a fill stays, since
        it states the order's new total (equal to what the trade left, or more when
        an iceberg order is refilled). Not turned into trades: a fill that names the
        aggressor (its order id is the event's trade row's), a fill without a side,
        and a fill with no cancel or modify of its order in the same event (a hidden
        order). The engine's trade takes from the front of the queue, which is not
        always the named order: on the CME ESH4 2023-12-25 file the best bid or ask
        is wrong at 1.53% of event boundaries (720 of 47,023), mostly because an
        order ahead of the named one was cancelled in the same event (self-match
        prevention) or was an iceberg refilled in place.

        In both modes a clear (an R record, or a snapshot that starts while orders
        are live) becomes a full cancel of every order added or modified since the
        previous clear, and rows without a side never reach the columns.
        """
        from mbosim._engine_columns import engine_table

        columns, _ = engine_table(self, FillMode(fills))
        return columns

    def engine_rows(self, fills: FillMode | str = FillMode.BOOK) -> npt.NDArray[np.intp]:
        """For each row of `engine_columns(fills)`, the row of this table it comes from.

        With it, the engine rows up to event boundary row ``b`` are the first
        ``np.searchsorted(events.engine_rows(), b, side="right")``.
        """
        from mbosim._engine_columns import engine_table

        _, rows = engine_table(self, FillMode(fills))
        return rows

    def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes the table to a Parquet file with page checksums; `read_parquet`
        reads it back whole. The file is written beside ``path`` under a temporary
        name and renamed to it when complete, so a failed or killed write leaves
        no partial file and an existing one untouched."""
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        table = pa.table(self.columns())
        meta = {"format": _PARQUET_FORMAT, **self.metadata()}
        table = table.replace_schema_metadata({_PARQUET_KEY: json.dumps(meta).encode()})
        from mbosim import _output

        _output.write_atomically(Path(os.fspath(path)), lambda fh: pq.write_table(
            table, fh, compression="zstd", write_page_checksum=True))


# ---- reading Parquet ------------------------------------------------------------------

_BATCH_ROWS: Final = 1 << 20  # pyarrow's row group
_REQUIRED_KEYS: Final = ("source", "instrument", "tick_size", "time_zone")
_OPTIONAL_KEYS: Final = ("instrument_id", "date")  # written by every version, but defaulted
_IS_ACTION: Final = np.isin(np.arange(256), list(Action))
_IS_SIDE: Final = np.isin(np.arange(256), list(Side))
_IS_BOOK: Final = np.isin(np.arange(256), [Action.ADD, Action.CANCEL, Action.MODIFY])
# By action: the smallest size a row may have (a modify's may be 0, a clear's anything).
_LEAST_SIZE: Final = np.where(np.arange(256) == Action.MODIFY, 0,
                              np.where(np.arange(256) == Action.CLEAR, np.iinfo(np.int32).min, 1)).astype(np.int32)
# By action | side << 8: a pair no row may have (unknown, or a book row without side B or A).
_BAD_PAIR: Final = ~(_IS_ACTION[None, :] & _IS_SIDE[:, None]
                     & ~(_IS_BOOK[None, :] & ~np.isin(np.arange(256), [Side.BID, Side.ASK])[:, None])).ravel()


def read_parquet(path: str | os.PathLike[str], *, allow_large: bool = False) -> Events:
    """Reads a table written by `Events.to_parquet`, checked as the readers of
    recorded files check theirs.

    Refused, with a ValueError naming the file and the first bad row (0-based, as
    in `Events`) or key: a page whose checksum does not match (a flipped bit); a
    column missing, of another type, with nulls, or not an events column;
    metadata that is not what `Events.metadata` gives (``source``,
    ``instrument``, ``time_zone`` strings and a time zone that exists,
    ``tick_size`` a positive finite number, ``date`` an ISO date or null,
    ``instrument_id`` an integer or null, no other keys); rows whose ``ts_ns``
    goes back in time, with an unknown action or side, an add, cancel or modify
    without side B or A or without a price, or a size that is not positive (a
    modify's may be 0, a clear's anything). A file declaring more rows than fit
    32 times its size in columns (and 64 MiB) is refused unless ``allow_large``.
    Raises FileNotFoundError for a missing file.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    name = os.fspath(path)
    try:
        fh = open_input(name)
    except FileNotFoundError:
        raise FileNotFoundError(f"{name}: no such file") from None
    with fh:
        size = os.fstat(fh.fileno()).st_size
        try:
            parquet = pq.ParquetFile(name, page_checksum_verification=True)
            meta = _parquet_metadata(parquet.schema_arrow.metadata, name)
            kept = _parquet_columns(parquet.schema_arrow, name)
            rows = _declared_rows(parquet.metadata, kept, size, name, allow_large)
            columns = {column: np.empty(rows, _COLUMNS[column]) for column in kept}
            checks = _RowChecks(name)
            done = 0
            for batch in parquet.iter_batches(batch_size=_BATCH_ROWS, columns=kept):
                if done + batch.num_rows > rows:
                    raise ValueError(f"{name}: holds more rows than its metadata says ({rows:,})")
                for column, array in zip(kept, batch.columns):
                    if array.null_count:
                        raise ValueError(f"{name}: column {column!r} has a null at row "
                                         f"{done + array.is_null().index(True).as_py()}")
                    columns[column][done:done + batch.num_rows] = array.to_numpy()
                checks.check({column: values[done:done + batch.num_rows] for column, values in columns.items()},
                             done)
                done += batch.num_rows
        except (pa.ArrowException, OSError) as exc:
            raise ValueError(f"{name}: not a readable Parquet file ({exc})") from None
    if done != rows:
        raise ValueError(f"{name}: holds {done:,} rows, not the {rows:,} its metadata says")
    return Events(**columns, **meta)


def _parquet_metadata(schema_metadata: dict[bytes, bytes] | None, name: str) -> dict[str, Any]:
    """The Events metadata of the file, every key checked."""
    raw = (schema_metadata or {}).get(_PARQUET_KEY)
    key = _PARQUET_KEY.decode()
    if raw is None:
        raise ValueError(f"{name}: not an mbosim events file (no {key} metadata)")
    try:
        meta = json.loads(raw)
    except ValueError:
        raise ValueError(f"{name}: metadata {key} is not JSON") from None
    if not isinstance(meta, dict):
        raise ValueError(f"{name}: metadata {key} is not a JSON object")
    if meta.pop("format", None) != _PARQUET_FORMAT:
        raise ValueError(f"{name}: unknown mbosim events format")
    for field in meta:
        if field not in _REQUIRED_KEYS + _OPTIONAL_KEYS:
            raise ValueError(f"{name}: metadata key {field!r} is unknown")
    for field in _REQUIRED_KEYS:
        if field not in meta:
            raise ValueError(f"{name}: metadata key {field!r} is missing")

    def bad(field: str, what: str) -> ValueError:
        return ValueError(f"{name}: metadata key {field!r} must be {what}, not {meta[field]!r}")

    for field in ("source", "instrument", "time_zone"):
        if not isinstance(meta[field], str):
            raise bad(field, "a string")
    try:
        zoneinfo.ZoneInfo(meta["time_zone"])
    except (zoneinfo.ZoneInfoNotFoundError, ValueError, OSError):
        raise bad("time_zone", "an IANA time zone") from None
    tick = meta["tick_size"]
    if isinstance(tick, bool) or not isinstance(tick, (int, float)) or not 0 < tick < math.inf:
        raise bad("tick_size", "a positive finite number")
    meta["tick_size"] = float(tick)
    if meta.get("instrument_id") is not None and (isinstance(meta["instrument_id"], bool)
                                                  or not isinstance(meta["instrument_id"], int)):
        raise bad("instrument_id", "an integer or null")
    date = meta.get("date")
    if date is not None and not (isinstance(date, str) and _ISO_DATE.fullmatch(date) and _is_date(date)):
        raise bad("date", "an ISO date (YYYY-MM-DD) or null")
    return meta


def _is_date(text: str) -> bool:
    try:
        dt.date.fromisoformat(text)
    except ValueError:
        return False
    return True


def _parquet_columns(schema: Any, name: str) -> list[str]:
    """The columns to read, each checked for its type; ts_event may be missing (a
    file written before the venue's clock was kept has one clock). Any other
    column is refused: the file is not ours, or its footer is damaged (a column
    name changed by a flipped bit would otherwise read as one missing)."""
    import pyarrow as pa

    for column in schema.names:
        if column not in _COLUMNS:
            raise ValueError(f"{name}: column {column!r} is not an events column")
    kept = []
    for column, dtype in _COLUMNS.items():
        if schema.get_field_index(column) < 0:
            if column == "ts_event":
                continue
            raise ValueError(f"{name}: column {column!r} is missing")
        field = schema.field(column)
        if field.type != pa.from_numpy_dtype(dtype):
            raise ValueError(f"{name}: column {column!r} has type {field.type}, not {pa.from_numpy_dtype(dtype)}")
        kept.append(column)
    return kept


def _declared_rows(metadata: Any, kept: list[str], size: int, name: str, allow_large: bool) -> int:
    """The row count the file declares, refused when implausible for its size."""
    # Only row-group figures: pyarrow aborts the process on some corrupt column
    # chunk metadata when Python asks for it (the read itself raises an error).
    rows = metadata.num_rows
    groups = [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]
    if rows < 0 or any(group < 0 for group in groups) or sum(groups) != rows:
        raise ValueError(f"{name}: corrupt: its row groups' row counts do not add up to {rows}")
    row_bytes = sum(_COLUMNS[column].itemsize for column in kept)
    check_expansion(name, rows * row_bytes, size, "declares columns of", allow_large)
    return int(rows)


class _RowChecks:
    """The promises of the readers of recorded files, checked a batch at a time;
    the first bad row is named."""

    def __init__(self, name: str) -> None:
        self.name = name
        self.last_ts = np.iinfo(np.int64).min

    def check(self, rows: dict[str, np.ndarray], first: int) -> None:
        if not len(rows["ts_ns"]):
            return
        action, size, ts = rows["action"], rows["size"], rows["ts_ns"]
        # Counted, not looked up row by row: the fast way to learn that all is well.
        pairs = np.bincount((rows["side"].astype(np.uint16) << 8) | action, minlength=1 << 16)
        small = np.flatnonzero(size < 1)  # few: modifies to 0 and clears
        unpriced = np.flatnonzero(rows["price_ticks"] == NO_PRICE)  # few: clears
        if (ts[0] < self.last_ts or (ts[1:] < ts[:-1]).any() or pairs[_BAD_PAIR].any()
                or (size[small] < _LEAST_SIZE[action[small]]).any() or _IS_BOOK[action[unpriced]].any()):
            self._refuse(rows, first)
        self.last_ts = int(ts[-1])

    def _refuse(self, rows: dict[str, np.ndarray], first: int) -> NoReturn:
        """Raises for the first bad row of ``rows``, found the slow way."""
        action, side, size, ts = rows["action"], rows["side"], rows["size"], rows["ts_ns"]
        book = _IS_BOOK[action]
        problems = [
            (np.concatenate(([ts[0] < self.last_ts], ts[1:] < ts[:-1])), lambda i: "ts_ns goes back in time"),
            (~_IS_ACTION[action], lambda i: f"unknown action {_code(action[i])}"),
            (~_IS_SIDE[side], lambda i: f"unknown side {_code(side[i])}"),
            (book & (side != Side.BID) & (side != Side.ASK),
             lambda i: f"an add, cancel or modify needs side B or A, not {_code(side[i])}"),
            (book & (rows["price_ticks"] == NO_PRICE), lambda i: "an add, cancel or modify without a price"),
            (size < _LEAST_SIZE[action],
             lambda i: f"a modify's size {size[i]} is negative" if action[i] == Action.MODIFY else
             f"size {size[i]} is not positive"),
        ]
        row, what = min(((int(np.argmax(bad)), what) for bad, what in problems if bad.any()),
                        key=lambda item: item[0])
        raise ValueError(f"{self.name}: row {first + row}: {what(row)}")


def _code(value: int) -> str:
    """An action or side byte as it reads: 'X', or 0x05 when it is not printable."""
    return repr(chr(value)) if 32 < value < 127 else f"0x{value:02x}"
