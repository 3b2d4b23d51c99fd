"""Decisions the simulator takes per matching event, and the two clocks.

A venue matches whole events: whether a recorded order that reaches our resting
order was matchable is judged when its event ends, not at its own row. The
streams below are the patterns of the CME ESH4 2023-12-25 day that a per-row
decision got wrong, shrunk to a few rows. Rows are (ts, action, side, price,
size, order_id, last); rows of one event share a time and only the last has LAST.
"""

import numpy as np
import pytest

import mbosim
from mbosim import Events, FillKind, Flag, Simulator

L = int(Flag.LAST)


def stream(rows, ts_event=None):
    ts, action, side, price, size, order_id, last = zip(*rows)
    return Events(
        ts_ns=np.array(ts, np.int64), action=np.array([ord(a) for a in action], np.uint8),
        side=np.array([ord(s) for s in side], np.uint8), price_ticks=np.array(price, np.int64),
        size=np.array(size, np.int32), order_id=np.array(order_id, np.int64),
        flags=np.array([L if x else 0 for x in last], np.uint8), source="test", instrument="TEST",
        tick_size=0.25, time_zone="UTC", ts_event=None if ts_event is None else np.array(ts_event, np.int64))


# A bid at 19210 and an ask at 19225 far from the action; the asks at 19220 are
# the ones that matter. Our ask joins at 19220 behind the recorded 1-lot ask 11
# (or at 19215, inside the recorded spread).
BOOK = [
    (10, "A", "B", 19210, 5, 1, True),
    (20, "A", "A", 19225, 5, 2, True),
    (30, "A", "A", 19220, 1, 11, True),
]


def fills_after_our_ask(later, size=3, price=19220):
    sim = Simulator(stream(BOOK + later))
    sim.run(until_ns=30, stop_on_fill=False, stop_on_top=False)
    sim.place("A", price, size)
    sim.run(stop_on_fill=False, stop_on_top=False)
    return [(int(f["size"]), int(f["row"]), int(f["ts_ns"]), FillKind(f["kind"]).name) for f in sim.fills()]


@pytest.mark.parametrize("later, price, expected", [
    # Self-match prevention (23:01:00.539840130): a bid of 1 arrives at 19220 while
    # the aggressor's own 1-lot ask rests there; the same event cancels that ask,
    # and the bid goes on to the next ask in the queue: ours.
    ([(40, "A", "B", 19220, 1, 15, False), (40, "C", "A", 19220, 1, 11, True)], 19220,
     [(1, 3, 40, "CROSSING")]),
    # An aggressor's remainder shown before the cancel of the order it filled (the
    # event ending at ts_recv 1703546429904977268): the bid takes the front ask 11
    # (F names it, ahead of ours), its remaining 2 lots are added at 19220, then 11
    # is cancelled. The remainder meets our ask.
    ([(40, "T", "B", 19220, 1, 16, False), (40, "F", "A", 19220, 1, 11, False),
      (41, "A", "B", 19220, 2, 16, False), (41, "C", "A", 19220, 1, 11, True)], 19220,
     [(2, 5, 41, "CROSSING")]),
    # The same bid with a row of its own time after the event's LAST row: the event
    # ends only when the nanosecond does.
    ([(40, "A", "B", 19220, 1, 15, True), (40, "C", "A", 19220, 1, 11, False)], 19220,
     [(1, 3, 40, "CROSSING")]),
    # A pre-open: the bid still rests locking the recorded ask when its event ends.
    ([(40, "A", "B", 19220, 1, 15, False), (40, "A", "A", 19230, 1, 12, True)], 19220, []),
    # Locking the recorded book in a later event changes nothing: the decision was
    # taken when its own event ended.
    ([(40, "A", "B", 19220, 1, 15, False), (40, "C", "A", 19220, 1, 11, True),
      (50, "A", "A", 19220, 1, 13, True)], 19220, [(1, 3, 40, "CROSSING")]),
    # A move through our price, decided at the end of its event too.
    ([(40, "A", "B", 19210, 2, 15, True), (50, "M", "B", 19220, 2, 15, False),
      (50, "C", "A", 19220, 1, 11, True)], 19220, [(2, 4, 50, "CROSSING")]),
    # An order gone by the end of its event is judged by the book it met: through
    # the recorded ask with no execution, the venue was not matching ...
    ([(40, "A", "B", 19221, 2, 15, False), (40, "C", "B", 19221, 2, 15, True)], 19220, []),
    # ... while one inside the recorded spread met only our ask.
    ([(40, "A", "B", 19215, 2, 15, False), (40, "C", "B", 19215, 2, 15, True)], 19215,
     [(2, 3, 40, "CROSSING")]),
    # One order's crossings in one event give its size once: added through our ask
    # and moved to another price through it, 2 lots, not 4.
    ([(40, "A", "B", 19216, 2, 15, False), (40, "M", "B", 19217, 2, 15, True)], 19215,
     [(2, 3, 40, "CROSSING")]),
])
def test_whether_a_recorded_order_could_match_is_decided_when_its_event_ends(later, price, expected):
    assert fills_after_our_ask(later, size=5 if price == 19215 else 3, price=price) == expected


def test_what_a_crossing_order_gave_us_is_gone_for_our_taking_order_and_what_it_kept_is_not():
    """Our ask at 19215 rests when a recorded bid of 3 crosses it: 2 lots trade with
    ours at once. Our second ask, arriving inside the same event, takes the lot the
    bid kept, not the 3 lots again; what it took is then gone for the next one."""
    rows = BOOK + [(40, "A", "B", 19216, 3, 15, False), (60, "A", "B", 19205, 1, 16, True)]
    sim = Simulator(stream(rows), entry_latency_ns=15)
    sim.run(until_ns=30, stop_on_fill=False, stop_on_top=False)
    sim.place("A", 19215, 2, latency_ns=0)
    sim.place("A", 19216, 3, "IOC")  # in effect at 45, inside the event, after the bid
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert [(int(f["order_id"]), int(f["size"]), int(f["row"]), FillKind(f["kind"]).name)
            for f in sim.fills()] == [(1, 2, 3, "CROSSING"), (2, 1, -1, "TAKING")]
    sim.place("A", 19216, 3, "IOC", latency_ns=0)
    assert len(sim.new_fills()) == 2  # nothing for order 3


def test_a_crossing_fills_us_before_a_later_execution_of_the_same_receive_time():
    """Rows 55776-55793 of the ESH4 day, shrunk: one receive time, several venue
    events. Bid 1, ahead of our bid at 19244, is filled and cancelled; then ask 4
    is added at 19244 with the recorded best bid at 19243: it meets our bid at the
    front and fills it there. Bid 6, added behind ours later in the same
    nanosecond and filled, must not fill us instead."""
    rows = [
        (10, "A", "B", 19244, 2, 1, True),
        (10, "A", "B", 19243, 5, 2, True),
        (20, "A", "A", 19245, 5, 3, True),
        (30, "T", "A", 19244, 2, 5, False), (30, "F", "B", 19244, 2, 1, False), (30, "C", "B", 19244, 2, 1, True),
        (30, "A", "A", 19244, 1, 4, True),                                   # row 6: meets our bid
        (30, "T", "B", 19244, 1, 7, False), (30, "F", "A", 19244, 1, 4, False), (30, "C", "A", 19244, 1, 4, True),
        (30, "A", "B", 19244, 6, 6, True),                                   # behind ours
        (30, "T", "A", 19244, 1, 8, False), (30, "F", "B", 19244, 1, 6, False),  # row 12
        (30, "M", "B", 19244, 5, 6, True),
    ]
    sim = Simulator(stream(rows), clock="receive")
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    sim.place("B", 19244, 1, "POST_ONLY", latency_ns=0)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert [(int(f["size"]), int(f["row"]), FillKind(f["kind"]).name) for f in sim.fills()] == [(1, 6, "CROSSING")]


def test_a_crossing_the_venue_saw_before_our_cancel_fills_us():
    """Rows 60481-60490 of the ESH4 day on the venue's clock, shrunk: our cancel
    reaches the venue at 50, after bid 3 (venue time 45) crossed our ask at 19239
    with the recorded best ask at 19240, but before the next row of the same
    receive time. The venue saw the bid first: we are filled and the cancel is late."""
    rows = [(10, "A", "B", 19238, 5, 1, True), (20, "A", "A", 19240, 5, 2, True),
            (30, "A", "B", 19230, 1, 9, True),
            (60, "A", "B", 19239, 1, 3, True), (60, "A", "B", 19237, 1, 4, True)]
    sim = Simulator(stream(rows, ts_event=[10, 20, 25, 45, 55]), clock="exchange")
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    order = sim.place("A", 19239, 1, "POST_ONLY", latency_ns=0)
    sim.run(until_ns=30, stop_on_fill=False, stop_on_top=False)
    sim.cancel(order, latency_ns=20)  # at the venue at 50
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert [(int(f["size"]), int(f["row"]), int(f["ts_event_ns"])) for f in sim.fills()] == [(1, 3, 45)]
    assert sim.order_state(order) is mbosim.OrderState.FILLED
    assert int(sim.order_log()[0]["cancelled_ns"]) == -1


# Rows 10817-10887 of the ESH4 day, shrunk: the recorded ask 20 rested at 19208
# and gave our bid there its 2 lots (a crossing). We then bid 3 at 19206, ahead of
# the recorded 1-lot bid 30. Ask 20 moves to 19206, as an aggressor or not.
AGGRESSOR = [
    (10, "A", "B", 19200, 5, 1, True),
    (20, "A", "A", 19210, 5, 2, True),
    (30, "A", "A", 19208, 2, 20, True),   # crosses our bid at 19208
    (40, "A", "B", 19206, 1, 30, True),   # behind our bid at 19206
]
TRADES = [  # it sells 1 lot to bid 30, which the venue cancels, and rests its other lot at 19206
    (50, "T", "A", 19206, 1, 20, False),
    (50, "F", "A", 19206, 1, 20, False),  # the aggressor's own fill, as CME reports it
    (50, "F", "B", 19206, 1, 30, False),
    (51, "C", "B", 19206, 1, 30, False),
    (51, "M", "A", 19206, 1, 20, True),
]


@pytest.mark.parametrize("first_bid, moves, expected", [
    # It gave us its 2 lots at 19208: a plain move gives nothing more ...
    (True, [(50, "M", "A", 19206, 2, 20, True)], [(1, 2, 2, "CROSSING")]),
    # ... nor does a move that trades: its execution of bid 30, behind ours,
    # reaches us, but the lot it rests at 19206 is one it already gave us.
    (True, TRADES, [(1, 2, 2, "CROSSING"), (2, 1, 6, "BEHIND")]),
    # An aggressor that gave us nothing reaches us both ways: by the execution
    # behind ours and by the remainder, its whole size.
    (False, TRADES, [(1, 1, 6, "BEHIND"), (1, 1, 8, "CROSSING")]),
])
def test_what_a_recorded_order_gave_us_cannot_fill_us_again(first_bid, moves, expected):
    sim = Simulator(stream(AGGRESSOR + moves))
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    if first_bid:
        sim.place("B", 19208, 2)
    sim.run(until_ns=30, stop_on_fill=False, stop_on_top=False)
    sim.place("B", 19206, 3)
    sim.run(stop_on_fill=False, stop_on_top=False)
    got = [(int(f["order_id"]), int(f["size"]), int(f["row"]), FillKind(f["kind"]).name) for f in sim.fills()]
    assert got == expected
    assert sim._core.check_invariants() == ""


# ---- orders the stream never showed (a LOBSTER file without its starting book) ------

# Our bid of 100 will rest at 116998 behind the known 2-share bid 1.
NEVER_SEEN = [
    (10, "A", "B", 116998, 2, 1, True),
    (20, "A", "A", 117002, 50, 9, True),
]


@pytest.mark.parametrize("execution, expected", [
    # Rows 2626-2629 of the AAPL hour: a sell executes bid 1, then 5 shares of
    # 12727870, never seen, at 116994. The same message takes them off that order:
    # it rested (from before the recording), so the sell went through our 116998.
    ([(30, "F", "B", 116998, 2, 1, False), (30, "C", "B", 116998, 2, 1, True),
      (40, "F", "B", 116994, 5, 12727870, False), (40, "C", "B", 116994, 5, 12727870, True)],
     [(5, 4, "THROUGH")]),
    # A fill of an order never seen that nothing takes off the book names the
    # aggressor's own order, which some venues report: it reaches nobody.
    ([(40, "F", "B", 116994, 5, 12727870, True)], []),
])
def test_an_execution_of_an_order_never_seen_through_our_price_fills_us(execution, expected):
    sim = Simulator(stream(NEVER_SEEN + execution))
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    sim.place("B", 116998, 100)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert [(int(f["size"]), int(f["row"]), FillKind(f["kind"]).name) for f in sim.fills()] == expected


def test_a_cancel_of_an_order_never_seen_leaves_the_orders_we_know():
    """Row 261 of the AAPL hour: 100 shares of order 1903538, never seen, are
    cancelled at 117400, where the book knows two orders of 300. The cancelled
    order was never in the book: the level keeps its 600 and our place behind
    them, as the later rows bear out (they execute both in full)."""
    rows = [(10, "A", "A", 117400, 300, 2, True), (20, "A", "A", 117400, 300, 3, True),
            (25, "A", "B", 117300, 10, 4, True),
            (30, "C", "A", 117400, 100, 1903538, True),
            (40, "F", "A", 117400, 300, 2, False), (40, "C", "A", 117400, 300, 2, True)]
    sim = Simulator(stream(rows))
    sim.run(until_ns=25, stop_on_fill=False, stop_on_top=False)
    sim.place("A", 117400, 100)
    sim.run(until_ns=30, stop_on_fill=False, stop_on_top=False)
    assert sim.book_depth(1)[1] == [(117400, 600)]
    assert [(o.size_ahead, o.orders_ahead) for o in sim.own_orders()] == [(600, 2)]
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert sim.book_depth(1)[1] == [(117400, 300)]
    assert [(o.size_ahead, o.orders_ahead) for o in sim.own_orders()] == [(300, 1)]


# ---- the two clocks ---------------------------------------------------------------------

# Received at 10, 20, 30, 40; processed by the venue at 5, 12, 14, 35. Bid 3 joins
# the level at 100 at venue time 14 but reaches us only at 30.
CLOCKS = [(10, "A", "B", 100, 5, 1, True), (20, "A", "A", 105, 4, 2, True),
          (30, "A", "B", 100, 3, 3, True), (40, "F", "B", 100, 3, 3, True)]
VENUE = [5, 12, 14, 35]


@pytest.mark.parametrize("clock, latency, active, ahead, filled", [
    # Sent at 20, having received rows 0-1. On the venue's clock the order arrives
    # after bid 3, which the venue had at 14, so the fill of bid 3 does not reach it;
    # it is in effect (venue time 20 or 30) before row 3, received at 30.
    ("exchange", 0, (30, 20), 8, 0),
    ("exchange", 10, (30, 30), 8, 0),
    # By the receive clock it goes ahead of bid 3, as if the feed had no delay, with
    # a latency that brings it to row 2's time too; a nanosecond more and it does not.
    ("receive", 0, (20, 20), 5, 2),
    ("receive", 10, (30, 30), 5, 2),
    ("receive", 11, (31, 31), 8, 0),
])
def test_our_actions_are_sequenced_by_the_venues_clock(clock, latency, active, ahead, filled):
    sim = Simulator(stream(CLOCKS, ts_event=VENUE), clock=clock)
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    sim.place("B", 100, 2, latency_ns=latency)
    sim.run(stop_on_fill=False, stop_on_top=False)
    log = sim.order_log()[0]
    assert (int(log["active_ns"]), int(log["active_event_ns"])) == active
    assert int(log["ahead_at_activation"]) == ahead
    assert int(sim.fills()["size"].sum()) == filled


def test_without_latency_an_order_waits_for_rows_the_venue_processed_first():
    sim = Simulator(stream(CLOCKS, ts_event=VENUE))
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    order = sim.place("B", 100, 2, latency_ns=0)
    assert sim.order_state(order) is mbosim.OrderState.PENDING
    sim.run(max_rows=1, stop_on_fill=False, stop_on_top=False)  # bid 3, at venue time 14
    assert sim.order_state(order) is mbosim.OrderState.RESTING
    assert (sim.now_ns, sim.venue_ns) == (30, 20)


def test_an_action_without_latency_goes_after_the_ones_still_waiting():
    """A run stops at the row that moved the top, before an order due after that
    row has its turn; a cancel sent then, without latency, must not overtake it."""
    rows = CLOCKS[:2] + [(30, "A", "B", 101, 3, 3, True), (40, "A", "B", 99, 3, 4, True)]
    sim = Simulator(stream(rows, ts_event=VENUE))
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    order = sim.place("B", 100, 2, latency_ns=0)
    sim.run(stop_on_fill=False, stop_on_top=True)  # the new best bid, at venue time 14
    assert sim.order_state(order) is mbosim.OrderState.PENDING
    sim.cancel(order, latency_ns=0)
    assert sim.order_state(order) is mbosim.OrderState.CANCELLED
    sim.run(stop_on_fill=False, stop_on_top=False)
    log = sim.order_log()[0]
    assert sim.order_state(order) is mbosim.OrderState.CANCELLED
    assert (int(log["active_event_ns"]), int(log["cancelled_event_ns"])) == (20, 30)


def test_a_row_the_venue_timed_before_an_earlier_one_keeps_its_place():
    """Venue times are taken as a running maximum: the stream's order stands."""
    sim = Simulator(stream(CLOCKS, ts_event=[5, 25, 14, 35]))
    sim.run(until_ns=20, stop_on_fill=False, stop_on_top=False)
    sim.place("B", 100, 2, latency_ns=2)  # venue time 22: before row 2 (14, taken as 25)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert int(sim.order_log()[0]["ahead_at_activation"]) == 5
    assert int(sim.fills()["size"].sum()) == 2


def test_clock_is_checked():
    with pytest.raises(ValueError, match=r"^clock must be one of \['exchange', 'receive'\], not 'wall'$"):
        Simulator(stream(CLOCKS), clock="wall")


# ---- the book a fill is measured against -------------------------------------------------

# Bids 100 (order 1) and 99, asks 104 (order 2) and 106: the mid is 102 before
# every event below, and each event moves the book before (or as) it fills us.
MID_BOOK = [(10, "A", "B", 100, 5, 1, True), (10, "A", "B", 99, 5, 3, True),
            (10, "A", "A", 104, 5, 2, True), (10, "A", "A", 106, 5, 4, True)]


@pytest.mark.parametrize("later, ours, expected", [
    # Behind: bid 7 joins behind ours at 100; an event cancels ask 104 (mid 103
    # at the fill's row), then a fill of bid 7 reaches us.
    ([(20, "A", "B", 100, 2, 7, True), (30, "C", "A", 104, 5, 2, False), (30, "F", "B", 100, 2, 7, True)],
     ("B", 100, "GTC"), ("BEHIND", 100, 104)),
    # Through: the same event fills bid 3 at 99, below our bid at 100.
    ([(30, "C", "A", 104, 5, 2, False), (30, "F", "B", 99, 2, 3, True)], ("B", 100, "GTC"), ("THROUGH", 100, 104)),
    # Crossing: ask 8 at 101 meets our bid at 101, and the same event cancels bid
    # 100: at the event's end the book is 99 / 101.
    ([(30, "A", "A", 101, 1, 8, False), (30, "C", "B", 100, 5, 1, True)], ("B", 101, "GTC"), ("CROSSING", 100, 104)),
    # Taking: ours meets the book as it is.
    ([], ("B", 104, "IOC"), ("TAKING", 100, 104)),
])
def test_every_fill_is_measured_against_the_book_just_before_the_event_that_filled_it(later, ours, expected):
    sim = Simulator(stream(MID_BOOK + later))
    sim.run(until_ns=10, stop_on_fill=False, stop_on_top=False)
    side, price, tif = ours
    sim.place(side, price, 1, tif, latency_ns=0)
    sim.run(stop_on_fill=False, stop_on_top=False)
    fill = sim.fills()[0]
    assert (FillKind(fill["kind"]).name, int(fill["market_bid"]), int(fill["market_ask"])) == expected


def test_a_trade_from_the_front_is_measured_against_the_book_before_its_event():
    """A stream that names no executed orders: a trade takes the 5 lots ahead of
    ours and 1 of ours, in an event that first cancels ask 104."""
    rows = MID_BOOK + [(30, "C", "A", 104, 5, 2, False), (30, "T", "A", 100, 6, 0, True)]
    sim = Simulator(stream(rows))
    sim.run(until_ns=10, stop_on_fill=False, stop_on_top=False)
    sim.place("B", 100, 2, latency_ns=0)
    sim.run(stop_on_fill=False, stop_on_top=False)
    fill = sim.fills()[0]
    assert (FillKind(fill["kind"]).name, int(fill["size"]), int(fill["market_bid"]), int(fill["market_ask"])) == \
        ("FRONT", 1, 100, 104)
