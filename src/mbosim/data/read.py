"""One entry point for "a Databento, LOBSTER or Parquet input"."""

from __future__ import annotations

import os
from pathlib import Path
from typing import BinaryIO

from mbosim.data.dbn import DBN_MAGIC, ZSTD_MAGIC, read_dbn
from mbosim.data.events import Events
from mbosim.data.exports import CSV_COLUMNS, export_kind, read_dbn_export
from mbosim.data.files import open_input
from mbosim.data.lobster import orderbook_beside, read_lobster
from mbosim.data.parquet import read_parquet

__all__ = ["read_events"]

_PARQUET_MAGIC = b"PAR1"
_HEAD = 1 << 12  # enough for the header line of an export


def _decompressed_head(fh: BinaryIO) -> bytes:
    """The first bytes a zstd file decompresses to; its own first bytes when it
    does not decompress (`read_dbn` says what is wrong)."""
    import zstandard

    try:
        return zstandard.ZstdDecompressor().stream_reader(fh, closefd=False).read(_HEAD)
    except zstandard.ZstdError:
        fh.seek(0)
        return fh.read(_HEAD)


def read_events(path: str | os.PathLike[str], *, instrument: int | str | None = None,
                tick_size: float | None = None, allow_large: bool = False) -> Events:
    """Reads a Databento MBO file (DBN, or its CSV or JSON-lines export), a LOBSTER
    message file or an mbosim Parquet file.

    The kind is told by the file's first bytes, decompressed if it is zstd (DBN,
    a Databento export's header, Parquet), and otherwise taken to be LOBSTER csv.
    A LOBSTER message file ``..._message_N.csv`` picks up ``..._orderbook_N.csv``
    beside it when it is there. ``instrument`` applies to Databento's files only;
    ``tick_size`` to Databento's and LOBSTER's (see `read_dbn`, `read_dbn_export`,
    `read_lobster`); ``allow_large`` to Databento's and Parquet files that would
    expand beyond 32 times their size (see `read_dbn`, `read_parquet`). Anything
    but a regular file is refused.
    """
    name = os.fspath(path)
    with open_input(name) as fh:
        head = fh.read(_HEAD)
        compressed = head[:4] == ZSTD_MAGIC
        if compressed:  # DBN, or a compressed export
            fh.seek(0)
            head = _decompressed_head(fh)
    if export_kind(head) is not None:
        return read_dbn_export(name, instrument=instrument, tick_size=tick_size, allow_large=allow_large)
    if compressed or head.startswith(DBN_MAGIC) or name.endswith((".dbn", ".dbn.zst")):
        return read_dbn(name, instrument=instrument, tick_size=tick_size, allow_large=allow_large)
    if instrument is not None:
        raise ValueError(f"{name}: instrument= applies only to DBN files and their CSV or JSON exports")
    if head[:4] == _PARQUET_MAGIC:
        if tick_size is not None:
            raise ValueError(f"{name}: tick_size= does not apply to a Parquet file")
        return read_parquet(name, allow_large=allow_large)
    if "_orderbook_" in Path(name).name:
        raise ValueError(f"{name}: is a LOBSTER orderbook file; give its message file")
    if not (name.endswith(".csv") or head[:1].isdigit()):
        raise ValueError(f"{name}: not a DBN, Parquet or LOBSTER csv file")
    fields = head.split(b"\n", 1)[0].split(b",")
    if len(fields) in (len(CSV_COLUMNS), len(CSV_COLUMNS) + 1) and fields[2] == b"160":  # rtype MBO
        raise ValueError(f"{name}: looks like a Databento MBO CSV export without its header row; export it with "
                         "the header (the default), or as DBN")
    return read_lobster(name, orderbook_beside(name), tick_size=tick_size)
