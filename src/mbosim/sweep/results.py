"""A sweep's table: one row per run (input, parameters, summary figures, run time,
worker, error), the settings ranked by a figure, and the heat map of a grid of
two parameters."""

from __future__ import annotations

import math
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

from mbosim.analysis import SUMMARY_FIELDS
from mbosim.report import write_png

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.figure import Figure

__all__ = ["GRID_DTYPES", "INT_FIGURES", "RUN_COLUMNS", "check_figure", "map_parameters", "parameters",
           "rank_settings", "results_table", "row_outcome", "sweep_figure", "sweep_heatmap"]

# Summary figures that are counts, positions or times (integers; the rest are
# floats). Their columns are nullable Int64, so a failed run's row holds <NA>
# without turning ns timestamps into inexact floats.
INT_FIGURES = frozenset({
    "volume", "fills", "maker_fills", "taker_fills", "min_position", "max_position", "final_position",
    "orders", "cancels", "modifies", "callbacks", "rows", "start_ns", "end_ns", "orders_rested", "orders_rejected",
})


# Columns of a sweep's table besides the parameters and the summary figures.
RUN_COLUMNS = ("run_seconds", "worker", "error")


GRID_DTYPES = {int: "int64", float: "float64", bool: "bool", str: "string"}


def results_table(runs: list[tuple[str, dict[str, Any]]], keys: list[str], kinds: dict[str, Any],
                  outcomes: list[dict[str, Any]]) -> pd.DataFrame:
    import numpy as np
    import pandas as pd


    table: dict[str, Any] = {"input": pd.array([path for path, _ in runs], dtype="string")}
    for key in keys:
        column = [params[key] for _, params in runs]
        dtype = GRID_DTYPES.get(kinds[key], "object")
        table[key] = pd.array(column, dtype="string") if dtype == "string" else np.array(column, dtype=dtype)
    for name in SUMMARY_FIELDS:
        figures = [None if o["summary"] is None else o["summary"][name] for o in outcomes]
        if name in INT_FIGURES:
            table[name] = pd.array(figures, dtype="Int64")
        else:
            table[name] = np.array([math.nan if v is None else v for v in figures], dtype=np.float64)
    table["run_seconds"] = np.array([o["seconds"] for o in outcomes], dtype=np.float64)
    table["worker"] = pd.array([o["worker"] for o in outcomes], dtype="string")
    table["error"] = pd.array([o["error"] for o in outcomes], dtype="string")
    return pd.DataFrame(table)


def row_outcome(row: dict[str, Any]) -> dict[str, Any]:
    """The outcome a row of `results_table` was made from (a row as plain values, None
    for NA and for NaN)."""

    summary = None
    if row["error"] is None:
        summary = {name: int(row[name]) if name in INT_FIGURES
                   else math.nan if row[name] is None else float(row[name]) for name in SUMMARY_FIELDS}
    seconds = row["run_seconds"]
    return {"summary": summary, "error": row["error"], "seconds": math.nan if seconds is None else float(seconds),
            "worker": row["worker"]}


def parameters(results: pd.DataFrame) -> list[str]:

    fixed = {"input", *SUMMARY_FIELDS, *RUN_COLUMNS}
    return [column for column in results.columns if column not in fixed]


def map_parameters(results: pd.DataFrame) -> list[str]:
    """The parameters a heat map shows: all of them, or with more than two, those
    that take more than one value (parameters held fixed are left out)."""
    keys = parameters(results)
    if len(keys) > 2:
        keys = [key for key in keys if results[key].nunique(dropna=False) > 1]
    return keys


def check_figure(results: pd.DataFrame, by: str) -> None:

    if by not in SUMMARY_FIELDS:
        raise ValueError(f"unknown figure {by!r}; one of: {', '.join(SUMMARY_FIELDS)}")
    missing = [c for c in ("input", by, "error") if c not in results.columns]
    if missing:
        raise ValueError(f"not a sweep's table: no column {missing[0]!r}")


def rank_settings(results: pd.DataFrame, by: str = "pnl", *, ascending: bool = False) -> pd.DataFrame:
    """One row per combination of a sweep's parameters, best first by the mean of
    the figure `by` (a key of `SUMMARY_FIELDS`) over the runs that succeeded:
    highest first, or lowest with ``ascending=True`` (for ``max_drawdown``,
    ``fees``). Columns: the parameters, ``{by}_mean``, ``{by}_min``, ``{by}_max``,
    ``runs`` (that succeeded) and ``failed``; combinations without a successful
    run come last."""
    import numpy as np
    import pandas as pd

    check_figure(results, by)
    keys = parameters(results)
    ok = results["error"].isna().to_numpy()
    figure = pd.to_numeric(results[by], errors="coerce").astype("float64").where(ok)
    frame = results[keys].copy()
    frame["_figure"], frame["_ok"] = figure, ok
    if keys:
        grouped = frame.groupby(keys, sort=False, dropna=False)
        stats = grouped.agg(mean=("_figure", "mean"), low=("_figure", "min"), high=("_figure", "max"),
                            runs=("_ok", "sum"), total=("_ok", "size")).reset_index()
    else:
        stats = pd.DataFrame({"mean": [figure.mean()], "low": [figure.min()], "high": [figure.max()],
                              "runs": [int(ok.sum())], "total": [len(ok)]})
    ranked = stats[keys].copy()
    ranked[f"{by}_mean"] = stats["mean"].astype(np.float64)
    ranked[f"{by}_min"] = stats["low"].astype(np.float64)
    ranked[f"{by}_max"] = stats["high"].astype(np.float64)
    ranked["runs"] = stats["runs"].astype(np.int64)
    ranked["failed"] = (stats["total"] - stats["runs"]).astype(np.int64)
    ranked = ranked.sort_values(f"{by}_mean", ascending=ascending, na_position="last", kind="stable")
    return ranked.reset_index(drop=True)


def sweep_figure(results: pd.DataFrame, by: str = "pnl", *, ascending: bool = False) -> Figure:
    """A heat map of a sweep over exactly two parameters (besides any held fixed):
    the mean of `by` over the inputs for each pair of values, the best cell
    outlined (highest, or lowest with ``ascending=True``)."""
    from mbosim.report.sweep_png import heatmap  # matplotlib, loaded when a heat map is drawn

    check_figure(results, by)
    keys = map_parameters(results)
    if len(keys) != 2:
        raise ValueError(f"a heat map needs a grid of exactly two parameters, not {len(keys)}"
                         f"{': ' + ', '.join(keys) if keys else ''}")
    # The other parameters have one value each: the title names them.
    held = {key: results[key].iloc[0] for key in parameters(results) if key not in keys and len(results)}
    return heatmap(rank_settings(results, by, ascending=ascending), keys, by,
                   inputs=int(results["input"].nunique()), held=held)


def sweep_heatmap(results: pd.DataFrame, path: str | os.PathLike[str], by: str = "pnl", *,
                  ascending: bool = False) -> Path:
    """Writes `sweep_figure` as a PNG to `path`; returns it."""
    return write_png(sweep_figure(results, by, ascending=ascending), Path(path))
