"""The backtest: a strategy's callbacks over a replay of recorded events, with
latency, fees, and accounting in currency.

The replay runs in C++ between the strategy's calls. Python runs only at the
simulator's stops: a fill of ours, a change of the best bid or ask (only for a
strategy that overrides `Strategy.on_book`), a timer the strategy set, the
clock of the equity curve and of the markouts, and the end of the data.

The strategy is called only where the recorded book is whole: after the last
record of an event (`Flag.LAST`) and after every row received at the same
nanosecond. A stop that falls inside an event (a fill, a timer) is carried to
its end before the strategy hears of it.
"""

from __future__ import annotations

import dataclasses
import heapq
import math
import numbers
import time
from collections.abc import Callable, Sequence
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np
import numpy.typing as npt

from mbosim._ticks import common_step
from mbosim.events import NO_PRICE, Action, Events, Flag
# With the simulator's own argument tables, the context's fast paths accept what it accepts.
from mbosim.simulator import (_INT32_MAX, _INT64_MAX, _ORDER_STATES, _SIDES, _TIF_CODE, OrderState, OwnOrder,
                              Simulator, StopReason, TimeInForce)

if TYPE_CHECKING:
    from mbosim.report import Result
    from mbosim.strategies import Strategy

__all__ = ["MARKOUT_HORIZONS_NS", "Context", "Fees", "Fill", "Latency", "backtest"]

# Markouts are measured this long after each fill; the keys name them in tables.
MARKOUT_HORIZONS_NS: dict[str, int] = {
    "100ms": 100_000_000,
    "1s": 1_000_000_000,
    "10s": 10_000_000_000,
    "60s": 60_000_000_000,
}

_EMPTY = -1  # best price of an empty side, as Simulator.book_top reports it
_BUY = ord("B")
_NO_END = 2**63 - 1  # no row limit for the simulator's run
# Kinds of agenda items.
_CAPTURE, _BOOK, _FILL, _TIMER = range(4)
_END, _FILLED = int(StopReason.END), int(StopReason.FILL)  # codes the simulator's core returns


def _ns(owner: str, name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{owner}.{name} must be an integer number of ns, not {value!r}")
    if value < 0:
        raise ValueError(f"latency must not be negative: {name}={value}")
    return int(value)


@dataclasses.dataclass(frozen=True)
class Latency:
    """Delays between the strategy and the venue, in nanoseconds.

    ``entry_ns``: from sending an action (place, market, cancel, modify) to its effect.
    ``feed_ns``: from a change (of the book, or a fill of ours) to the strategy
    hearing of it; the strategy then sees the book as it was at the change.
    ``entry_samples_ns``: measured entry latencies. When given, each action's entry
    latency is drawn from them (uniformly, with the backtest's ``seed``) instead of
    being ``entry_ns``.
    """

    entry_ns: int = 0
    feed_ns: int = 0
    entry_samples_ns: Sequence[int] | None = None  # kept as a tuple

    def __post_init__(self) -> None:
        object.__setattr__(self, "entry_ns", _ns("Latency", "entry_ns", self.entry_ns))
        object.__setattr__(self, "feed_ns", _ns("Latency", "feed_ns", self.feed_ns))
        if self.entry_samples_ns is None:
            return
        samples = np.asarray(self.entry_samples_ns)
        if samples.ndim != 1 or samples.size == 0 or samples.dtype.kind not in "iu":
            raise ValueError("Latency.entry_samples_ns must be a non-empty sequence of integer ns")
        if samples.min() < 0:
            raise ValueError(f"latency must not be negative: entry_samples_ns holds {samples.min()}")
        if self.entry_ns:
            raise ValueError("Latency: give entry_ns or entry_samples_ns, not both")
        object.__setattr__(self, "entry_samples_ns", tuple(int(v) for v in samples))


@dataclasses.dataclass(frozen=True)
class Fees:
    """Fees charged per fill, in currency; a negative value is a rebate.

    ``*_per_unit``: currency per unit (share, contract) filled. ``*_bps``: basis
    points of the fill's value (price x size x multiplier). Maker fills are our
    resting orders' passive fills; taker fills are our orders that took liquidity.
    """

    maker_per_unit: float = 0.0
    taker_per_unit: float = 0.0
    maker_bps: float = 0.0
    taker_bps: float = 0.0

    def __post_init__(self) -> None:
        for field in dataclasses.fields(self):
            value = getattr(self, field.name)
            if isinstance(value, bool) or not isinstance(value, numbers.Real) or not math.isfinite(value):
                raise ValueError(f"Fees.{field.name} must be a finite number, not {value!r}")
            object.__setattr__(self, field.name, float(value))


class Fill(NamedTuple):
    """One fill of our order, as `Strategy.on_fill` receives it."""

    order_id: int
    ts_ns: int  # when it happened (the strategy hears of it feed_ns later)
    side: str  # "B" or "A": the side of our order
    price_ticks: int
    size: int
    maker: bool  # True: our resting order was filled; False: our order took liquidity
    fee: float  # currency; negative for a rebate


class _Capture(NamedTuple):
    """The book as the strategy may see it later, with a feed delay."""

    ts_ns: int
    top: tuple[int, int]
    depth: tuple[list[tuple[int, int]], list[tuple[int, int]]]


class Context:
    """What a strategy sees and does during a backtest (its callbacks' ``ctx``).

    Prices are integer ticks of ``tick_size``; money is in currency (one tick of
    one unit is worth ``tick_value = tick_size * multiplier``). With a feed delay
    the book (``book_top``, ``book_depth``, ``mid``) is the book as it was
    ``feed_ns`` before the call, and ``position``, ``cash`` and ``pnl`` count
    only the fills the strategy has been told of; ``own_orders`` and
    ``order_state`` are the simulator's present state. Valid only inside the
    callbacks of the backtest that made it.
    """

    def __init__(self, run: _Run) -> None:
        self._run = run

    # ---- time and instrument -------------------------------------------------

    @property
    def now_ns(self) -> int:
        """The time of this call, in the events' clock (see `Events.ts_ns`)."""
        return self._run.call_ns

    @property
    def tick_size(self) -> float:
        """Price of one tick in quote units."""
        return self._run.events.tick_size

    @property
    def multiplier(self) -> float:
        """Currency per quote unit per unit of position (50 for ES futures, 1 for shares)."""
        return self._run.multiplier

    @property
    def tick_value(self) -> float:
        """Currency one tick is worth per unit: ``tick_size * multiplier``."""
        return self._run.tick_value

    @property
    def price_step(self) -> int:
        """Ticks between the prices recorded orders were placed at: the venue's quoting
        increment as the recording shows it (2 for a LOBSTER stock, whose tick is
        half a cent because hidden executions print at midpoints; 1 for ESH4)."""
        return self._run.price_step

    # ---- the book -------------------------------------------------------------

    def book_top(self) -> tuple[int, int]:
        """(best bid, best ask) in ticks, -1 for an empty side."""
        run = self._run
        if run.view is None:
            return run.core.best_bid(), run.core.best_ask()
        return run.view.top

    def book_depth(self, levels: int) -> tuple[list[tuple[int, int]], list[tuple[int, int]]]:
        """Up to `levels` (price_ticks, size) pairs per side, best first. With a feed
        delay, at most the strategy's ``view_levels`` levels."""
        view = self._run.view
        if view is None:
            return self._run.sim.book_depth(levels)
        if isinstance(levels, bool) or not isinstance(levels, numbers.Integral) or levels < 0:
            raise ValueError(f"levels must be a non-negative integer, not {levels!r}")
        return view.depth[0][:levels], view.depth[1][:levels]

    @property
    def mid(self) -> float:
        """(best bid + best ask) / 2 in ticks; NaN when a side is empty."""
        bid, ask = self.book_top()
        return (bid + ask) / 2 if bid != _EMPTY and ask != _EMPTY else math.nan

    # ---- our orders and money ---------------------------------------------------

    def own_orders(self) -> list[OwnOrder]:
        """Our resting orders in id order, each with the recorded size queued ahead of it."""
        return self._run.sim.own_orders()

    def order_state(self, order_id: int) -> OrderState:
        """State of one of our orders (PENDING while its entry latency runs)."""
        run = self._run
        if type(order_id) is int and run.core.has_order(order_id):
            return _ORDER_STATES[int(run.core.order_state(order_id))]
        return run.sim.order_state(order_id)  # raises the simulator's error

    @property
    def position(self) -> int:
        """Units held: buys minus sells."""
        return self._run.known_position

    @property
    def cash(self) -> float:
        """Currency: sells minus buys at their prices, minus fees."""
        run = self._run
        return run.known_cash_ticks * run.tick_value - run.known_fees

    @property
    def pnl(self) -> float:
        """``cash`` plus the position marked at the mid the strategy sees (the last
        two-sided one when a side is empty)."""
        run = self._run
        mid = self.mid
        if math.isnan(mid):
            mid = run.last_view_mid
        value = run.known_position * mid * run.tick_value if run.known_position else 0.0
        return self.cash + value

    # ---- actions -------------------------------------------------------------------
    # Arguments of the plain types go straight to the simulator's core; anything
    # else goes through the simulator's checked methods, which convert or refuse it
    # with their messages. The latency is drawn only for an action that is sent.

    def place(self, side: str, price_ticks: int, size: int, tif: TimeInForce | str = TimeInForce.GTC) -> int:
        """Sends a limit order (``tif``: GTC, IOC, FOK or POST_ONLY); returns its id.
        It takes effect after the entry latency."""
        run = self._run
        run.check_can_act()
        latency = run.next_latency()
        if type(side) is str and side in _SIDES and type(price_ticks) is int and type(size) is int \
                and 1 <= price_ticks <= _INT64_MAX and 1 <= size <= _INT32_MAX \
                and type(tif) in (str, TimeInForce) and tif in _TIF_CODE:
            order_id = int(run.core.send_limit(_SIDES[side], price_ticks, size, _TIF_CODE[tif], latency))
        else:
            order_id = run.sim.place(side, price_ticks, size, tif, latency_ns=latency)
        run.sent(latency, orders=1)
        return order_id

    def market(self, side: str, size: int) -> int:
        """Sends a market order: it takes what the book has; the rest is cancelled."""
        run = self._run
        run.check_can_act()
        latency = run.next_latency()
        if type(side) is str and side in _SIDES and type(size) is int and 1 <= size <= _INT32_MAX:
            order_id = int(run.core.send_market(_SIDES[side], size, latency))
        else:
            order_id = run.sim.market(side, size, latency_ns=latency)
        run.sent(latency, orders=1)
        return order_id

    def cancel(self, order_id: int) -> None:
        """Sends a cancel; it loses the race when the order fills first."""
        run = self._run
        run.check_can_act()
        latency = run.next_latency()
        if type(order_id) is int and run.core.has_order(order_id):
            run.core.send_cancel(order_id, latency)
        else:
            run.sim.cancel(order_id, latency_ns=latency)
        run.sent(latency, cancels=1)

    def modify(self, order_id: int, price_ticks: int, size: int) -> None:
        """Sends a new price and remaining size. A smaller size at the same price keeps
        the order's place in its queue; anything else sends it to the back (and at a
        crossing price it takes liquidity)."""
        run = self._run
        run.check_can_act()
        latency = run.next_latency()
        if type(order_id) is int and run.core.has_order(order_id) and type(price_ticks) is int \
                and type(size) is int and 1 <= price_ticks <= _INT64_MAX and 1 <= size <= _INT32_MAX:
            run.core.send_modify(order_id, price_ticks, size, latency)
        else:
            run.sim.modify(order_id, price_ticks, size, latency_ns=latency)
        run.sent(latency, modifies=1)

    def set_timer(self, at_ns: int) -> None:
        """Asks for `Strategy.on_timer` at `at_ns` (the events' clock), after now.
        Each timer fires once; a timer after the end of the data never fires."""
        run = self._run
        run.check_can_act()
        if isinstance(at_ns, bool) or not isinstance(at_ns, numbers.Integral):
            raise ValueError(f"timer time must be an integer number of ns, not {at_ns!r}")
        if at_ns <= run.call_ns:
            raise ValueError(f"timer time {at_ns} must be after now ({run.call_ns})")
        run.add_timer(int(at_ns))


class _NoBar:
    """What a run without a progress bar updates: nothing (a disabled tqdm bar
    would still make a process-wide lock)."""

    def update(self, rows: int) -> None:
        pass

    def close(self) -> None:
        pass


def _progress_bar(rows: int, progress: bool | None) -> Any:
    if progress is False:
        return _NoBar()
    from tqdm import tqdm  # type: ignore[import-untyped]

    return tqdm(total=rows, unit="rows", unit_scale=True, leave=False, disable=None if progress is None else False)


def _overrides(strategy: object, name: str) -> bool:
    from mbosim.strategies import Strategy

    return getattr(type(strategy), name) is not getattr(Strategy, name)


def _price_step(events: Events) -> int:
    placed = (events.action == Action.ADD) | (events.action == Action.MODIFY)
    prices = events.price_ticks[placed & (events.price_ticks != NO_PRICE) & (events.price_ticks > 0)]
    step, _ = common_step(prices)
    return step or 1


class _Run:
    """One backtest's state: the simulator, the agenda of stops, the accounting."""

    def __init__(self, events: Events, strategy: Strategy, latency: Latency, fees: Fees, multiplier: float,
                 equity_interval_ns: int, seed: int, progress: bool | None) -> None:
        started = time.perf_counter()
        self.events = events
        self.strategy = strategy
        self.fees = fees
        self.multiplier = multiplier
        self.tick_value = events.tick_size * multiplier
        self.interval = equity_interval_ns
        self.progress = progress
        self.sim = Simulator(events)
        # The loop and the context call the simulator's C++ core directly where they
        # have checked the arguments: 0.1 us a call against 0.3-7 us through the
        # simulator's checked methods, at every stop.
        self.core = self.sim._core
        self.ts = events.ts_ns
        self.rows = len(events)
        # Rows after which the book is whole: an event's last row, and no row of the
        # same nanosecond follows (a stream that marks no event ends: every row).
        last = (events.flags & Flag.LAST) != 0
        if not last.any():
            last[:] = True
        last[:-1] &= self.ts[1:] != self.ts[:-1]
        last[-1] = True
        self.quiet = last.tobytes()  # 1 byte a row; indexing bytes is faster than NumPy's
        self.price_step = _price_step(events)

        self.feed = latency.feed_ns
        self.entry = latency.entry_ns
        self.samples = latency.entry_samples_ns
        self.rng = np.random.default_rng(seed)
        self.draws: list[int] = []
        self.effects: list[int] = []  # effect times of our actions still to come (a heap)

        self.listen_book = _overrides(strategy, "on_book")
        self.listen_fill = _overrides(strategy, "on_fill")
        self.view_levels = int(getattr(strategy, "view_levels", 10))
        self.view: _Capture | None = None  # None: the strategy sees the live book
        self.captures: list[tuple[int, int, _Capture]] = []  # a heap by time
        self.capture_seq = 0
        self.seen_top = (_EMPTY, _EMPTY)
        self.last_view_mid = math.nan

        # Agenda of timers and, with a feed delay, of tellings: (time, order, kind, payload).
        self.agenda: list[tuple[int, int, int, Any]] = []
        self.agenda_seq = 0
        self.call_ns = 0
        self.ended = False

        # Accounting: every fill, and what the strategy has been told of.
        self.fill_parts: list[np.ndarray] = []
        self.fees_paid: list[float] = []
        self.position = 0
        self.cash_ticks = 0
        self.fees_total = 0.0
        self.fill_count = 0
        self.known_position = 0
        self.known_cash_ticks = 0
        self.known_fees = 0.0
        self.counts = {"orders": 0, "cancels": 0, "modifies": 0, "callbacks": 0}

        # Markouts: a heap of (due time, fill, horizon), and per fill the mids found.
        self.horizons = list(MARKOUT_HORIZONS_NS.values())
        self.mark_heap: list[tuple[int, int, int]] = []
        self.marks: list[list[float]] = []

        # Equity curve on the clock.
        self.next_sample = 0
        self.sample_cols: dict[str, list[Any]] = {name: [] for name in (
            "ts_ns", "bid", "ask", "own_bid", "own_ask", "position", "cash_ticks", "fees")}
        self.callback_s = 0.0
        self.setup_s = time.perf_counter() - started

    # ---- actions -------------------------------------------------------------------

    def check_can_act(self) -> None:
        if self.ended:
            raise RuntimeError("the recording has ended; on_end cannot send orders or set timers")

    def next_latency(self) -> int:
        """The entry latency of the next action; `sent` uses it up. An action refused
        for bad arguments leaves the draws as they were."""
        if self.samples is None:
            return self.entry
        if not self.draws:
            self.draws = self.rng.integers(0, len(self.samples), 4096).tolist()[::-1]
        return self.samples[self.draws[-1]]

    def sent(self, latency: int, orders: int = 0, cancels: int = 0, modifies: int = 0) -> None:
        if self.samples is not None:
            self.draws.pop()
        counts = self.counts
        counts["orders"] += orders
        counts["cancels"] += cancels
        counts["modifies"] += modifies
        if latency:  # with none, the simulator applies the action at once
            heapq.heappush(self.effects, self.call_ns + latency)

    def add_timer(self, at_ns: int) -> None:
        if self.feed and at_ns - self.feed > self.call_ns:  # the book the timer's call will see
            self.push(at_ns - self.feed, _CAPTURE, None)
        self.push(at_ns, _TIMER, None)

    def push(self, at_ns: int, kind: int, payload: Any) -> None:
        self.agenda_seq += 1
        heapq.heappush(self.agenda, (at_ns, self.agenda_seq, kind, payload))

    # ---- calling the strategy -----------------------------------------------------------

    def call(self, method: Callable[..., None], *args: Any) -> None:
        start = time.perf_counter()
        method(*args)
        self.callback_s += time.perf_counter() - start
        self.counts["callbacks"] += 1

    def set_view(self, at_ns: int) -> None:
        """With a feed delay: the view is the newest capture not later than at_ns - feed."""
        horizon = at_ns - self.feed
        captures = self.captures
        while captures and captures[0][0] <= horizon:
            self.view = heapq.heappop(captures)[2]
        assert self.view is not None
        bid, ask = self.view.top
        if bid != _EMPTY and ask != _EMPTY:
            self.last_view_mid = (bid + ask) / 2

    def capture(self, tag_ns: int) -> None:
        """Keeps the present book for the calls feed_ns after tag_ns."""
        top = self.core.best_bid(), self.core.best_ask()
        self.capture_seq += 1
        capture = _Capture(tag_ns, top, self.sim.book_depth(self.view_levels))
        heapq.heappush(self.captures, (tag_ns, self.capture_seq, capture))

    # ---- fills -----------------------------------------------------------------------------

    def take_fills(self, now: int) -> None:
        """Books the fills since the last look. Without a feed delay the strategy is told
        at once (and an action it sends without latency may fill at once: those fills
        are taken too); with one, the telling is scheduled and the book kept for it."""
        while self.core.fill_count() != self.fill_count:
            self.take_new_fills(now)
            if self.feed and self.listen_fill:
                self.capture(now)

    def take_new_fills(self, now: int) -> None:
        new = self.sim.new_fills()
        self.fill_parts.append(new)
        fees = self.fees
        tick_value = self.tick_value
        told = []
        for order_id, ts, price, size, side, maker in zip(*(new[k].tolist() for k in (
                "order_id", "ts_ns", "price_ticks", "size", "side", "maker"))):
            if maker:
                fee = fees.maker_per_unit * size + fees.maker_bps * 1e-4 * price * size * tick_value
            else:
                fee = fees.taker_per_unit * size + fees.taker_bps * 1e-4 * price * size * tick_value
            signed = size if side == _BUY else -size
            self.position += signed
            self.cash_ticks -= signed * price
            self.fees_total += fee
            self.fees_paid.append(fee)
            index = self.fill_count
            self.fill_count += 1
            self.marks.append([math.nan] * len(self.horizons))
            for k, horizon in enumerate(self.horizons):
                heapq.heappush(self.mark_heap, (ts + horizon, index, k))
            told.append(Fill(order_id, ts, chr(side), price, size, bool(maker), fee))
        if self.feed:
            for fill in told:
                self.push(now + self.feed, _FILL, fill)
            return
        self.known_position = self.position
        self.known_cash_ticks = self.cash_ticks
        self.known_fees = self.fees_total
        if self.listen_fill:
            for fill in told:
                self.call(self.strategy.on_fill, self.ctx, fill)

    def tell_fill(self, fill: Fill) -> None:
        signed = fill.size if fill.side == "B" else -fill.size
        self.known_position += signed
        self.known_cash_ticks -= signed * fill.price_ticks
        self.known_fees += fill.fee
        if self.listen_fill:
            self.call(self.strategy.on_fill, self.ctx, fill)

    # ---- the clock -------------------------------------------------------------------------------

    def settle(self, row: int) -> bool:
        """Carries a stop inside an event (or inside rows of one nanosecond) to its
        end; True if it did."""
        end = self.quiet.find(1, row - 1)
        self.core.run(int(self.ts[end]), False, False, _NO_END)
        return True

    def record_samples(self, limit: int) -> None:
        """Equity samples at every clock time before `limit`, a time before which
        nothing can change (no row, no action of ours, no call of the strategy)."""
        first = self.next_sample
        interval = self.interval
        count = (limit - 1 - first) // interval + 1
        core = self.core
        bid, ask = core.best_bid(), core.best_ask()
        if bid != _EMPTY and ask != _EMPTY and self.view is None:
            self.last_view_mid = (bid + ask) / 2
        own_bid = own_ask = _EMPTY
        for order in core.own_orders():
            price = order[2]
            if order[1] == _BUY:
                own_bid = max(own_bid, price)
            elif own_ask == _EMPTY or price < own_ask:
                own_ask = price
        cols = self.sample_cols
        cols["ts_ns"].extend(range(first, first + count * interval, interval))
        for name, value in (("bid", bid), ("ask", ask), ("own_bid", own_bid), ("own_ask", own_ask),
                            ("position", self.position), ("cash_ticks", self.cash_ticks),
                            ("fees", self.fees_total)):
            cols[name].extend([value] * count)
        self.next_sample = first + count * interval

    def take_marks(self, now: int) -> None:
        """The mid for every markout due at or before now (NaN while a side is empty)."""
        bid, ask = self.core.best_bid(), self.core.best_ask()
        mid = (bid + ask) / 2 if bid != _EMPTY and ask != _EMPTY else math.nan
        heap = self.mark_heap
        while heap and heap[0][0] <= now:
            _, index, k = heapq.heappop(heap)
            self.marks[index][k] = mid

    # ---- the loop -----------------------------------------------------------------------------------

    def run(self) -> dict[str, Any]:
        core = self.core
        strategy = self.strategy
        self.ctx = ctx = Context(self)
        ts = self.ts
        rows = self.rows
        end_ts = int(ts[-1])
        feed = self.feed
        listen_book = self.listen_book
        agenda = self.agenda
        effects = self.effects
        marks = self.mark_heap
        quiet = self.quiet
        clock = time.perf_counter
        started = clock()

        # The first rows of one time (a starting snapshot, say) come before on_start.
        core.run(int(ts[0]), False, False, _NO_END)
        row = core.cursor()
        if not quiet[row - 1]:
            self.settle(row)
        now = self.call_ns = core.now_ns()
        self.next_sample = now  # the equity curve starts here, then follows the clock
        self.record_samples(now + 1)
        self.next_sample = (now // self.interval + 1) * self.interval
        self.seen_top = core.best_bid(), core.best_ask()
        if feed:
            self.view = _Capture(now - feed, (_EMPTY, _EMPTY), ([], []))
            self.capture(now)
            if listen_book:
                self.push(now + feed, _BOOK, None)
        self.call(strategy.on_start, ctx)
        self.take_fills(now)

        bar = _progress_bar(rows, self.progress)
        shown = 0
        step = max(1, rows // 500)
        stops = 0
        sim_s = 0.0
        try:
            while True:
                until = self.next_sample
                if agenda and agenda[0][0] < until:
                    until = agenda[0][0]
                if marks and marks[0][0] < until:
                    until = marks[0][0]
                if until > end_ts:
                    until = end_ts
                before = clock()
                reason = core.run(until, True, listen_book, _NO_END)
                row = core.cursor()
                settled = row and not quiet[row - 1] and self.settle(row)
                sim_s += clock() - before
                stops += 1
                now = self.call_ns = core.now_ns()
                row = core.cursor()
                # Our actions due by now are applied, except after a fill stop: those due
                # at this very time may still wait behind the one that filled.
                due_by = now - 1 if reason == _FILLED and not settled else now
                while effects and effects[0] <= due_by:
                    heapq.heappop(effects)
                if core.fill_count() != self.fill_count:
                    self.take_fills(now)
                if listen_book:
                    top = core.best_bid(), core.best_ask()
                    if top != self.seen_top:
                        self.seen_top = top
                        if feed:
                            self.capture(now)
                            self.push(now + feed, _BOOK, None)
                        else:
                            if top[0] != _EMPTY and top[1] != _EMPTY:
                                self.last_view_mid = (top[0] + top[1]) / 2
                            self.call(strategy.on_book, ctx)
                            self.take_fills(now)
                if agenda and agenda[0][0] <= now:
                    self.due(now)
                    self.take_fills(now)
                if marks and marks[0][0] <= now:
                    self.take_marks(now)
                if row - shown >= step:
                    bar.update(row - shown)
                    shown = row
                if reason == _END and row >= rows:
                    break
                limit = int(ts[row]) if row < rows else end_ts + 1
                if effects and effects[0] < limit:
                    limit = effects[0]
                if agenda and agenda[0][0] < limit:
                    limit = agenda[0][0]
                if self.next_sample < limit:
                    self.record_samples(limit)
            bar.update(rows - shown)
        finally:
            bar.close()
        self.finish(now)
        return {"setup_s": self.setup_s, "loop_s": clock() - started, "sim_s": sim_s,
                "callback_s": self.callback_s, "stops": stops}

    def due(self, now: int) -> None:
        """Agenda items at or before now, in time order."""
        agenda = self.agenda
        ctx = self.ctx
        strategy = self.strategy
        while agenda and agenda[0][0] <= now:
            at, _, kind, payload = heapq.heappop(agenda)
            if kind == _CAPTURE:
                self.capture(at)
                continue
            if self.feed:
                self.set_view(at)
            if kind == _BOOK:
                self.call(strategy.on_book, ctx)
            elif kind == _FILL:
                self.tell_fill(payload)
            else:
                self.call(strategy.on_timer, ctx)

    def finish(self, now: int) -> None:
        """The end of the data: fills not yet told are told (and an order sent without
        latency on hearing of one may still fill); the last samples, up to now;
        markouts that fall later stay unknown; then on_end."""
        self.call_ns = now
        while self.agenda:
            at, _, kind, payload = heapq.heappop(self.agenda)
            if kind == _FILL:
                if self.feed:
                    self.set_view(at)
                self.tell_fill(payload)
                self.take_fills(now)
        if self.next_sample <= now:
            self.record_samples(now + 1)
        if self.sample_cols["ts_ns"][-1] < now:
            self.next_sample = now
            self.record_samples(now + 1)
        self.mark_heap.clear()
        if self.feed:
            self.set_view(now + self.feed)
        self.ended = True
        self.call(self.strategy.on_end, self.ctx)


def check_settings(latency: Latency, fees: Fees, multiplier: float, equity_interval_ns: int, seed: int) -> None:
    """Raises on settings `backtest` refuses; a sweep checks them once before its runs."""
    if not isinstance(latency, Latency):
        raise TypeError(f"latency must be Latency, not {type(latency).__name__}")
    if not isinstance(fees, Fees):
        raise TypeError(f"fees must be Fees, not {type(fees).__name__}")
    if isinstance(multiplier, bool) or not isinstance(multiplier, numbers.Real) \
            or not math.isfinite(multiplier) or multiplier <= 0:
        raise ValueError(f"multiplier must be a positive number, not {multiplier!r}")
    if isinstance(equity_interval_ns, bool) or not isinstance(equity_interval_ns, numbers.Integral) \
            or equity_interval_ns < 1:
        raise ValueError(f"equity_interval_ns must be a positive integer, not {equity_interval_ns!r}")
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or seed < 0:
        raise ValueError(f"seed must be a non-negative integer, not {seed!r}")


def backtest(events: Events, strategy: Strategy, *, latency: Latency = Latency(), fees: Fees = Fees(),
             multiplier: float = 1.0, equity_interval_ns: int = 1_000_000_000, seed: int = 0,
             progress: bool | None = None) -> Result:
    """Runs `strategy` over a replay of `events`; returns its fills, equity curve,
    summary and markouts.

    ``latency``: entry and feed delays (`Latency`). ``fees``: per fill (`Fees`).
    ``multiplier``: currency per quote unit per unit of position (ES: 50; shares: 1),
    so one tick is worth ``events.tick_size * multiplier``. ``equity_interval_ns``:
    the equity curve's clock. ``seed``: draws of sampled latencies; a backtest is
    deterministic for a given seed. ``progress``: a progress bar with rows per second
    (None: only when output is a terminal).
    """
    from mbosim.report import make_result
    from mbosim.strategies import Strategy

    if not isinstance(events, Events):
        raise TypeError(f"events must be Events, not {type(events).__name__}")
    if len(events) == 0:
        raise ValueError("events has no rows to replay")
    if not isinstance(strategy, Strategy):
        raise TypeError(f"strategy must be a Strategy, not {type(strategy).__name__}")
    check_settings(latency, fees, multiplier, equity_interval_ns, seed)
    run = _Run(events, strategy, latency, fees, float(multiplier), int(equity_interval_ns), int(seed), progress)
    run_info = run.run()
    started = time.perf_counter()
    fills = np.concatenate(run.fill_parts) if run.fill_parts else run.sim.fills()
    result = make_result(
        events=events, strategy=strategy, fills=fills, fill_fees=np.array(run.fees_paid, np.float64),
        marks=np.array(run.marks, np.float64).reshape(-1, len(MARKOUT_HORIZONS_NS)),
        samples={name: np.array(values) for name, values in run.sample_cols.items()},
        counts=dict(run.counts), settings={
            "latency": {"entry_ns": latency.entry_ns, "feed_ns": latency.feed_ns,
                        "entry_samples_ns": None if latency.entry_samples_ns is None
                        else list(latency.entry_samples_ns)},
            "fees": dataclasses.asdict(fees),
            "multiplier": float(multiplier), "equity_interval_ns": int(equity_interval_ns), "seed": int(seed)},
        run_info=run_info)
    run_info["tables_s"] = time.perf_counter() - started
    return result
