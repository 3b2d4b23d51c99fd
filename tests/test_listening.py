"""What a strategy listens to (its `listen`): the touch's prices, its sizes, the
best levels, every event end, and our own queues; timers told apart, cancelled and
repeated without flooding a closed market. Each behaviour is checked in both
routes, interpreted and compiled, which share the loop."""

import dataclasses
from typing import ClassVar

import numpy as np
import pytest

import mbosim
from mbosim import Latency, Listen, compiled as cs
from mbosim.compiled import CompiledStrategy

from test_backtest import stream

ROWS = [
    (10, "A", "B", 100, 5, 1),   # bid 100 x 5
    (20, "A", "A", 105, 5, 2),   # ask 105 x 5: the touch's prices change
    (30, "A", "B", 100, 3, 3),   # the best bid's size
    (40, "A", "B", 99, 4, 4),    # the second bid level
    (50, "A", "B", 90, 1, 5),    # the third: beyond view_levels = 2
    (60, "T", "B", 105, 1, 0),   # a trade: the book does not change
    (70, "A", "B", 101, 2, 6),   # a better bid
]
P, S, D = Listen.TOUCH_PRICE, Listen.TOUCH_SIZE, Listen.DEPTH


class Hears(mbosim.Strategy):
    view_levels = 2

    def __init__(self, listen):
        self.listen = listen
        self.heard = []

    def on_book(self, ctx):
        self.heard.append((ctx.now_ns, ctx.changed))


@cs.callback
def _count_book(ctx, state):
    state.calls += 1
    state.times += ctx.now_ns * (ctx.changed + 1)
    return 0


@dataclasses.dataclass
class CompiledHears(CompiledStrategy):
    name: ClassVar[str] = "compiled_hears"
    state_fields: ClassVar[dict] = {"calls": np.int64, "times": np.int64}
    view_levels: ClassVar[int] = 2
    listen_to: int = 0
    on_book = _count_book

    def __post_init__(self):
        self.listen = Listen(self.listen_to)


@pytest.mark.parametrize("listen, feed_ns, heard", [
    (P, 0, [(20, P), (70, P)]),
    (S, 0, [(20, P | S), (30, S), (70, P | S)]),
    (D, 0, [(20, P | S | D), (30, S | D), (40, D), (70, P | S | D)]),
    (Listen.EVERY_EVENT, 0, [(20, P), (30, 0), (40, 0), (50, 0), (60, 0), (70, P)]),
    (S, 5, [(15, 0), (25, P | S), (35, S)]),  # with a feed delay: told at the start too, not after the data
])
def test_on_book_hears_what_the_strategy_listens_to_at_event_ends(listen, feed_ns, heard):
    events = stream(ROWS)
    strategy = Hears(listen)
    mbosim.backtest(events, strategy, latency=Latency(feed_ns=feed_ns), progress=False)
    assert strategy.heard == heard
    compiled = CompiledHears(listen_to=int(listen))
    mbosim.backtest(events, compiled, latency=Latency(feed_ns=feed_ns), progress=False)
    state = compiled.final_state[0]
    assert (state["calls"], state["times"]) == (len(heard), sum(t * (int(c) + 1) for t, c in heard))


def test_a_change_undone_inside_an_event_is_not_heard():
    rows = ROWS[:2] + [(30, "A", "B", 100, 3, 3), (30, "C", "B", 100, 3, 3)]
    flags = [0x80, 0x80, 0, 0x80]  # the last two rows are one event
    strategy = Hears(S)
    mbosim.backtest(stream(rows, flags), strategy, progress=False)
    assert strategy.heard == [(20, P | S)]


@pytest.mark.parametrize("listen, message", [
    (Listen.TOUCH_SIZE | Listen.QUEUE, "hears: listens to Listen.QUEUE but has no on_queue to hear it"),
    (Listen.TOUCH_SIZE | Listen.DEPTH, "quiet: listens to Listen.TOUCH_SIZE | Listen.DEPTH but has no on_book to hear it"),
    ("TOUCH", "hears: listen must be Listen flags (Listen.TOUCH_PRICE | Listen.QUEUE, say) or None, not 'TOUCH'"),
])
def test_what_a_strategy_cannot_hear_is_refused(listen, message):
    class Strategy(Hears):
        name = "hears"

    class Quiet(mbosim.Strategy):
        name = "quiet"

        def __init__(self, listen):
            self.listen = listen

    strategy = (Quiet if message.startswith("quiet") else Strategy)(listen)
    with pytest.raises(ValueError) as raised:
        mbosim.backtest(stream(ROWS), strategy, progress=False)
    assert str(raised.value) == message


# ---- our queues ---------------------------------------------------------------------------------

QUEUE_ROWS = [
    (10, "A", "B", 100, 5, 1),
    (20, "A", "A", 105, 5, 2),
    (30, "A", "B", 100, 3, 3),   # behind ours: the level grows
    (40, "C", "B", 100, 2, 1),   # 2 of the order ahead cancelled
    (50, "C", "B", 100, 3, 3),   # the order behind ours leaves
    (60, "A", "B", 99, 1, 4),    # another level: our queue is the same
]


class QueueWatcher(mbosim.Strategy):
    def __init__(self):
        self.heard = []

    def on_start(self, ctx):
        ctx.place("B", 100, 1)

    def on_queue(self, ctx):
        (order,) = ctx.own_orders()
        self.heard.append((ctx.now_ns, order.size_ahead, order.orders_ahead, order.level_size, order.taken_ahead))


@cs.callback
def _queue_start(ctx, state):
    cs.place(ctx, cs.BID, 100, 1)
    return 0


@cs.callback
def _queue_heard(ctx, state):
    orders = cs.own_orders(ctx)
    state.calls += 1
    state.total += ctx.now_ns + 1000 * orders[0].size_ahead + 100 * orders[0].level_size + 10 * orders[0].taken_ahead
    return 0


@dataclasses.dataclass
class CompiledQueueWatcher(CompiledStrategy):
    name: ClassVar[str] = "compiled_queue_watcher"
    state_fields: ClassVar[dict] = {"calls": np.int64, "total": np.int64}
    on_start = _queue_start
    on_queue = _queue_heard


def test_on_queue_hears_the_size_ahead_and_the_level_of_each_resting_order_and_what_left_ahead():
    events = stream(QUEUE_ROWS)
    strategy = QueueWatcher()
    mbosim.backtest(events, strategy, progress=False)
    assert strategy.heard == [(10, 5, 1, 5, 0), (30, 5, 1, 8, 0), (40, 3, 1, 6, 2), (50, 3, 1, 3, 0)]
    compiled = CompiledQueueWatcher()
    mbosim.backtest(events, compiled, progress=False)
    state = compiled.final_state[0]
    assert state["calls"] == 4
    assert state["total"] == sum(t + 1000 * a + 100 * level + 10 * taken for t, a, _, level, taken in strategy.heard)


def test_taken_ahead_counts_since_the_last_call_of_any_kind():
    class Polls(mbosim.Strategy):
        def __init__(self):
            self.taken = []

        def on_start(self, ctx):
            ctx.place("B", 100, 1)
            ctx.set_timer(45, every_ns=10)

        def on_timer(self, ctx):
            self.taken.append([order.taken_ahead for order in ctx.own_orders()])

    rows = QUEUE_ROWS + [(63, "C", "B", 100, 1, 1), (68, "C", "B", 100, 1, 1), (80, "A", "A", 106, 1, 9)]
    strategy = Polls()
    mbosim.backtest(stream(rows), strategy, progress=False)
    assert strategy.taken == [[2], [0], [1], [1]]  # at 45, 55 (only the order behind left), 65, 75


# ---- timers -----------------------------------------------------------------------------------

TIMER_ROWS = [(10, "A", "B", 100, 5, 1), (20, "A", "A", 105, 5, 2), (1000, "A", "B", 99, 1, 3),
              (1010, "A", "B", 98, 1, 4), (2000, "A", "B", 97, 1, 5)]


class Timers(mbosim.Strategy):
    def __init__(self):
        self.fired = []
        self.cancelled = None

    def on_start(self, ctx):
        ctx.set_timer(15, tag=7)
        second = ctx.set_timer(16, tag=8)
        self.cancelled = (ctx.cancel_timer(second), ctx.cancel_timer(second))
        ctx.set_timer(30, tag=9, every_ns=10)

    def on_timer(self, ctx):
        self.fired.append((ctx.now_ns, ctx.timer_id, ctx.timer_tag))


@cs.callback
def _timers_start(ctx, state):
    cs.set_timer(ctx, 15, 7)
    second = cs.set_timer(ctx, 16, 8)
    state.cancelled = 10 * cs.cancel_timer(ctx, second) + cs.cancel_timer(ctx, second)
    cs.set_timer(ctx, 30, 9, 10)
    return 0


@cs.callback
def _timers_fired(ctx, state):
    state.calls += 1
    state.total += ctx.now_ns * 100 + ctx.timer_id * 10 + ctx.timer_tag
    return 0


@dataclasses.dataclass
class CompiledTimers(CompiledStrategy):
    name: ClassVar[str] = "compiled_timers"
    state_fields: ClassVar[dict] = {"calls": np.int64, "total": np.int64, "cancelled": np.int64}
    on_start = _timers_start
    on_timer = _timers_fired


def test_timers_are_told_apart_cancelled_and_repeat_at_most_once_between_rows():
    events = stream(TIMER_ROWS)
    strategy = Timers()
    mbosim.backtest(events, strategy, progress=False)
    # The repeating timer calls at 30, then not through the quiet stretch, then at
    # the ticks of the next two rows; at the last row the data has ended.
    assert strategy.fired == [(15, 1, 7), (30, 3, 9), (1000, 3, 9), (1010, 3, 9)]
    assert strategy.cancelled == (True, False)
    compiled = CompiledTimers()
    mbosim.backtest(events, compiled, progress=False)
    state = compiled.final_state[0]
    assert (state["calls"], state["cancelled"]) == (4, 10)
    assert state["total"] == sum(t * 100 + i * 10 + tag for t, i, tag in strategy.fired)


@pytest.mark.parametrize("call, message", [
    (lambda ctx: ctx.cancel_timer(99), "no timer of ours has id 99"),
    (lambda ctx: ctx.set_timer(50, every_ns=-5), "every_ns must be 0 (once) or more, not -5"),
    (lambda ctx: ctx.set_timer(50, tag=1.5), "timer tag must be an integer, not 1.5"),
])
def test_bad_timer_calls_are_refused(call, message):
    class Bad(mbosim.Strategy):
        def on_start(self, ctx):
            call(ctx)

    with pytest.raises(ValueError) as raised:
        mbosim.backtest(stream(TIMER_ROWS), Bad(), progress=False)
    assert str(raised.value) == message
