"""The order-overlay simulator on small hand-made streams, one rule at a time.

Rows are written (action, side, price, size, order_id) and get times 10, 20, 30, ...
in order, so `at(k)` is the time of row k. Our orders get ids 1, 2, ... in the
order they are sent.
"""

import numpy as np
import pytest

import mbosim
from mbosim import Events, Flag, OrderState, Simulator, StopReason

L = int(Flag.LAST)


def events(rows, flags=None):
    """Events from (action, side, price, size, order_id) rows, times 10, 20, ..."""
    n = len(rows)
    action, side, price, size, order_id = zip(*rows) if rows else ((),) * 5
    return Events(
        ts_ns=np.arange(1, n + 1, dtype=np.int64) * 10,
        action=np.array([ord(a) for a in action], np.uint8),
        side=np.array([ord(s) for s in side], np.uint8),
        price_ticks=np.array(price, np.int64), size=np.array(size, np.int32),
        order_id=np.array(order_id, np.int64),
        flags=np.array(flags if flags is not None else [L] * n, np.uint8),
        source="test", instrument="TEST", tick_size=0.01, time_zone="UTC")


def at(row):
    return (row + 1) * 10


def through(sim, row):
    """Applies every row up to and including `row`, without stopping on the way."""
    sim.run(at(row), stop_on_fill=False, stop_on_top=False)
    assert sim.row == row + 1


def fills(sim):
    return [(int(f["order_id"]), chr(f["side"]), int(f["price_ticks"]), int(f["size"]), int(f["row"]),
             bool(f["maker"])) for f in sim.new_fills()]


def ahead(sim):
    return {o.order_id: (o.size, o.size_ahead, o.orders_ahead) for o in sim.own_orders()}


# A bid level at 100 holding orders 1 (5), 2 (3), an ask at 105, then our bid joins.
BOOK = [("A", "B", 100, 5, 1), ("A", "B", 100, 3, 2), ("A", "A", 105, 4, 9)]


def sim_with_bid(later_rows, size=4, **options):
    sim = Simulator(events(BOOK + later_rows), **options)
    through(sim, len(BOOK) - 1)
    assert sim.place("B", 100, size) == 1
    return sim


# ---- place in the queue ------------------------------------------------------------

@pytest.mark.parametrize("later, expected", [
    ([], (4, 8, 2)),                                   # behind both orders there
    ([("A", "B", 100, 7, 3)], (4, 8, 2)),              # a later add goes behind us
    ([("C", "B", 100, 2, 1)], (4, 6, 2)),              # a partial cancel ahead moves us up
    ([("C", "B", 100, 5, 1)], (4, 3, 1)),              # a full cancel ahead
    ([("A", "B", 100, 7, 3), ("C", "B", 100, 7, 3)], (4, 8, 2)),  # cancels behind change nothing
    ([("M", "B", 100, 1, 2)], (4, 6, 2)),              # a smaller modify ahead keeps its place
    ([("M", "B", 100, 9, 2)], (4, 5, 1)),              # a bigger one goes to the back
    ([("M", "B", 99, 3, 2)], (4, 5, 1)),               # so does a price change
    ([("C", "B", 100, 4, 77)], (4, 8, 2)),             # an order never seen is none of those we know
])
def test_size_ahead_follows_the_recorded_queue(later, expected):
    sim = sim_with_bid(later)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert ahead(sim) == {1: expected}


def test_size_increase_can_keep_its_place():
    sim = sim_with_bid([("M", "B", 100, 9, 2)], size_increase_loses_priority=False)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert ahead(sim) == {1: (4, 14, 2)}


def test_queue_lists_recorded_orders_with_ours_in_place():
    sim = sim_with_bid([("A", "B", 100, 7, 3)])
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert sim.queue("B", 100) == [(1, 5, False), (2, 3, False), (1, 4, True), (3, 7, False)]


# ---- fills by the named order ---------------------------------------------------------

@pytest.mark.parametrize("later, expected", [
    # An execution of an order ahead of us only moves us forward (when its cancel comes).
    ([("F", "B", 100, 5, 1), ("C", "B", 100, 5, 1)], []),
    # Of a later order: the aggressor would have reached us first.
    ([("A", "B", 100, 7, 3), ("F", "B", 100, 2, 3), ("C", "B", 100, 2, 3)], [(1, "B", 100, 2, 4, True)]),
    ([("A", "B", 100, 7, 3), ("F", "B", 100, 6, 3)], [(1, "B", 100, 4, 4, True)]),
    # Below our bid: a sell that reached 99 passed through our 100 first.
    ([("A", "B", 99, 9, 4), ("F", "B", 99, 3, 4)], [(1, "B", 100, 3, 4, True)]),
    # Above our bid or on the other side: nothing.
    ([("A", "B", 101, 9, 4), ("F", "B", 101, 3, 4)], []),
    ([("F", "A", 105, 3, 9)], []),
    # A fill naming an order that never rested (the aggressor's own): nothing.
    ([("F", "B", 100, 3, 555)], []),
    # One that rested before the recording, where the level holds such size: it was
    # ahead of us at 100, but below our price it still reaches us.
    ([("A", "B", 99, 9, 4), ("C", "B", 99, 9, 4), ("F", "B", 100, 3, 555)], []),
])
def test_recorded_fills_reach_our_order_by_the_named_order(later, expected):
    sim = sim_with_bid(later)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == expected


def test_orders_from_before_the_recording_stand_ahead_of_ours():
    """A snapshot order stands for orders we never see arrive: their cancels and
    fills name ids we do not know. They are ahead of us at their price; a fill of
    one below our price still passed through our bid first."""
    snap = int(Flag.SNAPSHOT)
    rows = [("A", "B", 100, 5, -1), ("A", "B", 99, 4, -2),
            ("F", "B", 100, 2, 777), ("C", "B", 100, 2, 777), ("F", "B", 99, 3, 778), ("C", "B", 99, 3, 778)]
    sim = Simulator(events(rows, [snap, snap | L, 0, L, 0, L]))
    through(sim, 1)
    sim.place("B", 100, 4)
    through(sim, 3)
    assert fills(sim) == []
    assert ahead(sim) == {1: (4, 3, 1)}  # the snapshot order lost the cancelled size
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(1, "B", 100, 3, 4, True)]
    assert sim.book_depth(2) == ([(100, 3), (99, 1)], [])


def test_hidden_execution_reaches_our_displayed_order_at_its_price():
    flags = [L] * 4 + [L | int(Flag.HIDDEN)]
    sim = Simulator(events(BOOK + [("A", "B", 100, 7, 3), ("F", "B", 100, 2, 888)], flags))
    through(sim, 2)
    sim.place("B", 100, 4)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(1, "B", 100, 2, 4, True)]


def test_one_execution_is_shared_in_price_then_time_priority():
    sim = Simulator(events(BOOK + [("A", "B", 99, 9, 4), ("F", "B", 99, 6, 4)]))
    through(sim, 3)
    sim.place("B", 99, 2)   # 1: behind order 4 at 99: not reached
    sim.place("B", 100, 2)  # 2: best price, reached first
    sim.place("B", 101, 1)  # 3: better still
    sim.place("B", 100, 5)  # 4: same price as 2, later
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(3, "B", 101, 1, 4, True), (2, "B", 100, 2, 4, True), (4, "B", 100, 3, 4, True)]
    assert sim.position == 6
    assert sim.cash_ticks == -(101 * 1 + 100 * 2 + 100 * 3)
    assert (sim.fills()["ts_ns"] == at(4)).all()


@pytest.mark.parametrize("trade_size, expected", [
    (7, []),                                # 8 queued ahead of us: used first
    (10, [(1, "B", 100, 2, 3, True)]),      # the rest fills us
    (20, [(1, "B", 100, 4, 3, True)]),
])
def test_trades_fill_from_the_front_when_the_stream_names_no_execution(trade_size, expected):
    sim = sim_with_bid([("T", "A", 100, trade_size, 0)])
    assert sim.trades_fill
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == expected


def test_trades_are_ignored_when_the_stream_has_fills():
    sim = sim_with_bid([("T", "A", 100, 20, 0), ("F", "B", 100, 5, 1)])
    assert not sim.trades_fill
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == []


# ---- recorded orders that cross ours -----------------------------------------------------

def test_an_add_through_our_bid_fills_us_as_maker_and_still_rests():
    sim = Simulator(events(BOOK + [("A", "A", 101, 3, 20), ("A", "A", 102, 6, 21)]))
    through(sim, 2)
    sim.place("B", 102, 5)  # better than the recorded bid
    through(sim, 3)
    assert fills(sim) == [(1, "B", 102, 3, 3, True)]  # at our price, not 101
    assert sim.book_depth(2) == ([(100, 8)], [(101, 3), (105, 4)])  # no impact: it rests
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(1, "B", 102, 2, 4, True)]
    assert sim.own_orders() == []
    # What the crossing orders gave us is not there for a later order of ours:
    # nothing is left at 101, and 4 of the 6 at 102.
    sim.place("B", 102, 10, "IOC")
    assert fills(sim) == [(2, "B", 102, 4, -1, False)]


@pytest.mark.parametrize("rows, expected", [
    # A recorded ask that moves down through our bid at 102 crosses it.
    ([("A", "A", 106, 3, 20), ("M", "A", 101, 3, 20)], [(1, "B", 102, 3, 4, True)]),
    # One that grows at a price through our bid gives its new size only.
    ([("A", "A", 101, 1, 20), ("M", "A", 101, 4, 20)], [(1, "B", 102, 1, 3, True), (1, "B", 102, 3, 4, True)]),
    # A move of an order that already gave us its size gives nothing more.
    ([("A", "A", 101, 2, 20), ("M", "A", 102, 2, 20)], [(1, "B", 102, 2, 3, True)]),
])
def test_modifies_that_move_or_grow_an_order_through_our_price_cross_it(rows, expected):
    sim = Simulator(events(BOOK + rows))
    through(sim, 2)
    sim.place("B", 102, 6)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == expected


def test_an_add_that_locks_the_recorded_book_fills_nothing():
    """A pre-open: the venue is not matching, so a recorded bid resting at the
    recorded ask does not trade, with the orders there or with ours."""
    sim = Simulator(events(BOOK + [("A", "B", 105, 3, 30), ("A", "B", 104, 2, 31)]))
    through(sim, 2)
    sim.place("A", 105, 2)  # at the recorded ask
    sim.place("A", 104, 1)  # better than the recorded ask
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(2, "A", 104, 1, 4, True)]  # only the bid at 104, which locks nothing


# ---- our aggressive orders ------------------------------------------------------------------

def test_taking_never_uses_displayed_size_twice():
    sim = Simulator(events(BOOK + [("A", "A", 106, 2, 10), ("C", "A", 105, 1, 9)]))
    through(sim, 3)
    sim.place("B", 106, 5, "IOC")
    assert fills(sim) == [(1, "B", 105, 4, -1, False), (1, "B", 106, 1, -1, False)]
    sim.market("B", 5)  # 4 at 105 and 1 at 106 are taken already
    assert fills(sim) == [(2, "B", 106, 1, -1, False)]
    assert sim.book_depth(1)[1] == [(105, 4)]  # the recording still shows them
    through(sim, 4)  # the recording changes the level at 105: what is there is there again
    sim.market("B", 5)
    assert fills(sim) == [(3, "B", 105, 3, -1, False)]


@pytest.mark.parametrize("tif, size, expected_fills, state, rests", [
    ("GTC", 6, [(1, "A", 100, 6, -1, False)], OrderState.FILLED, False),
    ("GTC", 10, [(1, "A", 100, 8, -1, False)], OrderState.RESTING, True),
    ("IOC", 10, [(1, "A", 100, 8, -1, False)], OrderState.CANCELLED, False),
    ("FOK", 10, [], OrderState.CANCELLED, False),
    ("FOK", 8, [(1, "A", 100, 8, -1, False)], OrderState.FILLED, False),
    ("POST_ONLY", 3, [], OrderState.REJECTED, False),
])
def test_time_in_force(tif, size, expected_fills, state, rests):
    sim = Simulator(events(BOOK))
    through(sim, 2)
    assert sim.place("A", 100, size, tif) == 1
    assert fills(sim) == expected_fills
    assert sim.order_state(1) is state
    assert [o.order_id for o in sim.own_orders()] == ([1] if rests else [])


@pytest.mark.parametrize("rule, fills_of_buy, left", [
    ("cancel_resting", [(2, "B", 105, 4, -1, False)], []),          # our ask at 104 is cancelled
    ("cancel_incoming", [], [1]),                                    # the buy stops before it
])
def test_self_trade_prevention(rule, fills_of_buy, left):
    sim = Simulator(events(BOOK), self_trade=rule)
    through(sim, 2)
    sim.place("A", 104, 2)
    sim.place("B", 105, 4, "IOC")
    assert fills(sim) == fills_of_buy
    assert [o.order_id for o in sim.own_orders()] == left
    assert sim.position == sum(f[3] for f in fills_of_buy)


# ---- latency ----------------------------------------------------------------------------------

def test_an_order_sent_at_one_event_cannot_fill_on_the_next_within_its_latency():
    rows = [("A", "A", 105, 4, 9), ("A", "B", 100, 2, 1), ("A", "B", 99, 5, 4), ("F", "B", 99, 5, 4)]
    for latency, expected in ((15, [(1, "B", 100, 3, 3, True)]), (25, [])):
        sim = Simulator(events(rows), entry_latency_ns=latency)
        through(sim, 1)
        sim.place("B", 100, 3)  # in effect at 20 + latency: before row 3 at 40, or not
        sim.run(stop_on_fill=False, stop_on_top=False)
        assert fills(sim) == expected


@pytest.mark.parametrize("latency, expected_fills, last_event", [
    (5, [], "CANCELLED_BY_US"),                            # in effect at 45, before the fill at 50
    (15, [(1, "B", 100, 4, 4, True)], "CANCEL_TOO_LATE"),  # in effect at 55: the fill came first
])
def test_a_cancel_sent_just_before_a_fill_can_lose_the_race(latency, expected_fills, last_event):
    sim = Simulator(events(BOOK + [("A", "B", 100, 7, 3), ("F", "B", 100, 5, 3)]), entry_latency_ns=latency)
    through(sim, 2)
    sim.place("B", 100, 4, latency_ns=0)
    through(sim, 3)
    sim.cancel(1)  # sent at 40
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == expected_fills
    reasons = [mbosim.EventReason(e["reason"]).name for e in sim.new_order_events()]
    assert reasons[0] == "ACCEPTED" and reasons[-1] == last_event


# ---- stops -------------------------------------------------------------------------------------

def test_run_stops_on_fill_on_top_change_and_at_a_time():
    sim = sim_with_bid([("A", "B", 100, 7, 3), ("A", "B", 101, 1, 5), ("F", "B", 100, 2, 3), ("A", "A", 104, 1, 6)])
    assert sim.run(at(3)) is StopReason.TIME and sim.row == 4 and sim.now_ns == at(3)
    assert sim.run() is StopReason.TOP and sim.row == 5      # the bid 101 arrives
    assert sim.run(stop_on_top=False) is StopReason.FILL and sim.row == 6
    assert sim.run(stop_on_fill=False) is StopReason.TOP and sim.row == 7
    assert sim.run() is StopReason.END and sim.done


# ---- strict input -------------------------------------------------------------------------------

@pytest.mark.parametrize("call, message", [
    (lambda s: s.place("S", 100, 1), "side must be 'B' or 'A', not 'S'"),
    (lambda s: s.place("B", 0, 1), "price_ticks must be between 1 and 9223372036854775807, not 0"),
    (lambda s: s.place("B", 100, 0), "size must be between 1 and 2147483647, not 0"),
    (lambda s: s.place("B", 100, 2**31), "size must be between 1 and 2147483647, not 2147483648"),
    (lambda s: s.place("B", 100, 1.5), "size must be an integer, not 1.5"),
    (lambda s: s.place("B", 100, 1, "DAY"),
     "tif must be one of ['GTC', 'IOC', 'FOK', 'POST_ONLY'], not 'DAY'"),
    (lambda s: s.place("B", 100, 1, latency_ns=-1),
     "latency_ns must be between 0 and 9223372036854775807, not -1"),
    (lambda s: s.cancel(7), "no order of ours has id 7"),
    (lambda s: s.market("A", -3), "size must be between 1 and 2147483647, not -3"),
])
def test_bad_own_actions_are_refused_and_change_nothing(call, message):
    sim = Simulator(events(BOOK))
    through(sim, 2)
    before = (sim.book_depth(5), sim.own_orders(), sim.position, sim.row)
    with pytest.raises(ValueError) as error:
        call(sim)
    assert str(error.value) == message
    assert (sim.book_depth(5), sim.own_orders(), sim.position, sim.row) == before
    assert sim.place("B", 100, 1) == 1  # no id was used


@pytest.mark.parametrize("rows, message", [
    ([("A", "X", 100, 1, 1)], "event row 0 has a side other than B or A"),
    ([("A", "B", 100, 0, 1)], "event row 0 has a size that is not positive"),
    ([("A", "B", 100, 1, 1), ("Q", "B", 100, 1, 1)], "event row 1 has an unknown action"),
    ([("T", "X", 100, 1, 0)], "event row 0 is an execution with an unknown side"),
    ([("F", "C", 100, 1, 0)], "event row 0 is an execution with an unknown side"),
])
def test_bad_streams_are_refused(rows, message):
    with pytest.raises(ValueError) as error:
        Simulator(events(rows))
    assert str(error.value) == message


def test_time_going_backwards_is_refused():
    stream = events([("A", "B", 100, 1, 1), ("A", "B", 100, 1, 2)])
    backwards = Events(**{**stream.columns(), **stream.metadata(), "ts_ns": np.array([20, 10], np.int64)})
    with pytest.raises(ValueError, match="^event row 1 goes back in time$"):
        Simulator(backwards)


# ---- clears and snapshots ----------------------------------------------------------------------

def test_a_snapshot_that_starts_on_a_live_book_replaces_it():
    snapshot = int(Flag.SNAPSHOT)
    rows = BOOK + [("A", "B", 98, 2, 40), ("A", "A", 107, 1, 41)]
    sim = Simulator(events(rows, [L, L, L, snapshot, snapshot | L]))
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert sim.book_depth(5) == ([(98, 2)], [(107, 1)])


def test_after_a_clear_our_order_waits_behind_the_rebuilt_book():
    snapshot = int(Flag.SNAPSHOT)
    rows = BOOK + [("R", "N", 0, 0, 0), ("A", "B", 100, 6, 1), ("A", "B", 100, 2, 5), ("A", "B", 100, 1, 6)]
    flags = [L] * 3 + [0, snapshot, snapshot | L, L]
    sim = Simulator(events(rows, flags))
    through(sim, 2)
    sim.place("B", 100, 4)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert ahead(sim) == {1: (4, 8, 2)}
    assert sim.queue("B", 100)[-2:] == [(1, 4, True), (6, 1, False)]
