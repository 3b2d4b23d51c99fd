"""Market-by-order events: add, cancel, modify and trade against records and queues.

Queue order is read through an own order resting in the middle of a level: its
size_ahead is the sum of whatever market orders stand in front of it.
"""

import pytest

from conftest import add

INT32_MAX = 2**31 - 1


@pytest.fixture
def sandwich(engine):
    """Bid 100 queue: market id 1 (5), own order (2), market id 2 (3); aggregate 10."""
    add(engine, 1, 5)
    own, fills = engine.place_limit("B", 100, 2, "GTC")
    assert fills == []
    add(engine, 2, 3)
    return engine, own


# Each case is a list of steps: an event (action, side, price, size, order_id), then
# the bid and ask depth and the own order's size_ahead expected after it.
SANDWICH_CASES = {
    "cancel-keeps-place": [
        (("cancel", "B", 100, 2, 1), [(100, 8)], [], 3),
        (("cancel", "B", 100, 1, 1), [(100, 7)], [], 2),
    ],
    "cancel-behind-own": [
        (("cancel", "B", 100, 1, 2), [(100, 9)], [], 5),
    ],
    "cancel-more-than-remaining": [
        (("cancel", "B", 100, 10, 1), [(100, 5)], [], 0),
        # The record is gone: a further cancel for the id touches only the aggregate.
        (("cancel", "B", 100, 1, 1), [(100, 4)], [], 0),
    ],
    "cancel-uses-record-side-and-price": [
        (("cancel", "A", 105, 2, 1), [(100, 8)], [], 3),
    ],
    "cancel-negative-grows-order": [
        (("cancel", "B", 100, -3, 1), [(100, 13)], [], 8),
    ],
    "cancel-unknown-id": [
        (("cancel", "B", 100, 2, 99), [(100, 8)], [], 5),
    ],
    "cancel-unknown-id-no-level": [
        (("cancel", "B", 101, 2, 99), [(100, 10)], [], 5),
        (("cancel", "A", 100, 2, 99), [(100, 10)], [], 5),
    ],
    "cancel-unknown-id-erases-level": [
        (("cancel", "B", 100, 10, 99), [], [], 5),
        (("add", "B", 100, 4, 3), [(100, 4)], [], 5),
    ],
    "modify-up-keeps-place": [
        (("modify", "B", 100, 7, 1), [(100, 12)], [], 7),
    ],
    "modify-down-keeps-place": [
        (("modify", "B", 100, 1, 1), [(100, 6)], [], 1),
        (("modify", "B", 100, 4, 1), [(100, 9)], [], 4),
    ],
    "modify-same-size": [
        (("modify", "B", 100, 5, 1), [(100, 10)], [], 5),
    ],
    "modify-to-zero-removes": [
        (("modify", "B", 100, 0, 1), [(100, 5)], [], 0),
        (("cancel", "B", 100, 1, 1), [(100, 4)], [], 0),
    ],
    "modify-price-loses-place": [
        (("modify", "B", 101, 5, 1), [(101, 5), (100, 5)], [], 0),
        (("modify", "B", 100, 5, 1), [(100, 10)], [], 0),
    ],
    "modify-price-new-size": [
        (("modify", "B", 99, 8, 1), [(100, 5), (99, 8)], [], 0),
    ],
    "modify-side-loses-place": [
        (("modify", "A", 100, 5, 1), [(100, 5)], [(100, 5)], 0),
        (("modify", "B", 100, 6, 1), [(100, 11)], [], 0),
    ],
    "modify-unknown-id-adds": [
        (("modify", "B", 100, 4, 99), [(100, 14)], [], 5),
        (("modify", "A", 101, 4, 98), [(100, 14)], [(101, 4)], 5),
    ],
    "modify-move-with-zero": [
        (("modify", "B", 102, 0, 1), [(100, 5)], [], 0),
        # The zero-size record still exists: this cancel takes nothing and ends it.
        (("cancel", "B", 100, 3, 1), [(100, 5)], [], 0),
        (("cancel", "B", 100, 3, 1), [(100, 2)], [], 0),
    ],
    "add-goes-to-back": [
        (("add", "B", 100, 4, 3), [(100, 14)], [], 5),
    ],
    "repeated-add-same-level": [
        # The record takes the new size; the earlier entry and its 5 stay in place.
        (("add", "B", 100, 4, 1), [(100, 14)], [], 4),
        # Cancelling the record removes every entry of the id; the 5 stays behind.
        (("cancel", "B", 100, 4, 1), [(100, 10)], [], 0),
    ],
    "repeated-add-other-level": [
        # The entry left at 100 now reads the record at 101; once that record is
        # cancelled the entry is stale and the earlier 5 stay in the aggregate.
        (("add", "B", 101, 3, 1), [(101, 3), (100, 10)], [], 3),
        (("cancel", "B", 101, 3, 1), [(100, 10)], [], 0),
    ],
    "trade-market-orders-only": [
        (("trade", "B", 100, 4, 77), [(100, 6)], [], 1),
        (("trade", "B", 100, 1, 2), [(100, 5)], [], 0),
    ],
}


@pytest.mark.parametrize("steps", SANDWICH_CASES.values(), ids=SANDWICH_CASES.keys())
def test_event_steps(sandwich, steps):
    engine, own = sandwich
    for ts, (event, bids, asks, ahead) in enumerate(steps, start=1):
        assert engine.apply_event(ts, *event) == []
        assert engine.book_depth(10) == (bids, asks), event
        assert engine.own_orders() == [(own, "B", 100, 2, ahead)], event


def test_modify_move_with_zero_leaves_no_level(sandwich):
    engine, _ = sandwich
    engine.apply_event(1, "modify", "A", 102, 0, 1)
    assert engine.book_depth(10) == ([(100, 5)], [])
    assert engine.book_top() == (100, -1)


def test_cancel_negative_size_stops_at_int32_max(sandwich):
    engine, own = sandwich
    engine.apply_event(1, "modify", "B", 100, INT32_MAX - 10, 1)
    assert engine.book_depth(1) == ([(100, INT32_MAX - 5)], [])

    # Only 10 fit: the order and the level both grow by 10.
    engine.apply_event(2, "cancel", "B", 100, -100, 1)
    assert engine.own_orders() == [(own, "B", 100, 2, INT32_MAX)]
    assert engine.book_depth(1) == ([(100, INT32_MAX + 5)], [])

    engine.apply_event(3, "cancel", "B", 100, -1, 1)
    assert engine.own_orders() == [(own, "B", 100, 2, INT32_MAX)]
    assert engine.book_depth(1) == ([(100, INT32_MAX + 5)], [])

    engine.apply_event(4, "cancel", "B", 100, INT32_MAX, 1)
    assert engine.own_orders() == [(own, "B", 100, 2, 0)]
    assert engine.book_depth(1) == ([(100, 5)], [])


def test_market_orders_keep_their_side_character(engine):
    add(engine, 1, 4, price=101, side="X")
    # A trade on 'A' does not reach the queue kept under 'X'.
    engine.apply_event(1, "trade", "A", 101, 4, 0)
    assert engine.book_depth(5) == ([], [(101, 4)])
    engine.apply_event(2, "trade", "X", 101, 3, 0)
    assert engine.book_depth(5) == ([], [(101, 1)])
    # A cancel finds the record whatever side the event names.
    engine.apply_event(3, "cancel", "B", 101, 1, 1)
    assert engine.book_depth(5) == ([], [])


# ---- the clock -----------------------------------------------------------------


def clock_of(engine):
    """Reads the clock through the stamp of an own market buy's fill."""
    fills = engine.place_market("B", 1)
    assert len(fills) == 1
    return fills[0].ts_ns


def test_event_sets_clock_even_backwards(engine):
    add(engine, 1, 5, price=101, side="A", ts=50)
    add(engine, 2, 5, price=102, side="A", ts=40)
    assert engine.book_depth(5) == ([], [(101, 5), (102, 5)])
    assert clock_of(engine) == 40
    engine.advance_time(45)
    assert clock_of(engine) == 45
    with pytest.raises(RuntimeError, match=r"^cannot move engine time backwards$"):
        engine.advance_time(44)


@pytest.mark.parametrize("action", ["cancel", "modify", "trade"])
def test_every_action_sets_clock(engine, action):
    add(engine, 1, 5, price=101, side="A", ts=50)
    engine.apply_event(30, action, "B", 90, 1, 99)
    assert clock_of(engine) == 30


@pytest.mark.parametrize("word", ["Add", "delete", "", "ADD", "add ", "T", "fill"])
def test_unknown_action_word_changes_nothing(engine, word):
    add(engine, 1, 5, price=101, side="A", ts=50)
    with pytest.raises(RuntimeError, match=r"^unknown MBO action$"):
        engine.apply_event(70, word, "A", 101, 3, 2)
    assert engine.book_depth(5) == ([], [(101, 5)])
    assert clock_of(engine) == 50
