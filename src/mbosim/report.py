"""A backtest's result: fills, equity curve, summary and markouts as tables, saved
to Parquet and JSON, and drawn as one picture."""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from mbosim.analytics import empty_orders
from mbosim.backtest import MARKOUT_HORIZONS_NS

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from mbosim.analytics import QueueStats
    from mbosim.events import Events
    from mbosim.strategies import Strategy

__all__ = ["SUMMARY_FIELDS", "Result"]

# The keys of `Result.summary`, in order, with what each means and its unit.
SUMMARY_FIELDS: dict[str, str] = {
    "pnl": "final PnL after fees, the position marked at the last mid (currency)",
    "gross_pnl": "pnl before fees (currency)",
    "fees": "fees paid, net of rebates (currency)",
    "volume": "units filled",
    "notional": "value filled, sum of price x size (quote units)",
    "fills": "number of fills",
    "maker_fills": "fills of our resting orders",
    "taker_fills": "fills of our orders that took liquidity",
    "maker_share": "share of the volume filled passively (NaN without fills)",
    "max_drawdown": "largest fall of the equity curve's PnL from its running peak (currency)",
    "sharpe_per_minute": "mean over standard deviation of per-minute PnL changes, not annualised "
                         "(NaN when PnL never changes)",
    "min_position": "lowest position (units)",
    "max_position": "highest position (units)",
    "final_position": "position at the end (units)",
    "orders": "orders sent (limit and market)",
    "cancels": "cancels sent",
    "modifies": "modifies sent",
    "callbacks": "strategy calls",
    "rows": "recorded rows replayed",
    "start_ns": "first equity sample, in the events' clock (ns)",
    "end_ns": "end of the replay, in the events' clock (ns)",
    **{f"markout_{kind}_{name}": f"mean markout per unit of {kind} fills {name} after the fill "
                                 "(currency, before fees; NaN without such fills)"
       for kind in ("maker", "taker") for name in MARKOUT_HORIZONS_NS},
}

_EMPTY = -1
_TIME = "datetime64[ns, UTC]"
_SIDES = pd.CategoricalDtype(["B", "A"])
_FILES = ("fills.parquet", "equity.parquet", "summary.json")


def to_utc(ts_ns: np.ndarray, metadata: dict[str, Any]) -> pd.DatetimeIndex:
    """Times of the events' clock as UTC: ns since the epoch when the time zone is
    UTC, else ns after midnight of ``date`` in ``time_zone`` (from the epoch when
    there is no date)."""
    ts = np.asarray(ts_ns, np.int64)
    zone, date = metadata.get("time_zone", "UTC"), metadata.get("date")
    if zone == "UTC" or date is None:
        return pd.DatetimeIndex(pd.to_datetime(ts, unit="ns", utc=True)).as_unit("ns")
    midnight = pd.Timestamp(date).tz_localize(zone).tz_convert("UTC")
    return pd.DatetimeIndex(midnight + pd.to_timedelta(ts, unit="ns")).as_unit("ns")


def _prices(ticks: np.ndarray, tick_size: float) -> np.ndarray:
    ticks = np.asarray(ticks, np.float64)
    return np.where(ticks == _EMPTY, np.nan, ticks * tick_size)


def make_result(*, events: Events, strategy: Strategy, fills: np.ndarray,
                fill_fees: np.ndarray, marks: np.ndarray, samples: dict[str, np.ndarray],
                counts: dict[str, int], settings: dict[str, Any], run_info: dict[str, Any]) -> Result:
    """Builds the tables of a finished backtest (called by `mbosim.backtest`)."""
    metadata = events.metadata()
    tick = events.tick_size
    multiplier = settings["multiplier"]
    tick_value = tick * multiplier

    size = fills["size"].astype(np.int64)
    buy = fills["side"] == ord("B")
    signed = np.where(buy, size, -size)
    price_ticks = fills["price_ticks"].astype(np.int64)
    fill_table = pd.DataFrame({
        "time": pd.Series(to_utc(fills["ts_ns"], metadata), dtype=_TIME),
        "ts_ns": fills["ts_ns"].astype(np.int64),
        "order_id": fills["order_id"].astype(np.int64),
        "side": pd.Categorical(np.where(buy, "B", "A"), dtype=_SIDES),
        "price": price_ticks * tick,
        "price_ticks": price_ticks,
        "size": size,
        "maker": fills["maker"].astype(bool),
        "fee": fill_fees.astype(np.float64),
        "row": fills["row"].astype(np.int64),
        "position": np.cumsum(signed).astype(np.int64),
    })
    sign = np.where(buy, 1.0, -1.0)
    for k, name in enumerate(MARKOUT_HORIZONS_NS):
        fill_table[f"markout_{name}"] = sign * (marks[:, k] - price_ticks) * tick_value

    bid, ask = samples["bid"], samples["ask"]
    mid = np.where((bid == _EMPTY) | (ask == _EMPTY), np.nan, (bid + ask) / 2 * tick)
    cash = samples["cash_ticks"].astype(np.float64) * tick_value - samples["fees"]
    position = samples["position"].astype(np.int64)
    marked = pd.Series(mid).ffill().to_numpy()
    value = np.where(position == 0, 0.0, position * marked * multiplier)
    equity = pd.DataFrame({
        "time": pd.Series(to_utc(samples["ts_ns"], metadata), dtype=_TIME),
        "ts_ns": samples["ts_ns"].astype(np.int64),
        "bid": _prices(bid, tick),
        "ask": _prices(ask, tick),
        "mid": mid,
        "own_bid": _prices(samples["own_bid"], tick),
        "own_ask": _prices(samples["own_ask"], tick),
        "position": position,
        "cash": cash,
        "fees": samples["fees"].astype(np.float64),
        "pnl": cash + value,
    })
    summary = _summary(fill_table, equity, counts, len(events))
    return Result(fill_table, equity, summary, strategy=strategy.strategy_name(), params=strategy.params(),
                  metadata=metadata, settings=settings, run_info=run_info)


def _weighted_mean(values: pd.Series, weights: pd.Series) -> float:
    known = values.notna()
    total = float(weights[known].sum())
    return float((values[known] * weights[known]).sum() / total) if total else math.nan


def _summary(fills: pd.DataFrame, equity: pd.DataFrame, counts: dict[str, int], rows: int) -> dict[str, float | int]:
    volume = int(fills["size"].sum())
    maker_volume = int(fills.loc[fills["maker"], "size"].sum())
    pnl = equity["pnl"]
    final = float(pnl.iloc[-1])
    fees = float(fills["fee"].sum())
    drawdown = float((pnl.cummax() - pnl).max()) if pnl.notna().any() else math.nan
    by_minute = pd.Series(pnl.to_numpy(), index=pd.DatetimeIndex(equity["time"])).resample("1min").last().ffill()
    changes = np.diff(np.r_[0.0, by_minute.to_numpy()])
    spread = float(np.std(changes, ddof=1)) if len(changes) > 1 else 0.0
    positions = np.r_[0, fills["position"].to_numpy()]
    summary: dict[str, float | int] = {
        "pnl": final,
        "gross_pnl": final + fees,
        "fees": fees,
        "volume": volume,
        "notional": float((fills["price"] * fills["size"]).sum()),
        "fills": len(fills),
        "maker_fills": int(fills["maker"].sum()),
        "taker_fills": int((~fills["maker"]).sum()),
        "maker_share": maker_volume / volume if volume else math.nan,
        "max_drawdown": drawdown,
        "sharpe_per_minute": float(np.mean(changes) / spread) if spread > 0 else math.nan,
        "min_position": int(positions.min()),
        "max_position": int(positions.max()),
        "final_position": int(positions[-1]),
        "orders": counts["orders"],
        "cancels": counts["cancels"],
        "modifies": counts["modifies"],
        "callbacks": counts["callbacks"],
        "rows": rows,
        "start_ns": int(equity["ts_ns"].iloc[0]),
        "end_ns": int(equity["ts_ns"].iloc[-1]),
    }
    for maker, kind in ((True, "maker"), (False, "taker")):
        chosen = fills[fills["maker"] == maker]
        for name in MARKOUT_HORIZONS_NS:
            summary[f"markout_{kind}_{name}"] = _weighted_mean(chosen[f"markout_{name}"], chosen["size"])
    return summary


def _plain(value: Any) -> Any:
    """JSON for a summary value: NaN becomes null."""
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, dict):
        return {k: _plain(v) for k, v in value.items()}
    return value


class Result:
    """What `mbosim.backtest` returns.

    - ``fills``: one row per fill of ours: ``time`` (UTC), ``ts_ns`` (the events'
      clock), ``order_id``, ``side`` (B/A), ``price``, ``price_ticks``, ``size``,
      ``maker`` (True for a passive fill), ``fee`` (currency, negative for a
      rebate), ``row`` (the recorded row that filled a resting order; -1 when ours
      took liquidity), ``position`` after it, and ``markout_100ms`` ...
      ``markout_60s``: (mid then - price) x multiplier for a buy, the opposite for
      a sell, in currency per unit, before fees; NaN where the data ends first or
      a side of the book is empty.
    - ``equity``: samples on the clock of ``equity_interval_ns`` and at the end:
      market ``bid``/``ask``/``mid`` and our best resting ``own_bid``/``own_ask``
      (prices, NaN for none), ``position``, ``cash`` (after fees), ``fees`` paid
      so far and ``pnl``: cash + position x mid x multiplier, marked at the last
      two-sided mid.
    - ``summary``: plain numbers by the stable names of `SUMMARY_FIELDS` (which
      says what each means); NaN where a figure is undefined.
    - ``markouts``: the mean markout per unit of maker and taker fills per horizon.
    - ``orders``: one row per order of ours, its whole life (the columns of
      `mbosim.analytics.ORDER_TYPES`): when it was sent, took effect and ended,
      why it ended, the size queued ahead of it when it started resting, its
      fills. `queue_stats` reads it.
    - ``strategy``, ``params``, ``metadata`` (of the events), ``settings``
      (latency, fees, multiplier, clock, seed) and ``run_info`` (wall time, time
      in callbacks, stops; not saved).
    """

    def __init__(self, fills: pd.DataFrame, equity: pd.DataFrame, summary: dict[str, float | int], *,
                 strategy: str, params: dict[str, Any], metadata: dict[str, Any], settings: dict[str, Any],
                 run_info: dict[str, Any] | None = None, orders: pd.DataFrame | None = None) -> None:
        self.fills = fills
        self.equity = equity
        self.summary = summary
        self.orders = empty_orders() if orders is None else orders
        self.strategy = strategy
        self.params = params
        self.metadata = metadata
        self.settings = settings
        self.run_info = run_info or {}

    def __repr__(self) -> str:
        return (f"Result({self.strategy} on {self.metadata.get('instrument')}: {self.summary['fills']} fills, "
                f"pnl {self.summary['pnl']:.2f})")

    @property
    def markouts(self) -> pd.DataFrame:
        """Per horizon: the mean markout per unit (currency) of maker and taker fills,
        and the units each mean is over."""
        rows = []
        for name, horizon in MARKOUT_HORIZONS_NS.items():
            column = self.fills[f"markout_{name}"]
            known = column.notna()
            rows.append({
                "horizon": name, "horizon_ns": horizon,
                "maker": self.summary[f"markout_maker_{name}"], "taker": self.summary[f"markout_taker_{name}"],
                "maker_units": int(self.fills.loc[known & self.fills["maker"], "size"].sum()),
                "taker_units": int(self.fills.loc[known & ~self.fills["maker"], "size"].sum()),
            })
        return pd.DataFrame(rows).astype({"horizon": str, "horizon_ns": np.int64, "maker": np.float64,
                                          "taker": np.float64, "maker_units": np.int64, "taker_units": np.int64})

    # ---- files --------------------------------------------------------------------

    def save(self, directory: str | os.PathLike[str]) -> Path:
        """Writes ``fills.parquet``, ``equity.parquet`` and ``summary.json`` (the
        summary, strategy, parameters, metadata and settings) into `directory`,
        made if missing; returns it."""
        folder = Path(directory)
        folder.mkdir(parents=True, exist_ok=True)
        self.fills.to_parquet(folder / "fills.parquet", engine="pyarrow", index=False)
        self.equity.to_parquet(folder / "equity.parquet", engine="pyarrow", index=False)
        document = {"strategy": self.strategy, "params": self.params, "summary": self.summary,
                    "metadata": self.metadata, "settings": self.settings}
        (folder / "summary.json").write_text(json.dumps(_plain(document), indent=2) + "\n")
        return folder

    @classmethod
    def load(cls, directory: str | os.PathLike[str]) -> Result:
        """Reads what `save` wrote."""
        folder = Path(directory)
        for name in _FILES:
            if not (folder / name).is_file():
                raise FileNotFoundError(f"{folder / name}: no such file")
        document = json.loads((folder / "summary.json").read_text())
        summary = {k: math.nan if v is None else v for k, v in document["summary"].items()}
        fills = pd.read_parquet(folder / "fills.parquet", engine="pyarrow")
        equity = pd.read_parquet(folder / "equity.parquet", engine="pyarrow")
        return cls(fills, equity, summary, strategy=document["strategy"], params=document["params"],
                   metadata=document["metadata"], settings=document["settings"])

    # ---- the picture ------------------------------------------------------------------

    def figure(self) -> Figure:
        """The report as a matplotlib Figure: price with our quotes and fills,
        position, PnL, and the markout curve."""
        from mbosim._plot import draw

        return draw(self)

    def plot(self, path: str | os.PathLike[str]) -> Path:
        """Writes the report picture (PNG, 1500 x 1000 pixels) to `path`; returns it."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        target = Path(path)
        figure = self.figure()
        FigureCanvasAgg(figure)
        figure.savefig(target, format="png", dpi=100)
        return target

    # ---- queue analytics ------------------------------------------------------------

    def queue_stats(self) -> QueueStats:
        """Fill probability by place in the queue, times to fill and to cancel,
        markouts by queue tercile and fill kind, volume by fill kind and the PnL
        split (`mbosim.analytics.queue_stats`)."""
        from mbosim.analytics import queue_stats

        return queue_stats(self)

    def queue_figure(self) -> Figure:
        """The queue analytics as a matplotlib Figure: fill probability against the
        size queued ahead, times to fill and cancel, markouts by queue tercile and by
        fill kind, and the PnL split."""
        from mbosim._queue_plot import draw_queue

        return draw_queue(self)

    def plot_queue(self, path: str | os.PathLike[str]) -> Path:
        """Writes the queue picture (PNG, 1500 x 1000 pixels) to `path`; returns it."""
        from matplotlib.backends.backend_agg import FigureCanvasAgg

        target = Path(path)
        figure = self.queue_figure()
        FigureCanvasAgg(figure)
        figure.savefig(target, format="png", dpi=100)
        return target

    def html(self, path: str | os.PathLike[str]) -> Path:
        """Writes an interactive report (one self-contained HTML file that opens
        offline, with zoom and pan): the panels of `plot` and `plot_queue` and the
        summary. Returns the path."""
        from mbosim._html import write_html

        return write_html(self, Path(path))
