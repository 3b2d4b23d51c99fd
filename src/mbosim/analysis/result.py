"""A backtest's result: fills, orders, equity curve, summary and markouts as
tables, saved to Parquet and JSON and read back.

A `Result` holds data. Its pictures belong to the report layer above, which
imports this one; like pandas' plotting backend, that layer is found by name when
a picture is asked for (`Result.plot`, `Result.html`), so this layer never
imports plotting."""

from __future__ import annotations

import importlib
import json
import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np

from mbosim.analysis import folders
from mbosim.analysis.folders import PictureWarning
from mbosim.analysis.queue_figures import pnl_split, queue_figures, resting_orders, value_per_order
from mbosim.analysis.summary import summarize
from mbosim.analysis.tables import Run, RunRecords, equity_table, fill_table, order_table
from mbosim.data.timefmt import readable_times
from mbosim.types import MARKOUT_HORIZONS_NS, EventReason, OrderState

if TYPE_CHECKING:
    from collections.abc import Callable, Sequence

    import pandas as pd
    from matplotlib.figure import Figure

    from mbosim.analysis.queue import QueueStats

__all__ = ["PictureWarning", "Result", "make_result"]

# The layer that draws results, found by name (see the module's docstring).
_REPORT = "mbosim.report"
_FILES = ("fills.parquet", "equity.parquet", "summary.json")  # what a saved result must hold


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
      <NA> for taking fills), ``mid`` (the recorded mid just before the event
      that filled it, where the book was last whole, for every kind of fill; for
      our taking orders, the book they met; the last two-sided one with a side
      empty), ``fee`` (currency, negative for a rebate), ``row``
      (the recorded row that filled a resting order; -1 when ours took
      liquidity), ``position`` after it, ``told_ns`` (when the strategy heard of
      it), and ``markout_100ms`` ... ``markout_60s``: (mid at the horizon - price) x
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
      `mbosim.analysis.queue.ORDER_TYPES`): when it was sent, took effect and ended,
      why it ended, the size queued ahead of it when it started resting, its
      fills. `queue_stats` reads it.
    - ``span``: what the data covered (saved in ``summary.json`` with the
      metadata): its ``rows``, its first and last receive times (``first_ns``,
      ``last_ns``; readable in UTC and the venue's ``time_zone``: ``first_utc``,
      ``last_utc``, ``first_local``, ``last_local``), ``duration_s``, the
      continuous trading time ``trading_s`` (from the first recorded execution
      on), and the replay's ``start_ns``/``end_ns`` of the summary readable
      (``start_utc``, ``end_utc``, ``start_local``, ``end_local``). Empty for a
      result saved before it was kept.
    - ``strategy``, ``params``, ``metadata`` (of the events), ``settings``
      (latency, fees, multiplier, clock, seed) and ``run_info`` (wall time, time
      in callbacks, stops; not saved).
    - ``code``: what identifies the strategy's code (its class and a SHA-256 of its
      source, `mbosim.simulation.strategy_code`), or None where not known.
    - ``manifest``: what ``manifest.json`` says of the saved result (run id, time,
      mbosim version, inputs, files; see `save`), or None for a result not saved
      or loaded from a folder written before manifests.
    """

    def __init__(self, fills: pd.DataFrame | Callable[[], pd.DataFrame],
                 equity: pd.DataFrame | Callable[[], pd.DataFrame], summary: dict[str, float | int], *,
                 strategy: str, params: dict[str, Any], metadata: dict[str, Any], settings: dict[str, Any],
                 run_info: dict[str, Any] | None = None,
                 orders: pd.DataFrame | Callable[[], pd.DataFrame] | None = None,
                 manifest: dict[str, Any] | None = None, code: dict[str, Any] | None = None) -> None:
        # A table may come as a function that builds it: it is built on first use.
        self._tables: dict[str, Any] = {"fills": fills, "equity": equity, "orders": orders}
        self.summary = summary
        self.strategy = strategy
        self.params = params
        self.metadata = metadata
        self.settings = settings
        self.run_info = run_info if run_info is not None else {}
        self.manifest = manifest
        self.code = code

    @property
    def span(self) -> dict[str, Any]:
        """What the data covered (see the class)."""
        return dict(self.metadata.get("span") or {})

    def _table(self, name: str) -> pd.DataFrame:
        table = self._tables[name]
        if table is None:
            from mbosim.analysis.queue import empty_orders  # pandas, loaded when a table is asked for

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
        back); ``spread_at_activation`` (the recorded spread then, in ticks, 255
        for that or wider; <NA> with a side empty or the book locked or
        crossed); ``ahead_at_cancel``; ``filled`` (units), ``fills``,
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
             html: bool = False, inputs: Sequence[str | os.PathLike[str]] = (),
             checked: folders.Target | None = None) -> Path:
        """Writes the result into `directory` (made if missing) as one whole; returns
        `directory`.

        Files: ``fills.parquet``, ``orders.parquet``, ``equity.parquet``,
        ``summary.json`` (the summary, strategy, parameters, metadata and
        settings), then the pictures asked for: ``report.png`` and ``queue.png``
        with ``plot=True``, ``report.html`` with ``html=True``; last
        ``manifest.json``: a new run id (also stored in the other files), the
        time, the mbosim version, the strategy, parameters and settings, the
        `inputs` (the recorded files the result came from) with their size,
        modification time and SHA-256, the strategy's code (`code`), and every file with its size and
        SHA-256. Sets `manifest` to what it wrote.

        A picture that cannot be drawn (a value no axis can show, a font
        missing) is left out with a `PictureWarning` (``report.png was not
        drawn: REASON``) and named under ``not_drawn`` in the manifest; the
        tables, the summary and the other pictures are written all the same.

        The files are written into a new folder beside `directory` that takes its
        place only when complete, so a process killed while saving leaves the
        previous result or this one, never a mix, and a write error (a full disk)
        leaves the previous one untouched. A result already in `directory` is
        replaced (``overwrite=False`` refuses it with FileExistsError); a folder
        holding files that are not part of a result is refused (FileExistsError),
        as is a path where a file is in the way (NotADirectoryError).

        What `directory` held is noted when it is checked (here, or earlier by
        the caller, who passes `folders.check_target`'s answer as `checked`, as
        the command line does before the run): the result replaces only that. If
        another writer put a result there meanwhile, this one is kept beside it
        as ``NAME.unplaced-XXXXXXXX`` and `folders.TargetTaken` (a
        FileExistsError) says where.
        """
        import pyarrow as pa
        import pyarrow.parquet as pq

        target = checked or folders.check_target(directory, folders.BACKTEST_FILES, label=os.fspath(directory))
        if not overwrite:
            folders.refuse_existing(target.label, target.entries, "pass overwrite=True to replace it")
        manifest = folders.new_manifest("backtest", strategy=self.strategy,
                                        **({"strategy_code": self.code} if self.code is not None else {}),
                                        params=_plain(self.params), settings=_plain(self.settings),
                                        inputs=folders.describe_inputs(inputs))
        tag = {folders.RUN_ID_KEY: manifest["run_id"].encode()}
        with folders.replacing(target, replace=overwrite) as folder:
            for name, frame in (("fills.parquet", self.fills), ("orders.parquet", self.orders),
                                ("equity.parquet", self.equity)):
                table = pa.Table.from_pandas(frame, preserve_index=False)
                pq.write_table(table.replace_schema_metadata({**(table.schema.metadata or {}), **tag}),
                               folder / name)
            document = {"strategy": self.strategy, "params": self.params, "summary": self.summary,
                        "metadata": self.metadata, "settings": self.settings, "run_id": manifest["run_id"]}
            (folder / "summary.json").write_text(json.dumps(_plain(document), indent=2) + "\n")
            pictures = [*((("report.png", self.plot), ("queue.png", self.plot_queue)) if plot else ()),
                        *((("report.html", self.html),) if html else ())]
            failed = {name: reason for name, draw in pictures
                      if (reason := folders.draw_picture(draw, folder / name)) is not None}
            if failed:
                manifest["not_drawn"] = failed
            self.manifest = folders.write_manifest(folder, manifest)
        return Path(directory)

    @classmethod
    def load(cls, directory: str | os.PathLike[str]) -> Result:
        """Reads what `save` wrote. A folder with a ``manifest.json`` must hold
        exactly the files it lists, all of the same run (else ValueError: not one
        whole result); one saved before manifests existed is read as it is, and one
        saved before orders were kept loads with an empty order table."""
        import pyarrow.parquet as pq

        folder = Path(directory)
        manifest = folders.read_manifest(folder)
        if manifest is not None and manifest.get("kind") != "backtest":
            raise ValueError(f"{folder}: holds a {manifest.get('kind')} result, not a backtest's")
        for name in _FILES:
            if not (folder / name).is_file():
                raise FileNotFoundError(f"{folder / name}: no such file")
        document = json.loads((folder / "summary.json").read_text())
        names = [name for name in (*_FILES, "orders.parquet") if name.endswith(".parquet")]
        tables = {name: pq.read_table(folder / name) for name in names if (folder / name).is_file()}
        # Each file names the run it came from; a folder of files from several runs is refused.
        runs = {name: (table.schema.metadata or {}).get(folders.RUN_ID_KEY, b"").decode() or None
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
                   metadata=document["metadata"], settings=document["settings"], manifest=manifest, orders=orders,
                   code=manifest.get("strategy_code") if manifest is not None else None)

    # ---- the picture ------------------------------------------------------------------

    def figure(self) -> Figure:
        """The report as a matplotlib Figure: price with our quotes and fills,
        position, PnL, and the markout curve."""
        return _report().report_figure(self)

    def plot(self, path: str | os.PathLike[str]) -> Path:
        """Writes the report picture (PNG, 1500 x 1000 pixels) to `path`; returns it."""
        return _report().write_png(self.figure(), Path(path))

    # ---- queue analytics ------------------------------------------------------------

    def queue_stats(self) -> QueueStats:
        """Fill probability by place in the queue, times to fill and to cancel,
        markouts by queue tercile and fill kind, volume by fill kind and the PnL
        split (`mbosim.analysis.queue_stats`)."""
        from mbosim.analysis.queue import queue_stats  # pandas, loaded when asked for

        return queue_stats(self)

    def queue_figure(self) -> Figure:
        """The queue analytics as a matplotlib Figure: fill probability against the
        size queued ahead, times to fill and cancel, markouts by queue tercile and by
        fill kind, and the PnL split."""
        return _report().queue_figure(self)

    def plot_queue(self, path: str | os.PathLike[str]) -> Path:
        """Writes the queue picture (PNG, 1500 x 1000 pixels) to `path`; returns it."""
        return _report().write_png(self.queue_figure(), Path(path))

    def html(self, path: str | os.PathLike[str]) -> Path:
        """Writes an interactive report (one self-contained HTML file that opens
        offline, with zoom and pan): the panels of `plot` and `plot_queue` and the
        summary. Returns the path."""
        return _report().write_html(self, Path(path))


def make_result(records: RunRecords, *, metadata: dict[str, Any], strategy: str, params: dict[str, Any],
                settings: dict[str, Any], counts: dict[str, int], rows: int,
                code: dict[str, Any] | None = None) -> Result:
    """The result of a finished backtest (called by `mbosim.backtest`) from what its
    loop booked: the summary now, the tables when first asked for. ``metadata``:
    the events'; ``settings`` hold the ``multiplier``; ``counts`` the orders,
    cancels, modifies and callbacks; ``rows`` the rows replayed."""
    run = Run(records, metadata, settings["multiplier"])
    trading, crossed = records.trading_ns, records.crossed_ns
    fills = run.fills
    summary = summarize(
        size=run.size, maker=fills["maker"].astype(bool), price=fills["price_ticks"] * run.tick, fee=run.fees,
        position=run.position, markouts=run.markouts, sample_ns=run.samples["ts_ns"], pnl=run.pnl,
        counts=counts, rows=rows, crossed_share=crossed / trading if trading > 0 else math.nan)
    summary.update(_queue_summary(run))
    if "span" in metadata:
        # What the data covered, with the replay's own start and end readable.
        span = dict(metadata["span"])
        utc, local = readable_times(np.array([summary["start_ns"], summary["end_ns"]]), metadata)
        span.update(trading_s=trading / 1e9, start_utc=utc[0], end_utc=utc[1], start_local=local[0],
                    end_local=local[1])
        metadata = {**metadata, "span": span}
    return Result(lambda: fill_table(run), lambda: equity_table(run), summary, strategy=strategy, params=params,
                  metadata=metadata, settings=settings, run_info={}, orders=lambda: order_table(run), code=code)


def _queue_summary(run: Run) -> dict[str, float | int]:
    log, fills = run.log, run.fills
    _, resting = resting_orders(
        order_id=log["order_id"], rested=log["rested"].astype(bool), ahead=log["ahead_at_activation"],
        ahead_known=log["ahead_at_activation"] >= 0, rested_ns=log["rested_ns"], rested_known=log["rested_ns"] >= 0,
        cancelled_ns=log["cancelled_ns"], cancelled_known=log["cancelled_ns"] >= 0,
        cancelled_by_us=log["reason"] == EventReason.CANCELLED_BY_US, fill_order_id=fills["order_id"],
        fill_ts_ns=fills["ts_ns"], fill_maker=fills["maker"].astype(bool), ended_ns=log["end_ns"],
        ended_known=log["end_ns"] >= 0, data_end_ns=int(run.samples["ts_ns"][-1]) if len(run.samples) else None)
    values = value_per_order(resting, fill_order_id=fills["order_id"], fill_size=run.size,
                             fill_maker=fills["maker"].astype(bool), fill_fee=run.fees, markouts=run.markouts)
    known = run.marked[~np.isnan(run.marked)]
    spread, inventory = pnl_split(buy=run.buy, size=run.size, price=fills["price_ticks"] * run.tick,
                                  mid=run.fill_mid * run.tick, final_mid=float(known[-1]) * run.tick
                                  if len(known) else math.nan, multiplier=run.multiplier)
    return queue_figures(resting, rejected=int(np.sum(log["state"] == OrderState.REJECTED)),
                         fill_kind=fills["kind"], fill_size=run.size, spread_capture=spread,
                         inventory_pnl=inventory, values=values)


def _report() -> Any:
    """The report layer (`mbosim.report`), found by name: it imports this module."""
    return importlib.import_module(_REPORT)
