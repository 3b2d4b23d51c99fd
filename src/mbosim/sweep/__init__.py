"""Parameter sweeps on Dask: one backtest per (input file, setting of a grid), on a
local cluster or a running one, with every finished run kept so that a stopped
sweep resumes; the results as one table, ranked, and a heat map.

Importing this package is cheap: pandas, Dask and matplotlib load on first use."""

from __future__ import annotations

from mbosim.sweep.driver import sweep
from mbosim.sweep.results import rank_settings, sweep_figure, sweep_heatmap

__all__ = ["rank_settings", "sweep", "sweep_figure", "sweep_heatmap"]
