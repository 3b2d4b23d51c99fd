"""The tick size of a file: given, or the largest step that divides every price."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt

_SAMPLE = 4096


def to_ticks(prices: npt.NDArray[np.int64], tick_size: float | None, *, unit: float,
             min_step: int, name: str,
             where: Callable[[int], str]) -> tuple[int, npt.NDArray[np.int64]]:
    """(step, prices in ticks): the tick in the file's integer price units.

    ``prices`` are the file's prices in ``unit`` (its currency per integer step).
    With ``tick_size`` every price must be a multiple of it; without, the step is
    the largest that divides all prices and must be at least ``min_step``.
    ``where(i)`` names the place of ``prices[i]`` in the file for error messages.
    """
    if tick_size is not None:
        step = round(tick_size / unit) if tick_size > 0 else 0
        if step < 1 or abs(step * unit - tick_size) > 1e-9 * tick_size:
            raise ValueError(f"tick_size {tick_size!r} is not a positive whole number of the "
                             f"file's price unit ({unit:g})")
        ticks = prices // step
        off = np.flatnonzero(ticks * step != prices)
        if len(off):
            raise ValueError(f"{name}: {where(int(off[0]))}: price {prices[off[0]] * unit:.10g} "
                             f"is not a multiple of tick_size {tick_size!r}")
        return step, ticks
    step, ticks = common_step(prices)
    if step < min_step:
        found = "no prices" if step == 0 else f"prices share no step above {unit * (min_step - 1):g}"
        raise ValueError(f"{name}: {found} to find the tick size from; pass tick_size=")
    return step, ticks


def common_step(prices: npt.NDArray[np.int64]) -> tuple[int, npt.NDArray[np.int64]]:
    """(the largest step dividing every price, prices // step); step 0 when there
    are no prices or all are 0 (then the prices come back as they are)."""
    # The gcd of a sample, refined by the prices it does not divide: one division
    # pass per refinement instead of a gcd per price.
    step = int(np.gcd.reduce(np.abs(prices[:_SAMPLE]))) if len(prices) else 0
    if step == 0 and len(prices):
        nonzero = np.flatnonzero(prices)
        step = abs(int(prices[nonzero[0]])) if len(nonzero) else 0
    ticks = prices
    while step:
        ticks = prices // step
        off_grid = ticks * step != prices
        if not off_grid.any():
            break
        step = int(np.gcd.reduce(np.abs(prices[off_grid][:_SAMPLE]), initial=step))
    return step, ticks
