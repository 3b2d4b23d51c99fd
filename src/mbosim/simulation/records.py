"""The records the C++ core books, as NumPy dtypes: fills of our orders, changes of
their states, the whole life of each order, and equity samples. Each is checked
against the size the core reports."""

from __future__ import annotations

import numpy as np

from mbosim import _simcore

__all__ = ["EQUITY_SAMPLE_DTYPE", "FILL_DTYPE", "ORDER_EVENT_DTYPE", "ORDER_RECORD_DTYPE"]

# One fill of an own order, at `ts_ns` (receive clock) and `ts_event_ns` (venue's);
# `row` is the recorded row that filled a resting order (-1 when our order took
# liquidity), `size_ahead` the recorded size queued ahead of it just before (for a
# crossing order's fill, when that order's event ends; -1 when ours took),
# `market_bid`/`market_ask` the recorded best prices then (-1 for an empty side),
# `maker` 1 for a resting order, `kind` a `FillKind`.
FILL_DTYPE = np.dtype([("order_id", "<i8"), ("ts_ns", "<i8"), ("ts_event_ns", "<i8"), ("price_ticks", "<i8"),
                       ("row", "<i8"), ("size_ahead", "<i8"), ("market_bid", "<i8"), ("market_ask", "<i8"),
                       ("size", "<i4"), ("side", "u1"), ("maker", "u1"), ("kind", "u1"), ("_reserved", "V1")])
# A change of an own order's state: `state` an OrderState, `reason` an EventReason.
ORDER_EVENT_DTYPE = np.dtype([("order_id", "<i8"), ("ts_ns", "<i8"), ("ts_event_ns", "<i8"), ("state", "u1"),
                              ("reason", "u1"), ("_reserved", "V6")])
# The whole life of an own order (`Simulator.order_log`); -1 in a time or size:
# it did not happen; `reason` 255 before any change.
ORDER_RECORD_DTYPE = np.dtype([
    ("order_id", "<i8"), ("price_ticks", "<i8"), ("size", "<i8"), ("sent_ns", "<i8"), ("active_ns", "<i8"),
    ("active_event_ns", "<i8"), ("rested_ns", "<i8"), ("ahead_at_activation", "<i8"),
    ("orders_ahead_at_activation", "<i8"), ("level_size_at_activation", "<i8"), ("cancel_sent_ns", "<i8"),
    ("cancelled_ns", "<i8"), ("cancelled_event_ns", "<i8"), ("ahead_at_cancel", "<i8"), ("end_ns", "<i8"),
    ("end_event_ns", "<i8"), ("filled", "<i8"), ("first_fill_ns", "<i8"), ("last_fill_ns", "<i8"),
    ("fills", "<i4"), ("modifies", "<i4"), ("cancels", "<i4"), ("side", "u1"), ("market", "u1"), ("tif", "u1"),
    ("state", "u1"), ("reason", "u1"), ("rested", "u1"), ("spread_at_activation", "u1"), ("_reserved", "V5")])
assert FILL_DTYPE.itemsize == _simcore.FILL_RECORD_BYTES
assert ORDER_EVENT_DTYPE.itemsize == _simcore.ORDER_EVENT_BYTES
assert ORDER_RECORD_DTYPE.itemsize == _simcore.ORDER_RECORD_BYTES
# One sample of the equity curve, as the loop stores it.
EQUITY_SAMPLE_DTYPE = np.dtype([
    ("ts_ns", "<i8"), ("bid", "<i8"), ("ask", "<i8"), ("bid_size", "<i8"), ("ask_size", "<i8"),
    ("own_bid", "<i8"), ("own_ask", "<i8"), ("position", "<i8"), ("cash_ticks", "<i8"), ("fees", "<f8")])
assert EQUITY_SAMPLE_DTYPE.itemsize == _simcore.EQUITY_SAMPLE_BYTES
