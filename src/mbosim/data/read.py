"""One entry point for "a DBN, LOBSTER or Parquet input"."""

from __future__ import annotations

import os
from pathlib import Path

from mbosim.data.dbn import DBN_MAGIC, ZSTD_MAGIC, read_dbn
from mbosim.data.events import Events
from mbosim.data.files import open_input
from mbosim.data.lobster import orderbook_beside, read_lobster
from mbosim.data.parquet import read_parquet

__all__ = ["read_events"]

_PARQUET_MAGIC = b"PAR1"


def read_events(path: str | os.PathLike[str], *, instrument: int | str | None = None,
                tick_size: float | None = None, allow_large: bool = False) -> Events:
    """Reads a Databento MBO file, a LOBSTER message file or an mbosim Parquet file.

    The kind is told by the file's first bytes (DBN, zstd, Parquet) and otherwise
    taken to be LOBSTER csv. A LOBSTER message file ``..._message_N.csv`` picks up
    ``..._orderbook_N.csv`` beside it when it is there. ``instrument`` applies to
    DBN files only; ``tick_size`` to DBN and LOBSTER (see `read_dbn`,
    `read_lobster`); ``allow_large`` to DBN and Parquet files that would expand
    beyond 32 times their size (see `read_dbn`, `read_parquet`). Anything but a
    regular file is refused.
    """
    name = os.fspath(path)
    with open_input(name) as fh:
        head = fh.read(4)
    if head == ZSTD_MAGIC or head.startswith(DBN_MAGIC) or name.endswith((".dbn", ".dbn.zst")):
        return read_dbn(name, instrument=instrument, tick_size=tick_size, allow_large=allow_large)
    if instrument is not None:
        raise ValueError(f"{name}: instrument= applies only to DBN files")
    if head == _PARQUET_MAGIC:
        if tick_size is not None:
            raise ValueError(f"{name}: tick_size= does not apply to a Parquet file")
        return read_parquet(name, allow_large=allow_large)
    if "_orderbook_" in Path(name).name:
        raise ValueError(f"{name}: is a LOBSTER orderbook file; give its message file")
    if not (name.endswith(".csv") or head[:1].isdigit()):
        raise ValueError(f"{name}: not a DBN, Parquet or LOBSTER csv file")
    return read_lobster(name, orderbook_beside(name), tick_size=tick_size)
