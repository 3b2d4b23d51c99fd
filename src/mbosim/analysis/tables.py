"""A finished backtest's tables, built column by column from what the loop booked
(`RunRecords`): its fills (with fees and markouts), its equity samples and the life
of every order of ours; and the columns of each."""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np

from mbosim.analysis.queue_figures import FILL_KINDS
from mbosim.data.timefmt import to_utc
from mbosim.types import EMPTY, MARKOUT_HORIZONS_NS, EventReason, FillKind, OrderState, TimeInForce

if TYPE_CHECKING:
    import pandas as pd

__all__ = ["Run", "RunRecords", "categorical_dtypes", "equity_table", "fill_table", "order_table"]


@dataclasses.dataclass(frozen=True)
class RunRecords:
    """What the backtest loop booked, as NumPy arrays: the source of every table.

    ``fills``: one record per fill of ours (fields ``order_id``, ``ts_ns``,
    ``ts_event_ns``, ``price_ticks``, ``row``, ``size_ahead``, ``market_bid``,
    ``market_ask``, ``size``, ``side``, ``maker``, ``kind``); ``fees`` and
    ``told_ns`` per fill; ``marks``: fills x markout horizons, the recorded mid
    then in ticks (NaN where unknown); ``samples``: the equity samples (``ts_ns``,
    ``bid``, ``ask``, ``bid_size``, ``ask_size``, ``own_bid``, ``own_ask``,
    ``position``, ``cash_ticks``, ``fees``); ``orders``: the order log, one record
    per order of ours; ``trading_ns`` and ``crossed_ns``: continuous trading time
    and the part of it with the recorded book locked or crossed.
    """

    fills: np.ndarray
    fees: np.ndarray
    told_ns: np.ndarray
    marks: np.ndarray
    samples: np.ndarray
    orders: np.ndarray
    trading_ns: int
    crossed_ns: int


_TIME = "datetime64[ns, UTC]"
assert [kind.name.lower() for kind in FillKind] == list(FILL_KINDS)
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


_DTYPES: dict[str, Any] = {}


def categorical_dtypes() -> dict[str, Any]:
    """The categorical types of the tables, made once."""
    if not _DTYPES:
        import pandas as pd

        for name, categories in (("side", ["B", "A"]), ("kind", list(FILL_KINDS)), ("type", ["limit", "market"]),
                                 ("tif", [tif.value for tif in TimeInForce]), ("state", ORDER_STATE_NAMES),
                                 ("reason", ORDER_REASONS)):
            _DTYPES[name] = pd.CategoricalDtype(categories)
    return _DTYPES


def _optional(values: np.ndarray, missing: int = -1) -> pd.arrays.IntegerArray:
    import pandas as pd

    values = np.asarray(values, np.int64)
    return pd.arrays.IntegerArray(values, values == missing)


class Run:
    """A run's records and what every table and figure derives from them: the
    equity curve in currency, and per fill its signed size, the position after
    it, its markouts in currency per unit and the mid at its time."""

    def __init__(self, records: RunRecords, metadata: dict[str, Any], multiplier: float) -> None:
        self.records = records
        self.metadata = metadata
        self.tick = float(metadata["tick_size"])
        self.multiplier = multiplier
        self.tick_value = self.tick * self.multiplier
        self.samples = records.samples
        self.fills = records.fills
        self.fees = records.fees
        self.told_ns = records.told_ns
        self.marks = records.marks
        self.log = records.orders
        # The equity curve in currency, on the samples.
        samples = self.samples
        self.sample_mid = _mid(samples["bid"], samples["ask"])
        self.marked = _forward(self.sample_mid)  # ticks: the last two-sided mid
        position = samples["position"]
        self.cash = samples["cash_ticks"] * self.tick_value - samples["fees"]
        self.pnl = self.cash + np.where(position == 0, 0.0, position * self.marked * self.tick_value)
        # Per fill: signed size, the position after it, markouts in currency per unit.
        fills = self.fills
        self.size = fills["size"].astype(np.int64)
        self.buy = fills["side"] == ord("B")
        self.position = np.cumsum(np.where(self.buy, self.size, -self.size))
        sign = np.where(self.buy, 1.0, -1.0)
        self.markouts = sign[:, None] * (self.marks - fills["price_ticks"][:, None]) * self.tick_value
        # The mid just before the event that filled each fill (ticks); with a side
        # empty, the last two-sided one the curve had seen.
        self.fill_mid = _mid(fills["market_bid"], fills["market_ask"])
        if np.isnan(self.fill_mid).any() and len(samples):
            before = np.searchsorted(samples["ts_ns"], fills["ts_ns"], side="right") - 1
            fallback = np.where(before >= 0, self.marked[np.maximum(before, 0)], np.nan)
            self.fill_mid = np.where(np.isnan(self.fill_mid), fallback, self.fill_mid)


def equity_table(run: Run) -> pd.DataFrame:
    import pandas as pd

    samples, tick = run.samples, run.tick
    return pd.DataFrame({
        "time": pd.Series(to_utc(samples["ts_ns"], run.metadata), dtype=_TIME),
        "ts_ns": samples["ts_ns"].astype(np.int64),
        "bid": _prices(samples["bid"], tick),
        "ask": _prices(samples["ask"], tick),
        "mid": run.sample_mid * tick,
        "bid_size": samples["bid_size"].astype(np.int64),
        "ask_size": samples["ask_size"].astype(np.int64),
        "own_bid": _prices(samples["own_bid"], tick),
        "own_ask": _prices(samples["own_ask"], tick),
        "position": samples["position"].astype(np.int64),
        "cash": run.cash,
        "fees": samples["fees"].astype(np.float64),
        "pnl": run.pnl,
    }, copy=False)


def fill_table(run: Run) -> pd.DataFrame:
    import pandas as pd

    fills, tick = run.fills, run.tick
    price_ticks = fills["price_ticks"].astype(np.int64)
    table = {
        "time": pd.Series(to_utc(fills["ts_ns"], run.metadata), dtype=_TIME),
        "ts_ns": fills["ts_ns"].astype(np.int64),
        "ts_event_ns": fills["ts_event_ns"].astype(np.int64),
        "order_id": fills["order_id"].astype(np.int64),
        "side": pd.Categorical.from_codes(np.where(run.buy, 0, 1), dtype=categorical_dtypes()["side"]),
        "price": price_ticks * tick,
        "price_ticks": price_ticks,
        "size": run.size,
        "maker": fills["maker"].astype(bool),
        "kind": pd.Categorical.from_codes(fills["kind"].astype(np.int8), dtype=categorical_dtypes()["kind"]),
        "size_ahead": _optional(fills["size_ahead"]),
        "mid": run.fill_mid * tick,
        "fee": run.fees.copy(),
        "row": fills["row"].astype(np.int64),
        "position": run.position,
        "told_ns": run.told_ns.copy(),
    }
    for k, name in enumerate(MARKOUT_HORIZONS_NS):
        table[f"markout_{name}"] = run.markouts[:, k]
    return pd.DataFrame(table, copy=False)


def _prices(ticks: np.ndarray, tick_size: float) -> np.ndarray:
    ticks = np.asarray(ticks, np.float64)
    return np.where(ticks == EMPTY, np.nan, ticks * tick_size)


def order_table(run: Run) -> pd.DataFrame:
    """One row per order of ours: its whole life."""
    import pandas as pd

    log, tick, end_ns = run.log, run.tick, int(run.samples["ts_ns"][-1])
    dtypes = categorical_dtypes()
    market = log["market"].astype(bool)
    price_ticks = log["price_ticks"].astype(np.int64)
    reason = log["reason"].astype(np.int64)
    reason_codes = np.where(reason == _NO_REASON, len(ORDER_REASONS) - 1, reason)
    rested = log["rested"].astype(bool)
    ended = log["end_ns"].astype(np.int64)
    queue_end = np.where(ended >= 0, ended, end_ns)
    in_queue = np.where(rested, queue_end - log["rested_ns"], -1)
    table = pd.DataFrame({
        "order_id": log["order_id"].astype(np.int64),
        "side": pd.Categorical.from_codes(np.where(log["side"] == ord("B"), 0, 1), dtype=dtypes["side"]),
        "type": pd.Categorical.from_codes(market.astype(np.int8), dtype=dtypes["type"]),
        "tif": pd.Categorical.from_codes(log["tif"].astype(np.int8), dtype=dtypes["tif"]),
        "price": np.where(market, np.nan, price_ticks * tick),
        "price_ticks": _optional(price_ticks),
        "size": log["size"].astype(np.int64),
        "sent_ns": log["sent_ns"].astype(np.int64),
        "active_ns": _optional(log["active_ns"]),
        "active_event_ns": _optional(log["active_event_ns"]),
        "state": pd.Categorical.from_codes(log["state"].astype(np.int8), dtype=dtypes["state"]),
        "reason": pd.Categorical.from_codes(reason_codes.astype(np.int8), dtype=dtypes["reason"]),
        "rested": rested,
        "rested_ns": _optional(log["rested_ns"]),
        "ahead_at_activation": _optional(log["ahead_at_activation"]),
        "orders_ahead_at_activation": _optional(log["orders_ahead_at_activation"]),
        "level_size_at_activation": _optional(log["level_size_at_activation"]),
        "spread_at_activation": _optional(np.where(log["spread_at_activation"] > 0,
                                                   log["spread_at_activation"].astype(np.int64), -1)),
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
        "cancels": log["cancels"].astype(np.int64),
        "modifies": log["modifies"].astype(np.int64),
    }, copy=False)
    return table
