"""The example strategies of `mbosim.simulation.strategies`, compiled: the same logic as
`MarketMaker` and `ImbalanceTaker`, written for `mbosim.compiled`, giving the
same fills, orders and summaries."""

from __future__ import annotations

import dataclasses
from typing import ClassVar

import numpy as np

from mbosim.simulation import compiled as cs
from mbosim.simulation.strategies import ImbalanceTaker, MarketMaker

__all__ = ["CompiledImbalanceTaker", "CompiledMarketMaker"]

_NONE = -1  # no quote price / no timer


@cs.callback
def _requote(ctx, state):  # type: ignore[no-untyped-def]
    bid, ask = ctx.best_bid, ctx.best_ask
    bid_price = ask_price = _NONE
    if bid != cs.EMPTY and ask != cs.EMPTY and bid < ask:
        step = ctx.price_step
        position = ctx.position
        shift = round(state.skew_steps * position / state.size) * step
        limit = state.max_lots * state.size
        if position + state.size <= limit:
            bid_price = min(bid - shift, ask - step)
        if position - state.size >= -limit:
            ask_price = max(ask - shift, bid + step)
    # A quote at a wrong price is cancelled and sent anew; the cancels of both
    # sides go before the new quotes.
    if state.bid_id != 0:
        working = cs.order_state(ctx, state.bid_id) <= cs.RESTING
        if not (working and state.bid_price == bid_price):
            if working:
                cs.cancel(ctx, state.bid_id)
            state.bid_id = 0
    if state.ask_id != 0:
        working = cs.order_state(ctx, state.ask_id) <= cs.RESTING
        if not (working and state.ask_price == ask_price):
            if working:
                cs.cancel(ctx, state.ask_id)
            state.ask_id = 0
    if state.bid_id == 0 and bid_price >= 1:
        state.bid_id = cs.place(ctx, cs.BID, bid_price, state.size, cs.POST_ONLY)
        state.bid_price = bid_price
    if state.ask_id == 0 and ask_price >= 1:
        state.ask_id = cs.place(ctx, cs.ASK, ask_price, state.size, cs.POST_ONLY)
        state.ask_price = ask_price
    return 0


@dataclasses.dataclass
class CompiledMarketMaker(MarketMaker, cs.CompiledStrategy):  # type: ignore[misc]
    """The market maker, compiled to run inside the replay.

    The logic of `MarketMaker`: one bid and one ask at the touch, skewed against
    its inventory, post-only; it requotes when the touch moves or a fill changes
    its position."""

    name: ClassVar[str] = "market_maker_compiled"
    state_fields: ClassVar[dict[str, type]] = {"bid_id": np.int64, "bid_price": np.int64,
                                               "ask_id": np.int64, "ask_price": np.int64}
    on_start = _requote
    on_book = _requote
    on_fill = _requote


@cs.callback
def _imbalance_on_book(ctx, state):  # type: ignore[no-untyped-def]
    if state.exit_at != _NONE or ctx.position != 0:
        return 0
    if state.entry != 0 and cs.order_state(ctx, state.entry) == cs.PENDING:
        return 0
    if state.exit != 0 and cs.order_state(ctx, state.exit) == cs.PENDING:
        return 0
    bids = cs.depth(ctx, cs.BID, state.levels)
    if len(bids) == 0:
        return 0
    best_bid = bids[0].price_ticks
    bid_size = 0
    for level in bids:
        bid_size += level.size
    asks = cs.depth(ctx, cs.ASK, state.levels)  # reuses the buffer the bids were in
    if len(asks) == 0 or best_bid >= asks[0].price_ticks:
        return 0  # a side is empty, or the book is crossed or locked
    ask_size = 0
    for level in asks:
        ask_size += level.size
    imbalance = (bid_size - ask_size) / (bid_size + ask_size)
    if imbalance > state.threshold:
        state.entry = cs.place(ctx, cs.BID, asks[0].price_ticks, state.size, cs.IOC)
    elif imbalance < -state.threshold:
        state.entry = cs.place(ctx, cs.ASK, best_bid, state.size, cs.IOC)
    return 0


@cs.callback
def _imbalance_on_fill(ctx, state):  # type: ignore[no-untyped-def]
    if ctx.fill_order_id == state.entry and state.exit_at == _NONE:
        state.exit_at = ctx.now_ns + state.hold_ns
        cs.set_timer(ctx, state.exit_at)
    elif ctx.fill_order_id == state.exit and ctx.position == 0:
        state.exit_at = _NONE
    return 0


@cs.callback
def _imbalance_on_timer(ctx, state):  # type: ignore[no-untyped-def]
    if state.exit_at == _NONE or ctx.now_ns < state.exit_at:
        return 0  # a timer of an earlier position
    position = ctx.position
    if position == 0:
        state.exit_at = _NONE
        return 0
    if not (state.exit != 0 and cs.order_state(ctx, state.exit) == cs.PENDING):
        state.exit = cs.market(ctx, cs.ASK if position > 0 else cs.BID, abs(position))
    state.exit_at = ctx.now_ns + state.hold_ns
    cs.set_timer(ctx, state.exit_at)
    return 0


@dataclasses.dataclass
class CompiledImbalanceTaker(ImbalanceTaker, cs.CompiledStrategy):  # type: ignore[misc]
    """The imbalance taker, compiled to run inside the replay.

    The logic of `ImbalanceTaker`: it takes liquidity when the book leans to one
    side, holds, then closes with a market order."""

    name: ClassVar[str] = "imbalance_taker_compiled"
    state_fields: ClassVar[dict[str, type]] = {"entry": np.int64, "exit": np.int64, "exit_at": np.int64}
    on_start = None  # the state starts clean: nothing to do
    on_book = _imbalance_on_book
    on_fill = _imbalance_on_fill
    on_timer = _imbalance_on_timer

    def initial_state(self) -> np.ndarray:
        state = super().initial_state()
        state["exit_at"] = _NONE
        return state

