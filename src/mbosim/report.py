"""A backtest's result: fills, orders, equity curve, summary and markouts as
tables, saved to Parquet and JSON, and drawn as pictures."""

from __future__ import annotations

import json
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from mbosim._queue_figures import QUEUE_SUMMARY_FIELDS
from mbosim._timefmt import to_utc
from mbosim._types import MARKOUT_HORIZONS_NS

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    import pandas as pd
    from matplotlib.figure import Figure

    from mbosim.analytics import QueueStats

__all__ = ["SUMMARY_FIELDS", "Result", "summarize", "to_utc"]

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
    "book_crossed_share": "share of continuous trading time (from the first recorded execution on) with the "
                          "recorded book locked or crossed, between event ends (NaN without executions)",
    **{f"markout_{kind}_{name}": f"mean markout per unit of {kind} fills {name} after the fill "
                                 "(currency, before fees; NaN without such fills)"
       for kind in ("maker", "taker") for name in MARKOUT_HORIZONS_NS},
    **QUEUE_SUMMARY_FIELDS,
}

_FILES = ("fills.parquet", "equity.parquet", "summary.json")  # what a saved result must hold


def _per_minute(times: np.ndarray, values: np.ndarray) -> np.ndarray:
    """The last known value in every minute from the first sample's to the last's,
    carried forward through minutes without one."""
    known = ~np.isnan(values)
    times, values = times[known], values[known]
    if not len(times):
        return np.zeros(0)
    minutes = times // 60_000_000_000
    every = np.arange(minutes[0], minutes[-1] + 1)
    return values[np.searchsorted(minutes, every, side="right") - 1]


def summarize(*, size: np.ndarray, maker: np.ndarray, price: np.ndarray, fee: np.ndarray, position: np.ndarray,
              markouts: np.ndarray, sample_ns: np.ndarray, pnl: np.ndarray, counts: dict[str, int], rows: int,
              crossed_share: float = math.nan) -> dict[str, float | int]:
    """The summary figures of `SUMMARY_FIELDS`: per fill its size, maker flag, price
    (quote units), fee, the position after it and its markouts (fills x horizons,
    currency per unit); the equity curve's times and PnL."""
    size = np.asarray(size, np.int64)
    maker = np.asarray(maker, bool)
    volume = int(size.sum())
    maker_volume = int(size[maker].sum())
    pnl = np.asarray(pnl, np.float64)
    final = float(pnl[-1])
    fees = float(np.sum(fee))
    drawdown = float(np.nanmax(np.fmax.accumulate(pnl) - pnl)) if not np.isnan(pnl).all() else math.nan
    by_minute = _per_minute(np.asarray(sample_ns, np.int64), pnl)
    changes = np.diff(np.r_[0.0, by_minute])
    spread = float(np.std(changes, ddof=1)) if len(changes) > 1 else 0.0
    positions = np.r_[0, np.asarray(position, np.int64)]
    summary: dict[str, float | int] = {
        "pnl": final,
        "gross_pnl": final + fees,
        "fees": fees,
        "volume": volume,
        "notional": float(np.dot(np.asarray(price, np.float64), size)),
        "fills": len(size),
        "maker_fills": int(maker.sum()),
        "taker_fills": int((~maker).sum()),
        "maker_share": maker_volume / volume if volume else math.nan,
        "max_drawdown": drawdown,
        "sharpe_per_minute": float(np.mean(changes) / spread) if spread > 0 else math.nan,
        "min_position": int(positions.min()),
        "max_position": int(positions.max()),
        "final_position": int(positions[-1]),
        "orders": int(counts["orders"]),
        "cancels": int(counts["cancels"]),
        "modifies": int(counts["modifies"]),
        "callbacks": int(counts["callbacks"]),
        "rows": int(rows),
        "start_ns": int(sample_ns[0]),
        "end_ns": int(sample_ns[-1]),
        "book_crossed_share": float(crossed_share),
    }
    for is_maker, kind in ((True, "maker"), (False, "taker")):
        chosen = maker == is_maker
        weights = size[chosen].astype(np.float64)
        for k, name in enumerate(MARKOUT_HORIZONS_NS):
            values = markouts[chosen, k]
            known = ~np.isnan(values)
            total = weights[known].sum()
            summary[f"markout_{kind}_{name}"] = float(np.dot(values[known], weights[known]) / total) \
                if total else math.nan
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
      receive clock) and ``ts_event_ns`` (the venue's), ``order_id``, ``side``
      (B/A), ``price``, ``price_ticks``, ``size``, ``maker`` (True for a passive
      fill), ``kind`` (what filled it: ``behind`` an execution of a recorded order
      queued behind ours, ``through`` an execution at a price beyond ours,
      ``crossing`` a recorded order at or through our price, ``front`` a recorded
      trade after the size ahead of ours, ``taking`` our own order took
      liquidity), ``size_ahead`` (recorded size queued ahead of ours just before;
      <NA> for taking fills), ``mid`` (the recorded mid then, the last two-sided
      one with a side empty), ``fee`` (currency, negative for a rebate), ``row``
      (the recorded row that filled a resting order; -1 when ours took
      liquidity), ``position`` after it, ``told_ns`` (when the strategy heard of
      it), and ``markout_100ms`` ... ``markout_60s``: (mid then - price) x
      multiplier for a buy, the opposite for a sell, in currency per unit, before
      fees; NaN where the data ends first or a side of the book is empty.
    - ``orders``: one row per order of ours with its whole life (see `orders`).
    - ``equity``: a sample at the start, at each tick of the ``equity_interval_ns``
      clock where something changed, and at the end: market ``bid``/``ask``/``mid``
      and the sizes there, our best resting ``own_bid``/``own_ask`` (prices, NaN
      for none), ``position``, ``cash`` (after fees), ``fees`` paid so far and
      ``pnl``: cash + position x mid x multiplier, marked at the last two-sided mid.
      Each value holds until the next sample.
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
    - ``manifest``: what ``manifest.json`` says of the saved result (run id, time,
      mbosim version, inputs, files; see `save`), or None for a result not saved
      or loaded from a folder written before manifests.
    """

    def __init__(self, fills: pd.DataFrame | Callable[[], pd.DataFrame],
                 equity: pd.DataFrame | Callable[[], pd.DataFrame], summary: dict[str, float | int], *,
                 strategy: str, params: dict[str, Any], metadata: dict[str, Any], settings: dict[str, Any],
                 run_info: dict[str, Any] | None = None,
                 orders: pd.DataFrame | Callable[[], pd.DataFrame] | None = None,
                 manifest: dict[str, Any] | None = None) -> None:
        # A table may come as a function that builds it: it is built on first use.
        self._tables: dict[str, Any] = {"fills": fills, "equity": equity, "orders": orders}
        self.summary = summary
        self.strategy = strategy
        self.params = params
        self.metadata = metadata
        self.settings = settings
        self.run_info = run_info if run_info is not None else {}
        self.manifest = manifest

    def _table(self, name: str) -> pd.DataFrame:
        table = self._tables[name]
        if table is None:
            from mbosim.analytics import empty_orders

            table = empty_orders()  # the only table that may be left out
        elif callable(table):
            table = table()
        self._tables[name] = table
        return table

    @property
    def fills(self) -> pd.DataFrame:
        """One row per fill of ours (see the class docstring)."""
        return self._table("fills")

    @fills.setter
    def fills(self, table: pd.DataFrame) -> None:
        self._tables["fills"] = table

    @property
    def equity(self) -> pd.DataFrame:
        """The equity curve (see the class docstring)."""
        return self._table("equity")

    @equity.setter
    def equity(self, table: pd.DataFrame) -> None:
        self._tables["equity"] = table

    @property
    def orders(self) -> pd.DataFrame:
        """One row per order of ours with its whole life: ``order_id``, ``side``,
        ``type`` (limit/market), ``tif``, ``price`` and ``price_ticks``, ``size``;
        ``sent_ns`` (the strategy's clock); ``active_ns`` and ``active_event_ns``
        (when it took effect at the venue, on the receive and the venue's clock);
        ``state`` at the end and ``reason`` (accepted, filled, cancelled_by_us,
        unfilled_remainder, fok_unfillable, self_trade, would_take, modified,
        pending); ``rested`` and ``rested_ns``; ``ahead_at_activation``,
        ``orders_ahead_at_activation`` and ``level_size_at_activation`` (the
        recorded size and orders queued ahead of it when it joined its level, and
        the level's size: at that moment all of it, since a new order joins the
        back); ``ahead_at_cancel``; ``filled`` (units), ``fills``,
        ``first_fill_ns``, ``last_fill_ns``; ``cancel_sent_ns``, ``cancelled_ns``,
        ``cancelled_event_ns``; ``end_ns``, ``end_event_ns`` (when it stopped being
        live); ``time_in_queue_ns`` (from resting to its end, or to the end of the
        data); ``cancels`` and ``modifies`` sent. Times are on the events' clock; <NA> where a thing did
        not happen."""
        return self._table("orders")

    @orders.setter
    def orders(self, table: pd.DataFrame) -> None:
        self._tables["orders"] = table

    def __repr__(self) -> str:
        return (f"Result({self.strategy} on {self.metadata.get('instrument')}: {self.summary['fills']} fills, "
                f"pnl {self.summary['pnl']:.2f})")

    @property
    def markouts(self) -> pd.DataFrame:
        """Per horizon: the mean markout per unit (currency) of maker and taker fills,
        and the units each mean is over."""
        import pandas as pd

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

    def save(self, directory: str | os.PathLike[str], *, overwrite: bool = True, plot: bool = False,
             html: bool = False, inputs: Sequence[str | os.PathLike[str]] = ()) -> Path:
        """Writes the result into `directory` (made if missing) as one whole; returns
        `directory`.

        Files: ``fills.parquet``, ``orders.parquet``, ``equity.parquet``,
        ``summary.json`` (the summary,
        strategy, parameters, metadata and settings), ``report.png`` with
        ``plot=True`` (and ``queue.png``), ``report.html`` with ``html=True``, and ``manifest.json``: a new run id (also stored in the other
        files), the time, the mbosim version, the strategy, parameters and
        settings, the `inputs` (the recorded files the result came from) with their
        size and modification time, and every file with its size and SHA-256. Sets
        `manifest` to what it wrote.

        The files are written into a new folder beside `directory` that takes its
        place only when complete, so a process killed while saving leaves the
        previous result or this one, never a mix, and a write error (a full disk)
        leaves the previous one untouched. A result already in `directory` is
        replaced (``overwrite=False`` refuses it with FileExistsError); a folder
        holding files that are not part of a result is refused (FileExistsError),
        as is a path where a file is in the way (NotADirectoryError).
        """
        import pyarrow as pa
        import pyarrow.parquet as pq

        from mbosim import _output

        label = os.fspath(directory)
        target, existing = _output.check_target(directory, _output.BACKTEST_FILES, label=label)
        if not overwrite:
            _output.refuse_existing(label, existing, "pass overwrite=True to replace it")
        manifest = _output.new_manifest("backtest", strategy=self.strategy, params=_plain(self.params),
                                        settings=_plain(self.settings), inputs=_output.describe_inputs(inputs))
        tag = {_output.RUN_ID_KEY: manifest["run_id"].encode()}
        with _output.replacing(target, label=label) as folder:
            for name, frame in (("fills.parquet", self.fills), ("orders.parquet", self.orders),
                                ("equity.parquet", self.equity)):
                table = pa.Table.from_pandas(frame, preserve_index=False)
                pq.write_table(table.replace_schema_metadata({**(table.schema.metadata or {}), **tag}),
                               folder / name)
            document = {"strategy": self.strategy, "params": self.params, "summary": self.summary,
                        "metadata": self.metadata, "settings": self.settings, "run_id": manifest["run_id"]}
            (folder / "summary.json").write_text(json.dumps(_plain(document), indent=2) + "\n")
            if plot:
                self.plot(folder / "report.png")
                self.plot_queue(folder / "queue.png")
            if html:
                self.html(folder / "report.html")
            self.manifest = _output.write_manifest(folder, manifest)
        return Path(directory)

    @classmethod
    def load(cls, directory: str | os.PathLike[str]) -> Result:
        """Reads what `save` wrote. A folder with a ``manifest.json`` must hold
        exactly the files it lists, all of the same run (else ValueError: not one
        whole result); one saved before manifests existed is read as it is, and one
        saved before orders were kept loads with an empty order table."""
        import pyarrow.parquet as pq

        from mbosim import _output

        folder = Path(directory)
        manifest = _output.read_manifest(folder)
        if manifest is not None and manifest.get("kind") != "backtest":
            raise ValueError(f"{folder}: holds a {manifest.get('kind')} result, not a backtest's")
        for name in _FILES:
            if not (folder / name).is_file():
                raise FileNotFoundError(f"{folder / name}: no such file")
        document = json.loads((folder / "summary.json").read_text())
        names = [name for name in (*_FILES, "orders.parquet") if name.endswith(".parquet")]
        tables = {name: pq.read_table(folder / name) for name in names if (folder / name).is_file()}
        # Each file names the run it came from; a folder of files from several runs is refused.
        runs = {name: (table.schema.metadata or {}).get(_output.RUN_ID_KEY, b"").decode() or None
                for name, table in tables.items()}
        runs["summary.json"] = document.get("run_id")
        expected = manifest["run_id"] if manifest is not None else next(iter(runs.values()))
        if any(run != expected for run in runs.values()):
            raise ValueError(f"{folder}: its files come from different runs; the folder does not hold "
                             "one whole result")
        summary = {k: math.nan if v is None else v for k, v in document["summary"].items()}
        fills, equity = (tables[name].to_pandas() for name in ("fills.parquet", "equity.parquet"))
        orders = tables["orders.parquet"].to_pandas() if "orders.parquet" in tables else None
        return cls(fills, equity, summary, strategy=document["strategy"], params=document["params"],
                   metadata=document["metadata"], settings=document["settings"], manifest=manifest, orders=orders)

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
