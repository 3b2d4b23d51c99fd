"""Events -> the six MatchingEngineCpp columns: which rows change the book, how
fills become trades, and how a clear becomes cancels. Vectorised throughout."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt

from mbosim.data.codes import Action, EngineColumns, FillMode, Flag, Side

if TYPE_CHECKING:
    from mbosim.data.events import Events

# Size of the cancels a clear is made of: the engine takes at most what an order
# has, so this removes any order whole (and, for an id it no longer holds, the
# level it names: during a clear every level must go anyway).
_WHOLE_ORDER = np.iinfo(np.int32).max

_A, _C, _M, _T, _F, _R = (np.uint8(a) for a in (Action.ADD, Action.CANCEL, Action.MODIFY,
                                                  Action.TRADE, Action.FILL, Action.CLEAR))


def _sided(side: np.ndarray) -> npt.NDArray[np.bool_]:
    sided: npt.NDArray[np.bool_] = (side == Side.BID) | (side == Side.ASK)
    return sided


def clear_rows(events: Events) -> npt.NDArray[np.bool_]:
    """Rows where the book is cleared: every R, and the first row of each snapshot
    that follows no R (a snapshot is the whole book; some files omit its R)."""
    act = events.action
    is_clear = act == _R
    snap = (events.flags & Flag.SNAPSHOT) != 0
    # A snapshot starts after a row that is not part of one, or after the LAST row
    # that ends the one before.
    starts = snap.copy()
    starts[1:] &= ~snap[:-1] | ((events.flags[:-1] & Flag.LAST) != 0)
    after_clear = np.zeros_like(is_clear)
    after_clear[1:] = is_clear[:-1]
    clears: npt.NDArray[np.bool_] = is_clear | (starts & ~after_clear)
    return clears


def _fill_trades(events: Events, ev: np.ndarray, keep: np.ndarray,
                 size: np.ndarray) -> np.ndarray:
    """Marks the fills of resting orders that become trades and adjusts `keep` and
    `size` for the cancels they account for. Returns the mask of trade rows."""
    act, side, oid = events.action, events.side, events.order_id
    fill = (act == _F) & _sided(side)
    trade = np.zeros(len(act), dtype=bool)
    if not fill.any():
        return trade
    in_fill_event = np.isin(ev, np.unique(ev[fill]))
    cand = np.flatnonzero(in_fill_event & (fill | (act == _T) | (act == _C) | (act == _M)))
    # Groups of one order within one event, rows in their recorded order.
    cand = cand[np.lexsort((cand, oid[cand], ev[cand]))]
    g_ev, g_oid = ev[cand], oid[cand]
    new_group = np.ones(len(cand), dtype=bool)
    new_group[1:] = (g_ev[1:] != g_ev[:-1]) | (g_oid[1:] != g_oid[:-1])
    starts = np.flatnonzero(new_group)
    group = np.cumsum(new_group) - 1

    c_act = act[cand]
    c_fill = fill[cand]
    filled = np.add.reduceat(np.where(c_fill, events.size[cand].astype(np.int64), 0), starts)
    aggressor = np.maximum.reduceat(c_act == _T, starts)
    is_change = (c_act == _C) | (c_act == _M)
    has_change = np.maximum.reduceat(is_change, starts)
    resting = (filled > 0) & ~aggressor & has_change

    trade[cand[c_fill & resting[group]]] = True
    # The first cancel or modify of each resting group carries the fill's book change.
    change = is_change & resting[group]
    change_rows, change_groups = cand[change], group[change]
    first = np.ones(len(change_groups), dtype=bool)
    first[1:] = change_groups[1:] != change_groups[:-1]
    firsts, firsts_group = change_rows[first], change_groups[first]
    cancels = act[firsts] == _C
    rows, left = firsts[cancels], size[firsts[cancels]] - filled[firsts_group[cancels]]
    size[rows] = np.maximum(left, 0)
    keep[rows[left <= 0]] = False
    return trade


def engine_table(events: Events, fills: FillMode) -> tuple[EngineColumns, npt.NDArray[np.intp]]:
    """The engine columns for `fills` and, per row, the Events row it comes from."""
    act, side = events.action, events.side
    sided = _sided(side)
    keep = ((act == _A) | (act == _C) | (act == _M)) & sided
    size, out_act = events.size, act
    if fills is FillMode.TRADE:
        size, out_act = events.size.astype(np.int64), act.copy()  # written below
        last = (events.flags & Flag.LAST) != 0
        ev = np.concatenate(([0], np.cumsum(last[:-1]))) if len(act) else np.zeros(0, np.int64)
        trade = _fill_trades(events, ev, keep, size)
        keep |= trade
        out_act[trade] = _T
    rows = np.flatnonzero(keep)

    clears = np.flatnonzero(clear_rows(events))
    extra = _clear_cancels(events, rows, out_act, clears) if len(clears) else None

    columns: list[np.ndarray] = [
        events.ts_ns[rows], out_act[rows], side[rows], events.price_ticks[rows],
        size[rows].astype(np.int32, copy=False), events.order_id[rows],
    ]
    source = rows
    if extra is not None:
        e_rows, e_side, e_price, e_oid = extra
        n = len(e_rows)
        extra_cols: list[np.ndarray] = [events.ts_ns[e_rows], np.full(n, _C), e_side, e_price,
                      np.full(n, _WHOLE_ORDER, np.int32), e_oid]
        # Cancels of a clear go before the row at which it happens.
        order = np.argsort(np.concatenate((2 * rows + 1, 2 * e_rows)), kind="stable")
        columns = [np.concatenate((c, x))[order] for c, x in zip(columns, extra_cols)]
        source = np.concatenate((rows, e_rows))[order]
    ts, a, s, p, q, o = (np.ascontiguousarray(c) for c in columns)
    return (EngineColumns(ts.view(np.longlong), a, s, p.view(np.longlong), q,
                          o.view(np.longlong)),
            source.astype(np.intp))


def _clear_cancels(events: Events, rows: np.ndarray, out_act: np.ndarray,
                   clears: np.ndarray) -> tuple[np.ndarray, ...]:
    """Cancels for every order added or modified between consecutive clears."""
    # Clear k cancels what was placed from clear k-1 (a snapshot row that clears
    # included: it comes after its own clear) up to clear k.
    placed = rows[(out_act[rows] == _A) | (out_act[rows] == _M)]
    seg = np.searchsorted(clears, placed, side="right")
    cand, seg = placed[seg < len(clears)], seg[seg < len(clears)]
    # Last add or modify of each order within its segment: its side and price.
    oid = events.order_id[cand]
    order = np.lexsort((-cand, oid, seg))
    cand, seg, oid = cand[order], seg[order], oid[order]
    first = np.ones(len(cand), dtype=bool)
    first[1:] = (seg[1:] != seg[:-1]) | (oid[1:] != oid[:-1])
    cand, seg = cand[first], seg[first]
    e_rows = clears[seg]  # in order: the rows are sorted by segment
    return e_rows, events.side[cand], events.price_ticks[cand], events.order_id[cand]
