"""A finished backtest's tables, built column by column from what the C++ loop
booked: its fills (with fees and markouts), its equity samples and the life of
every order of ours."""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any

import numpy as np

from mbosim import _simcore
from mbosim._timefmt import to_utc
from mbosim._types import EMPTY, MARKOUT_HORIZONS_NS, EventReason, FillKind, OrderState, TimeInForce

if TYPE_CHECKING:
    import pandas as pd

    from mbosim.events import Events
    from mbosim.report import Result
    from mbosim.simulator import Simulator

__all__ = ["EQUITY_SAMPLE_DTYPE", "make_result"]

# One sample of the equity curve, as the loop stores it.
EQUITY_SAMPLE_DTYPE = np.dtype([
    ("ts_ns", "<i8"), ("bid", "<i8"), ("ask", "<i8"), ("bid_size", "<i8"), ("ask_size", "<i8"),
    ("own_bid", "<i8"), ("own_ask", "<i8"), ("position", "<i8"), ("cash_ticks", "<i8"), ("fees", "<f8")])
assert EQUITY_SAMPLE_DTYPE.itemsize == _simcore.EQUITY_SAMPLE_BYTES

_TIME = "datetime64[ns, UTC]"
FILL_KINDS = [kind.name.lower() for kind in FillKind]
ORDER_STATE_NAMES = [state.name for state in OrderState]
ORDER_REASONS = [reason.name.lower() for reason in EventReason] + ["pending"]
_NO_REASON = 255


def _mid(bid: np.ndarray, ask: np.ndarray) -> np.ndarray:
    """(bid + ask) / 2 in ticks; NaN where a side is empty."""
    bid = np.asarray(bid, np.int64)
    ask = np.asarray(ask, np.int64)
    return np.where((bid == EMPTY) | (ask == EMPTY), np.nan, (bid.astype(np.float64) + ask) / 2)


def _forward(values: np.ndarray) -> np.ndarray:
    """NaNs replaced by the last value before them (NaN before any)."""
    known = ~np.isnan(values)
    last = np.maximum.accumulate(np.where(known, np.arange(len(values)), -1))
    return np.where(last >= 0, values[np.maximum(last, 0)], np.nan)


def _optional(values: np.ndarray, missing: int = -1) -> pd.arrays.IntegerArray:
    import pandas as pd

    values = np.asarray(values, np.int64)
    return pd.arrays.IntegerArray(values, values == missing)


def make_result(*, events: Events, strategy: Any, sim: Simulator, core: Any, counts: dict[str, int],
                settings: dict[str, Any]) -> Result:
    """Builds the tables of a finished backtest (called by `mbosim.backtest`)."""
    import pandas as pd

    from mbosim.report import Result, summarize

    metadata = events.metadata()
    tick = events.tick_size
    multiplier = settings["multiplier"]
    tick_value = tick * multiplier
    horizons = len(MARKOUT_HORIZONS_NS)

    samples = np.frombuffer(core.samples(), EQUITY_SAMPLE_DTYPE)
    sample_mid = _mid(samples["bid"], samples["ask"])
    marked = _forward(sample_mid)  # ticks: the last two-sided mid
    position = samples["position"].astype(np.int64)
    fees_paid = samples["fees"].astype(np.float64)
    cash = samples["cash_ticks"].astype(np.float64) * tick_value - fees_paid
    value = np.where(position == 0, 0.0, position * marked * tick_value)
    equity = pd.DataFrame({
        "time": pd.Series(to_utc(samples["ts_ns"], metadata), dtype=_TIME),
        "ts_ns": samples["ts_ns"].astype(np.int64),
        "bid": _prices(samples["bid"], tick),
        "ask": _prices(samples["ask"], tick),
        "mid": sample_mid * tick,
        "bid_size": samples["bid_size"].astype(np.int64),
        "ask_size": samples["ask_size"].astype(np.int64),
        "own_bid": _prices(samples["own_bid"], tick),
        "own_ask": _prices(samples["own_ask"], tick),
        "position": position,
        "cash": cash,
        "fees": fees_paid,
        "pnl": cash + value,
    })

    fills = sim.fills()
    fees = np.frombuffer(core.fill_fees(), np.float64)
    marks = np.frombuffer(core.marks(), np.float64).reshape(-1, horizons)
    size = fills["size"].astype(np.int64)
    buy = fills["side"] == ord("B")
    signed = np.where(buy, size, -size)
    price_ticks = fills["price_ticks"].astype(np.int64)
    fill_mid = _mid(fills["market_bid"], fills["market_ask"])
    if np.isnan(fill_mid).any() and len(samples):
        # With a side empty: the last two-sided mid the curve had seen by then.
        before = np.searchsorted(samples["ts_ns"], fills["ts_ns"], side="right") - 1
        fallback = np.where(before >= 0, marked[np.maximum(before, 0)], np.nan)
        fill_mid = np.where(np.isnan(fill_mid), fallback, fill_mid)
    fill_table = pd.DataFrame({
        "time": pd.Series(to_utc(fills["ts_ns"], metadata), dtype=_TIME),
        "ts_ns": fills["ts_ns"].astype(np.int64),
        "ts_event_ns": fills["ts_event_ns"].astype(np.int64),
        "order_id": fills["order_id"].astype(np.int64),
        "side": pd.Categorical.from_codes(np.where(buy, 0, 1), categories=["B", "A"]),
        "price": price_ticks * tick,
        "price_ticks": price_ticks,
        "size": size,
        "maker": fills["maker"].astype(bool),
        "kind": pd.Categorical.from_codes(fills["kind"].astype(np.int8), categories=FILL_KINDS),
        "size_ahead": _optional(fills["size_ahead"]),
        "mid": fill_mid * tick,
        "fee": fees.astype(np.float64),
        "row": fills["row"].astype(np.int64),
        "position": np.cumsum(signed).astype(np.int64),
        "told_ns": np.frombuffer(core.fill_told_ns(), np.int64).copy(),
    })
    sign = np.where(buy, 1.0, -1.0)
    for k, name in enumerate(MARKOUT_HORIZONS_NS):
        fill_table[f"markout_{name}"] = sign * (marks[:, k] - price_ticks) * tick_value

    end_ns = int(samples["ts_ns"][-1])
    orders = _order_table(sim.order_log(), tick, end_ns)
    trading, crossed = sim._core.trading_ns(), sim._core.crossed_ns()
    summary = summarize(fill_table, equity, counts, len(events),
                        crossed_share=crossed / trading if trading > 0 else math.nan)
    params = strategy.params()
    return Result(fill_table, equity, summary, strategy=strategy.strategy_name(), params=params,
                  metadata=metadata, settings=settings, run_info={}, orders=orders)


def _prices(ticks: np.ndarray, tick_size: float) -> np.ndarray:
    ticks = np.asarray(ticks, np.float64)
    return np.where(ticks == EMPTY, np.nan, ticks * tick_size)


def _order_table(log: np.ndarray, tick: float, end_ns: int) -> pd.DataFrame:
    """One row per order of ours: its whole life."""
    import pandas as pd

    market = log["market"].astype(bool)
    price_ticks = log["price_ticks"].astype(np.int64)
    reason = log["reason"].astype(np.int64)
    reason_codes = np.where(reason == _NO_REASON, len(ORDER_REASONS) - 1, reason)
    rested = log["rested"].astype(bool)
    ended = log["end_ns"].astype(np.int64)
    queue_end = np.where(ended >= 0, ended, end_ns)
    in_queue = np.where(rested, queue_end - log["rested_ns"], -1)
    tifs = [tif.value for tif in TimeInForce]
    table = pd.DataFrame({
        "order_id": log["order_id"].astype(np.int64),
        "side": pd.Categorical.from_codes(np.where(log["side"] == ord("B"), 0, 1), categories=["B", "A"]),
        "type": pd.Categorical.from_codes(market.astype(np.int8), categories=["limit", "market"]),
        "tif": pd.Categorical.from_codes(log["tif"].astype(np.int8), categories=tifs),
        "price": np.where(market, np.nan, price_ticks * tick),
        "price_ticks": _optional(price_ticks),
        "size": log["size"].astype(np.int64),
        "sent_ns": log["sent_ns"].astype(np.int64),
        "active_ns": _optional(log["active_ns"]),
        "active_event_ns": _optional(log["active_event_ns"]),
        "state": pd.Categorical.from_codes(log["state"].astype(np.int8), categories=ORDER_STATE_NAMES),
        "reason": pd.Categorical.from_codes(reason_codes.astype(np.int8), categories=ORDER_REASONS),
        "rested": rested,
        "rested_ns": _optional(log["rested_ns"]),
        "ahead_at_activation": _optional(log["ahead_at_activation"]),
        "orders_ahead_at_activation": _optional(log["orders_ahead_at_activation"]),
        "level_size_at_activation": _optional(log["level_size_at_activation"]),
        "ahead_at_cancel": _optional(log["ahead_at_cancel"]),
        "filled": log["filled"].astype(np.int64),
        "fills": log["fills"].astype(np.int64),
        "first_fill_ns": _optional(log["first_fill_ns"]),
        "last_fill_ns": _optional(log["last_fill_ns"]),
        "cancel_sent_ns": _optional(log["cancel_sent_ns"]),
        "cancelled_ns": _optional(log["cancelled_ns"]),
        "cancelled_event_ns": _optional(log["cancelled_event_ns"]),
        "end_ns": _optional(log["end_ns"]),
        "end_event_ns": _optional(log["end_event_ns"]),
        "time_in_queue_ns": _optional(in_queue),
        "modifies": log["modifies"].astype(np.int64),
    })
    return table
