"""The tick size of a file: given, the contract's, or the largest step that divides
every price; and prices turned into ticks in place, a block at a time."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt

from mbosim.data.checks import TICK_SIZE_RANGE, tick_size_fault

_SAMPLE = 4096
_BLOCK = 1 << 16  # prices per step of a pass: the step's temporaries stay small
_NO_PRICE = np.iinfo(np.int64).max  # `events.NO_PRICE`: rows without a price are left alone
# A grid that all prices but this few share (and fewer than one in _STRAY_SHARE) is
# the tick; the few are taken for errors rather than allowed to make it finer.
_STRAY_MOST = 50
_STRAY_SHARE = 1000
_STRAYS_NAMED = 5


def to_ticks(prices: npt.NDArray[np.int64], tick_size: float | None, *, unit: float, min_step: int,
             name: str, where: Callable[[int], str], contract_tick: float | None = None,
             checked: npt.NDArray[np.bool_] | None = None) -> int:
    """Divides ``prices`` (the file's integer prices, in ``unit`` of currency) by the
    tick in place, leaving `NO_PRICE` entries alone; returns the tick in those units.

    With ``tick_size`` every price must be a multiple of it. Without, the tick is
    ``contract_tick`` (the instrument's, from its symbol) when every price fits it,
    and otherwise the largest step that divides every price, which must be at least
    ``min_step``; a file without a price other than 0 has no tick to find. A tick
    that a handful of prices pull below a grid all the others share is refused,
    naming them (only prices where ``checked`` is set count). Either way the tick
    must be within `TICK_SIZE_RANGE`. ``where(i)`` names the place of ``prices[i]``
    in the file for error messages.
    """
    if tick_size is not None:
        fault = tick_size_fault(tick_size)
        if fault is not None:
            raise ValueError(f"tick_size must be {fault}, not {tick_size!r}")
        step = round(tick_size / unit)
        if step < 1 or abs(step * unit - tick_size) > 1e-9 * tick_size:
            raise ValueError(f"tick_size {tick_size!r} is not a positive whole number of the "
                             f"file's price unit ({unit:g})")
        off = _divide(prices, step)
        if off is not None:
            raise ValueError(f"{name}: {where(off)}: price {prices[off] * unit:.10g} "
                             f"is not a multiple of tick_size {tick_size!r}")
        return step
    step = _found_step(prices, unit=unit, min_step=min_step, name=name, where=where, contract_tick=contract_tick,
                       checked=checked)
    if tick_size_fault(step * unit) is not None:
        raise ValueError(f"{name}: the prices' common step {step * unit:g} is beyond the largest tick size "
                         f"mbosim takes ({TICK_SIZE_RANGE[1]:g}); pass tick_size=")
    return step


def _found_step(prices: npt.NDArray[np.int64], *, unit: float, min_step: int, name: str,
                where: Callable[[int], str], contract_tick: float | None,
                checked: npt.NDArray[np.bool_] | None) -> int:
    """`to_ticks` without a given tick size."""
    grid = round(contract_tick / unit) if contract_tick else 0
    if grid >= 1 and abs(grid * unit - contract_tick) <= 1e-9 * contract_tick and _has_price(prices):
        off = _divide(prices, grid)
        if off is None:
            return grid
        _undo(prices, grid, off)
        _refuse_strays(prices, grid, checked, _priced_count(prices, checked), unit=unit, name=name, where=where)
    step = common_step_in_place(prices)
    if step < min_step:
        found = "no prices" if step == 0 else f"prices share no step above {unit * (min_step - 1):g}"
        raise ValueError(f"{name}: {found} to find the tick size from; pass tick_size=")
    # In ticks now: is there a grid of several ticks that all but a few prices share?
    coarse = _picks_gcd(prices, checked, None)
    total = _priced_count(prices, checked) if coarse > 1 else 0
    while coarse > 1:
        strays = _refuse_strays(prices, coarse, checked, total, unit=unit * step, name=name, where=where)
        if not len(strays):
            break
        coarse = int(np.gcd(coarse, _picks_gcd(prices, checked, strays)))
    return step


def _has_price(prices: npt.NDArray[np.int64]) -> bool:
    """Whether a price other than 0 (and `NO_PRICE`) is there; looked for in the
    first prices before all of them."""
    for part in (prices[:_SAMPLE], prices):
        if ((part != 0) & (part != _NO_PRICE)).any():
            return True
    return False


def common_step_in_place(prices: npt.NDArray[np.int64]) -> int:
    """Divides ``prices`` in place by the largest step that divides them all (`NO_PRICE`
    entries aside) and returns it; 0 when there are no prices or all are 0."""
    priced = prices[:_SAMPLE][prices[:_SAMPLE] != _NO_PRICE]
    step = int(np.gcd.reduce(np.abs(priced))) if len(priced) else 0
    for start in range(0, len(prices), _BLOCK):
        if step:
            break
        block = prices[start:start + _BLOCK]
        nonzero = np.flatnonzero((block != 0) & (block != _NO_PRICE))
        step = abs(int(block[nonzero[0]])) if len(nonzero) else 0
    if step == 0:
        return 0
    # The sample's gcd is almost always the step: one pass divides and checks.
    off = _divide(prices, step)
    if off is None:
        return step
    _undo(prices, step, off)
    # Refine with the prices it does not divide; a finer step still divides the
    # blocks already checked, so one more pass finds it, and one divides.
    for start in range(off - off % _BLOCK, len(prices), _BLOCK):
        block = prices[start:start + _BLOCK]
        while True:
            stray = _off_grid(block, step)
            if not len(stray):
                break
            step = int(np.gcd.reduce(np.abs(block[stray[:_SAMPLE]]), initial=step))
    _divide(prices, step)
    return step


def _off_grid(block: npt.NDArray[np.int64], step: int) -> npt.NDArray[np.intp]:
    off = (block // step) * step != block
    return np.flatnonzero(off & (block != _NO_PRICE))


def _divide(prices: npt.NDArray[np.int64], step: int) -> int | None:
    """Divides every price by ``step`` in place, a block at a time, and returns None;
    at the first price it does not divide, stops and returns its index (the blocks
    before it are divided, the rest not)."""
    quotient = np.empty(min(_BLOCK, len(prices)), np.int64)
    for start in range(0, len(prices), _BLOCK):
        block = prices[start:start + _BLOCK]
        q = quotient[:len(block)]
        np.floor_divide(block, step, out=q)
        off = q * step != block
        priced = None
        if off.any():
            priced = block != _NO_PRICE
            off &= priced
            if off.any():
                return start + int(np.argmax(off))
        if priced is None:
            block[...] = q
        else:
            np.copyto(block, q, where=priced)
    return None


def _undo(prices: npt.NDArray[np.int64], step: int, stop: int) -> None:
    """Takes back what `_divide` did before it stopped at index ``stop``."""
    done = prices[:stop - stop % _BLOCK]
    for start in range(0, len(done), _BLOCK):
        block = done[start:start + _BLOCK]
        np.multiply(block, step, out=block, where=block != _NO_PRICE)


def _priced_count(prices: npt.NDArray[np.int64], checked: npt.NDArray[np.bool_] | None) -> int:
    count = 0
    for start in range(0, len(prices), _BLOCK):
        priced = prices[start:start + _BLOCK] != _NO_PRICE
        if checked is not None:
            priced &= checked[start:start + _BLOCK]
        count += int(np.count_nonzero(priced))
    return count


def _refuse_strays(prices: npt.NDArray[np.int64], grid: int, checked: npt.NDArray[np.bool_] | None,
                   total: int, *, unit: float, name: str, where: Callable[[int], str]) -> npt.NDArray[np.intp]:
    """The indices of the (checked) prices off ``grid`` (the first few thousand);
    raises naming them when they are few enough, of ``total`` prices, to be strays
    from a grid the others share."""
    strays = []
    found = 0
    for start in range(0, len(prices), _BLOCK):
        off = _off_grid(prices[start:start + _BLOCK], grid)
        if checked is not None and len(off):
            off = off[checked[start:start + _BLOCK][off]]
        if len(off):
            found += len(off)
            if sum(map(len, strays)) < _SAMPLE:
                strays.append(start + off)
    stray = np.concatenate(strays) if strays else np.zeros(0, np.intp)
    if 0 < found <= _STRAY_MOST and found * _STRAY_SHARE < total:
        named = ", ".join(f"{where(int(i))} ({prices[i] * unit:.10g})" for i in stray[:_STRAYS_NAMED])
        more = f" and {found - _STRAYS_NAMED} more" if found > _STRAYS_NAMED else ""
        they = "it is" if found == 1 else "they are"
        raise ValueError(f"{name}: {found} of {total:,} prices are off the {grid * unit:.10g} grid that "
                         f"all the others share: {named}{more}; pass tick_size= if {they} real")
    return stray


def _picks_gcd(prices: npt.NDArray[np.int64], checked: npt.NDArray[np.bool_] | None,
               among: npt.NDArray[np.intp] | None) -> int:
    """The gcd of 64 (checked) prices picked at random (seeded: the same every
    time) from ``prices[among]`` (all prices for None), leaving out the one pick that
    lowers it most: one stray among the picks does not hide the grid, and two are
    unlikely where strays are under one in a thousand."""
    count = len(prices) if among is None else len(among)
    picks = np.sort(np.random.default_rng(count).choice(count, min(64, count), replace=False))
    if among is not None:
        picks = among[picks]
    values = np.abs(prices[picks])
    keep = values != _NO_PRICE
    if checked is not None:
        keep &= checked[picks]
    values = values[keep]
    if len(values) < 2:
        return int(values[0]) if len(values) else 0
    before = np.gcd.accumulate(values)
    after = np.gcd.accumulate(values[::-1])[::-1]
    left_out = np.gcd(np.concatenate(([0], before[:-1])), np.concatenate((after[1:], [0])))
    return int(left_out.max())
