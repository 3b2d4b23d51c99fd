"""The heat map of a two-parameter sweep, drawn with matplotlib's object interface
(no pyplot state)."""

from __future__ import annotations

import math
import re
from typing import TYPE_CHECKING, Any

import numpy as np
from matplotlib import colormaps, rc_context
from matplotlib.colors import Normalize, TwoSlopeNorm
from matplotlib.figure import Figure
from matplotlib.patches import Rectangle

from mbosim.analysis import SUMMARY_FIELDS
from mbosim.report.style import PLAIN_TEXT

if TYPE_CHECKING:
    import pandas as pd

_UNITS = ("currency", "quote units", "units", "ns")
_BAD = "#d9d9d9"  # cells without a successful run


def unit(by: str) -> str | None:
    """The unit of a summary figure, from its description in `SUMMARY_FIELDS`."""
    found = re.search(r"\(([^()]*)\)\s*$", SUMMARY_FIELDS[by])
    if found is None:
        return None
    first = re.split(r"[,;]", found[1])[0].strip()
    return first if first in _UNITS else None


def _label(value: Any) -> str:
    if isinstance(value, (float, np.floating)):
        return f"{value:g}"
    return str(value)


def _cell(value: float) -> str:
    if abs(value) >= 1000:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def heatmap(ranked: pd.DataFrame, keys: list[str], by: str, *, inputs: int,
            held: dict[str, Any] | None = None) -> Figure:
    """`ranked` is `rank_settings`'s table, best first; `keys` its two parameters
    (rows, columns); `held` the parameters held fixed, named in the title. Every
    text, parameter values among them, is drawn as it is."""
    with rc_context(PLAIN_TEXT):
        return _heatmap(ranked, keys, by, inputs=inputs, held=held)


def _heatmap(ranked: pd.DataFrame, keys: list[str], by: str, *, inputs: int, held: dict[str, Any] | None) -> Figure:
    rows_key, cols_key = keys
    rows = sorted(ranked[rows_key].unique().tolist())
    cols = sorted(ranked[cols_key].unique().tolist())
    means = np.full((len(rows), len(cols)), np.nan)
    where = {}
    for row_value, col_value, mean in zip(ranked[rows_key], ranked[cols_key], ranked[f"{by}_mean"]):
        position = rows.index(row_value), cols.index(col_value)
        means[position] = mean
        where.setdefault("best", position)  # ranked is best first

    figure = Figure(figsize=(max(6.0, 1.0 * len(cols) + 3.5), max(4.0, 0.55 * len(rows) + 2.0)),
                    layout="constrained")
    axes = figure.add_subplot()
    finite = means[np.isfinite(means)]
    low, high = (float(finite.min()), float(finite.max())) if finite.size else (0.0, 1.0)
    if low < 0 < high:  # gains and losses: zero in the middle of a red-green scale
        cmap, norm = colormaps["RdYlGn"], TwoSlopeNorm(vmin=low, vcenter=0.0, vmax=high)
    else:
        cmap, norm = colormaps["viridis"], Normalize(vmin=low, vmax=high if high > low else low + 1)
    image = axes.imshow(np.ma.masked_invalid(means), cmap=cmap.with_extremes(bad=_BAD), norm=norm,
                        origin="lower", aspect="auto", interpolation="nearest")
    axes.set_xticks(range(len(cols)), labels=[_label(v) for v in cols])
    axes.set_yticks(range(len(rows)), labels=[_label(v) for v in rows])
    axes.set_xlabel(cols_key)
    axes.set_ylabel(rows_key)
    figure_unit = unit(by)
    colorbar = figure.colorbar(image, ax=axes)
    colorbar.set_label(f"mean {by}" + (f" ({figure_unit})" if figure_unit else ""))
    if len(rows) * len(cols) <= 400:
        for (r, c), value in np.ndenumerate(means):
            if math.isnan(value):
                axes.text(c, r, "failed", ha="center", va="center", fontsize=8, color="#555555")
            else:
                shade = cmap(norm(value))
                dark = 0.299 * shade[0] + 0.587 * shade[1] + 0.114 * shade[2] < 0.5
                axes.text(c, r, _cell(value), ha="center", va="center", fontsize=8,
                          color="white" if dark else "black")
    best = where.get("best")
    if best is not None and np.isfinite(means[best]):
        r, c = best
        axes.add_patch(Rectangle((c - 0.5, r - 0.5), 1, 1, fill=False, edgecolor="black", linewidth=2.5))
    plural = "s" if inputs != 1 else ""
    title = f"mean {by} per setting over {inputs} input{plural} (failed runs left out; best outlined)"
    if held:
        title += "\n" + ", ".join(f"{key}={_label(value)}" for key, value in held.items())
    axes.set_title(title, fontsize=10)
    return figure
