"""Recorded data in: Databento (DBN, and its CSV and JSON exports), LOBSTER and
Parquet files read into `Events`, one table of NumPy columns for every source,
each keeping the promises of `mbosim.data.checks`; level-2 data (Databento MBP-1
and MBP-10, L2 Parquet) read into `L2Events`, and `to_l2`, which derives it from MBO."""

from __future__ import annotations

from mbosim.data.codes import NO_PRICE, Action, EngineColumns, FillMode, Flag, Side
from mbosim.data.dbn import read_dbn
from mbosim.data.events import Events
from mbosim.data.exports import read_dbn_export
from mbosim.data.l2 import L2Action, L2Events, MbpRecords
from mbosim.data.l2_derive import to_l2
from mbosim.data.l2_read import is_level2, read_l2
from mbosim.data.lobster import PartialBookWarning, read_lobster
from mbosim.data.mbp import read_mbp
from mbosim.data.parquet import read_parquet
from mbosim.data.read import read_events

__all__ = ["NO_PRICE", "Action", "EngineColumns", "Events", "FillMode", "Flag", "L2Action", "L2Events", "MbpRecords",
           "PartialBookWarning", "Side", "is_level2", "read_dbn", "read_dbn_export", "read_events", "read_l2",
           "read_lobster", "read_mbp", "read_parquet", "to_l2"]
