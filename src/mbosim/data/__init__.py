"""Recorded data in: Databento (DBN, and its CSV and JSON exports), LOBSTER and
Parquet files read into `Events`, one table of NumPy columns for every source,
each keeping the promises of `mbosim.data.checks`."""

from __future__ import annotations

from mbosim.data.codes import NO_PRICE, Action, EngineColumns, FillMode, Flag, Side
from mbosim.data.dbn import read_dbn
from mbosim.data.events import Events
from mbosim.data.exports import read_dbn_export
from mbosim.data.lobster import PartialBookWarning, read_lobster
from mbosim.data.parquet import read_parquet
from mbosim.data.read import read_events

__all__ = ["NO_PRICE", "Action", "EngineColumns", "Events", "FillMode", "Flag", "PartialBookWarning", "Side",
           "read_dbn", "read_dbn_export", "read_events", "read_lobster", "read_parquet"]
