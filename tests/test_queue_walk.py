"""The trade walk: recorded trades take size from the front of a level's queue."""

import pytest

from conftest import FIRST_OWN_ID, add, fill_tuples

OWN = FIRST_OWN_ID


def rest(engine, side, price, size):
    """Rests an own GTC limit order that is expected not to trade; returns its id."""
    order_id, fills = engine.place_limit(side, price, size, "GTC")
    assert fills == [] and order_id != -1
    return order_id


def trade(engine, size, ts=1, side="B", price=100):
    return fill_tuples(engine.apply_event(ts, "trade", side, price, size, 77))


def state(engine):
    return engine.book_depth(10), engine.own_orders(), engine.position()


# ---- time priority ---------------------------------------------------------------


def test_own_order_waits_behind_market_orders(engine):
    add(engine, 1, 3)
    add(engine, 2, 4)
    assert rest(engine, "B", 100, 5) == OWN
    # Each step: event (ts, action, size, order_id) at bid 100, the fills it returns,
    # then bid depth, own orders and position after it.
    steps = [
        ((10, "trade", 5, 77), [], [(100, 7)], [(OWN, "B", 100, 5, 2)], 0),
        ((20, "cancel", 2, 2), [], [(100, 5)], [(OWN, "B", 100, 5, 0)], 0),
        ((30, "add", 3, 6), [], [(100, 8)], [(OWN, "B", 100, 5, 0)], 0),
        ((40, "trade", 2, 77), [(OWN, "B", 100, 2, 40)], [(100, 6)], [(OWN, "B", 100, 3, 0)], 2),
        ((41, "trade", 4, 77), [(OWN, "B", 100, 3, 41)], [(100, 2)], [], 5),
        ((42, "trade", 2, 77), [], [], [], 5),
    ]
    for (ts, action, size, order_id), fills, bids, own_rows, position in steps:
        got = engine.apply_event(ts, action, "B", 100, size, order_id)
        assert fill_tuples(got) == fills, (ts, action)
        assert state(engine) == ((bids, []), own_rows, position), (ts, action)


@pytest.mark.parametrize(
    "size, fills, bids, own_rows, position",
    [
        # The market order keeps 2 and its place at the front.
        (3, [], [(100, 4)], [(OWN, "B", 100, 2, 2)], 0),
        (5, [], [(100, 2)], [(OWN, "B", 100, 2, 0)], 0),
        (6, [(OWN, "B", 100, 1, 9)], [(100, 1)], [(OWN, "B", 100, 1, 0)], 1),
        (7, [(OWN, "B", 100, 2, 9)], [], [], 2),
        # Size left once the queue is used up is dropped.
        (10, [(OWN, "B", 100, 2, 9)], [], [], 2),
    ],
)
def test_trade_through_market_then_own(engine, size, fills, bids, own_rows, position):
    add(engine, 1, 5)
    rest(engine, "B", 100, 2)
    assert trade(engine, size, ts=9) == fills
    assert state(engine) == ((bids, []), own_rows, position)


def test_dropped_size_is_not_carried_to_later_orders(engine):
    add(engine, 1, 5)
    rest(engine, "B", 100, 2)
    trade(engine, 100)
    add(engine, 2, 4)
    own = rest(engine, "B", 100, 3)
    assert state(engine) == (([(100, 7)], []), [(own, "B", 100, 3, 4)], 2)
    assert trade(engine, 5, ts=3) == [(own, "B", 100, 1, 3)]


def test_own_sell_fill_lowers_position(engine):
    own = rest(engine, "A", 101, 4)
    assert trade(engine, 1, ts=12, side="A", price=101) == [(own, "A", 101, 1, 12)]
    assert state(engine) == (([], [(101, 3)]), [(own, "A", 101, 3, 0)], -1)
    add(engine, 1, 6, price=101, side="A")
    assert trade(engine, 5, ts=13, side="A", price=101) == [(own, "A", 101, 3, 13)]
    assert state(engine) == (([], [(101, 4)]), [], -4)


def test_fills_follow_queue_order_across_own_orders(engine):
    first = rest(engine, "B", 100, 2)
    add(engine, 1, 3)
    second = rest(engine, "B", 100, 4)
    assert engine.own_orders() == [(first, "B", 100, 2, 0), (second, "B", 100, 4, 5)]
    assert trade(engine, 7, ts=5) == [(first, "B", 100, 2, 5), (second, "B", 100, 2, 5)]
    assert state(engine) == (([(100, 2)], []), [(second, "B", 100, 2, 0)], 4)


def test_trade_stamps_its_own_time_not_the_clock(engine):
    rest(engine, "B", 100, 2)
    engine.advance_time(500)
    assert trade(engine, 1, ts=7) == [(OWN, "B", 100, 1, 7)]


# ---- trades that find nothing to take -------------------------------------------


@pytest.fixture
def market_then_own(engine):
    """Bid 100 queue: market id 1 (5), own order (2); an ask of 4 at 100 under 'A'."""
    add(engine, 1, 5)
    rest(engine, "B", 100, 2)
    add(engine, 2, 4, price=100, side="A")
    return engine


@pytest.mark.parametrize(
    "side, price, size",
    [
        ("N", 100, 7),  # no queue under that character
        ("b", 100, 7),
        ("B", 101, 7),  # no queue at that price
        ("B", 99, 7),
        ("B", 100, 0),  # nothing to take
        ("B", 100, -3),
        ("B", 100, -(2**31)),
    ],
)
def test_trade_that_consumes_nothing(market_then_own, side, price, size):
    before = state(market_then_own)
    assert trade(market_then_own, size, side=side, price=price) == []
    assert state(market_then_own) == before
    assert before == (([(100, 7)], [(100, 4)]), [(OWN, "B", 100, 2, 5)], 0)


def test_level_without_queue_is_left_alone(engine):
    # A repeated id at one price leaves size in the aggregate once its record is gone.
    add(engine, 1, 5)
    add(engine, 1, 3)
    engine.apply_event(1, "cancel", "B", 100, 3, 1)
    assert engine.book_depth(5) == ([(100, 5)], [])
    assert trade(engine, 5) == []
    assert engine.book_depth(5) == ([(100, 5)], [])


# ---- entries that give nothing ----------------------------------------------------


def test_stale_entry_is_skipped_with_full_size_going_on(engine):
    add(engine, 1, 5)
    add(engine, 1, 3, price=101)  # record moves to 101; its entry stays at 100
    engine.apply_event(1, "cancel", "B", 101, 3, 1)  # entry at 100 is now stale
    add(engine, 2, 4)
    own = rest(engine, "B", 100, 2)
    assert state(engine) == (([(100, 11)], []), [(own, "B", 100, 2, 4)], 0)
    assert trade(engine, 5, ts=6) == [(own, "B", 100, 1, 6)]
    assert state(engine) == (([(100, 6)], []), [(own, "B", 100, 1, 0)], 1)


@pytest.mark.parametrize(
    "events",
    [
        [("add", "B", 100, 0, 1)],
        [("add", "B", 99, 6, 1), ("modify", "B", 100, 0, 1)],
        [("add", "A", 100, 6, 1), ("modify", "B", 100, 0, 1)],
    ],
    ids=["added-with-zero", "moved-price-with-zero", "moved-side-with-zero"],
)
def test_zero_size_order_is_dropped_without_using_size(engine, events):
    for event in events:
        engine.apply_event(0, *event)
    own = rest(engine, "B", 100, 2)
    assert state(engine) == (([(100, 2)], []), [(own, "B", 100, 2, 0)], 0)
    assert trade(engine, 2, ts=4) == [(own, "B", 100, 2, 4)]
    assert state(engine) == (([], []), [], 2)
    # Its record went with the entry: a modify for the id is now a fresh add at the back.
    engine.apply_event(5, "modify", "B", 100, 4, 1)
    later = rest(engine, "B", 100, 1)
    assert engine.own_orders() == [(later, "B", 100, 1, 4)]


# A market order with a negative size, made three ways; it sits alone in front of
# an own bid of 4 at 100. Adding it never leaves a level behind, so the level holds
# only the own order's 4.
NEGATIVE_FRONT = {
    "added-negative": [("add", "B", 100, -3, 1)],
    "modified-negative-in-place": [("add", "B", 100, 5, 1), ("modify", "B", 100, -3, 1)],
    "moved-with-negative": [("add", "B", 99, 5, 1), ("modify", "B", 100, -3, 1)],
}


@pytest.mark.parametrize("events", NEGATIVE_FRONT.values(), ids=NEGATIVE_FRONT.keys())
@pytest.mark.parametrize("size, filled", [(1, 1), (2, 2), (3, 3), (4, 4), (9, 4)])
def test_negative_size_order_never_inflates_fills(engine, events, size, filled):
    for event in events:
        engine.apply_event(0, *event)
    own = rest(engine, "B", 100, 4)
    assert state(engine) == (([(100, 4)], []), [(own, "B", 100, 4, -3)], 0)

    assert trade(engine, size, ts=8) == [(own, "B", 100, filled, 8)]
    left = 4 - filled
    bids = [(100, left)] if left else []
    own_rows = [(own, "B", 100, left, 0)] if left else []
    assert state(engine) == ((bids, []), own_rows, filled)


def test_negative_size_order_between_market_and_own(engine):
    add(engine, 1, 5)
    add(engine, 2, -3)
    own = rest(engine, "B", 100, 4)
    assert state(engine) == (([(100, 6)], []), [(own, "B", 100, 4, 2)], 0)

    # 5 go to the first order, the negative one takes nothing and gives nothing.
    assert trade(engine, 6, ts=3) == [(own, "B", 100, 1, 3)]
    # The level follows the fills (6 - 5 - 1) and is gone, though the own order rests.
    assert state(engine) == (([], []), [(own, "B", 100, 3, 0)], 1)
    assert trade(engine, 3, ts=4) == [(own, "B", 100, 3, 4)]
    assert state(engine) == (([], []), [], 4)
