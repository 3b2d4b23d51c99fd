"""The codes of recorded records (actions, sides, flags), the columns of the
event table, and the engine's column batch: what every reader and the event table
share."""

from __future__ import annotations

import enum
from typing import Final, NamedTuple

import numpy as np
import numpy.typing as npt

__all__ = ["COLUMNS", "NO_PRICE", "Action", "EngineColumns", "FillMode", "Flag", "Side"]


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

# The columns of `Events`, in order, with their dtypes.
COLUMNS: Final = {
    "ts_ns": np.dtype(np.int64),
    "action": np.dtype(np.uint8),
    "side": np.dtype(np.uint8),
    "price_ticks": np.dtype(np.int64),
    "size": np.dtype(np.int32),
    "order_id": np.dtype(np.int64),
    "flags": np.dtype(np.uint8),
    "ts_event": np.dtype(np.int64),
}
# Where and in which version an events Parquet file keeps its metadata, and where
# the SHA-256 of those metadata bytes (hex), which format 2 added.
PARQUET_KEY: Final = b"mbosim.events"
PARQUET_DIGEST_KEY: Final = b"mbosim.events.sha256"
PARQUET_FORMAT: Final = 2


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
