"""The columnar event table that every reader returns."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
from collections.abc import Iterable
from pathlib import Path
from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

from mbosim.data.checks import freeze_columns
from mbosim.data.codes import (COLUMNS, PARQUET_DIGEST_KEY, PARQUET_FORMAT, PARQUET_KEY, Action, EngineColumns,
                               FillMode, Flag, Side)
from mbosim.data.engine_columns import engine_table
from mbosim.data.files import write_atomically

__all__ = ["Events"]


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

    Metadata: ``source`` ("dbn" for Databento's records, as DBN or exported to
    CSV or JSON; "lobster"), ``instrument`` (symbol), ``tick_size`` (price of
    one tick in the instrument's quote units, from 1e-9 to 1e6: see
    `mbosim.data.checks`), ``time_zone`` (IANA name), ``instrument_id`` (the
    venue's numeric id, if any) and ``date`` (ISO date of the data, if known).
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
        freeze_columns(self, COLUMNS, self.tick_size)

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
        return dataclasses.replace(self, **{name: getattr(self, name)[rows] for name in COLUMNS})

    def __repr__(self) -> str:
        return (f"Events({len(self)} rows, source={self.source!r}, instrument={self.instrument!r}, "
                f"tick_size={self.tick_size!r}, time_zone={self.time_zone!r})")

    def columns(self) -> dict[str, np.ndarray]:
        """The eight columns by name."""
        return {name: getattr(self, name) for name in COLUMNS}

    def metadata(self) -> dict[str, Any]:
        """Everything but the columns, as plain values."""
        return {field.name: getattr(self, field.name)
                for field in dataclasses.fields(self) if field.name not in COLUMNS}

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
        columns, _ = engine_table(self, FillMode(fills))
        return columns

    def engine_rows(self, fills: FillMode | str = FillMode.BOOK) -> npt.NDArray[np.intp]:
        """For each row of `engine_columns(fills)`, the row of this table it comes from.

        With it, the engine rows up to event boundary row ``b`` are the first
        ``np.searchsorted(events.engine_rows(), b, side="right")``.
        """
        _, rows = engine_table(self, FillMode(fills))
        return rows

    def to_parquet(self, path: str | os.PathLike[str]) -> None:
        """Writes the table to a Parquet file with page checksums and the SHA-256 of
        its metadata (source, instrument, tick size, time zone, date); `read_parquet`
        reads it back whole and refuses a file whose pages or metadata were
        damaged. The file is written beside ``path`` under a temporary name and
        renamed to it when complete, so a failed or killed write leaves no
        partial file and an existing one untouched; an OSError names ``path``."""
        import pyarrow as pa  # type: ignore[import-untyped]
        import pyarrow.parquet as pq  # type: ignore[import-untyped]

        table = pa.table(self.columns())
        meta = json.dumps({"format": PARQUET_FORMAT, **self.metadata()}, sort_keys=True,
                          separators=(",", ":")).encode()
        stored = {PARQUET_KEY: meta, PARQUET_DIGEST_KEY: hashlib.sha256(meta).hexdigest().encode()}

        def write(fh: BinaryIO) -> None:
            # One copy of the metadata, in the footer's key-value pairs: without
            # store_schema=False pyarrow keeps a second one, base64 in its own
            # schema, and reads that one back. The columns' types need no Arrow
            # schema: each has its Parquet logical type.
            with pq.ParquetWriter(fh, table.schema, compression="zstd", write_page_checksum=True,
                                  store_schema=False) as writer:
                writer.write_table(table)
                writer.add_key_value_metadata(stored)

        write_atomically(Path(os.fspath(path)), write)
