"""Level aggregates, book queries and the engine clock."""

import pytest

from conftest import FIRST_OWN_ID, add, fill_tuples

INT32_MAX = 2**31 - 1


def rest(engine, side, price, size):
    """Rests an own GTC limit order that is expected not to trade; returns its id."""
    order_id, fills = engine.place_limit(side, price, size, "GTC")
    assert fills == [] and order_id != -1
    return order_id


# ---- a new engine --------------------------------------------------------------


def test_new_engine_is_empty(engine):
    assert engine.book_top() == (-1, -1)
    assert engine.book_depth(5) == ([], [])
    assert engine.position() == 0
    assert engine.own_orders() == []
    assert engine.place_market("B", 1) == []


def test_first_own_order_gets_first_id(engine):
    assert rest(engine, "B", 100, 1) == FIRST_OWN_ID


# ---- book_top and book_depth ---------------------------------------------------


@pytest.fixture
def five_levels(engine):
    """Bids at 100 and 99, asks at 101, 102 and 103, added out of price order."""
    for order_id, (side, price, size) in enumerate(
        [("A", 102, 7), ("B", 99, 4), ("A", 103, 9), ("B", 100, 3), ("A", 101, 5)], start=1
    ):
        add(engine, order_id, size, price=price, side=side)
    return engine


@pytest.mark.parametrize(
    "n, bids, asks",
    [
        (0, [], []),
        (1, [(100, 3)], [(101, 5)]),
        (2, [(100, 3), (99, 4)], [(101, 5), (102, 7)]),
        (3, [(100, 3), (99, 4)], [(101, 5), (102, 7), (103, 9)]),
        (10, [(100, 3), (99, 4)], [(101, 5), (102, 7), (103, 9)]),
        # Far more levels than exist: only the existing ones, without a huge allocation.
        (INT32_MAX, [(100, 3), (99, 4)], [(101, 5), (102, 7), (103, 9)]),
    ],
)
def test_book_depth_best_first_up_to_n(five_levels, n, bids, asks):
    assert five_levels.book_depth(n) == (bids, asks)
    assert five_levels.book_top() == (100, 101)


def test_book_depth_negative_n_raises(five_levels):
    with pytest.raises(ValueError, match=r"^vector::reserve$"):
        five_levels.book_depth(-1)
    assert five_levels.book_depth(1) == ([(100, 3)], [(101, 5)])


@pytest.mark.parametrize(
    "side, price, top",
    [("B", 100, (100, -1)), ("A", 101, (-1, 101))],
    ids=["bids-only", "asks-only"],
)
def test_book_top_answers_each_side_alone(engine, side, price, top):
    add(engine, 1, 5, price=price, side=side)
    assert engine.book_top() == top


def test_queries_do_not_change_the_book(five_levels):
    before = five_levels.book_depth(10)
    five_levels.book_top()
    five_levels.book_depth(1)
    five_levels.position()
    assert five_levels.book_depth(10) == before


# ---- level aggregates ----------------------------------------------------------


@pytest.mark.parametrize("side", ["A", "X", "b", "S", "N", " "])
def test_any_side_other_than_B_is_an_ask_level(engine, side):
    add(engine, 1, 3, price=99, side=side)
    assert engine.book_depth(5) == ([], [(99, 3)])
    assert engine.book_top() == (-1, 99)


def test_ask_level_sums_all_non_bid_characters(engine):
    add(engine, 1, 3, price=101, side="A")
    add(engine, 2, 2, price=101, side="X")
    add(engine, 3, 4, price=101, side="B")
    assert engine.book_depth(5) == ([(101, 4)], [(101, 5)])


@pytest.mark.parametrize(
    "events, bids",
    [
        ([("add", 100, 5, 1), ("add", 100, 3, 2)], [(100, 8)]),
        # A size that takes the level to zero or below erases it.
        ([("add", 100, 5, 1), ("add", 100, -5, 2)], []),
        ([("add", 100, 5, 1), ("add", 100, -7, 2)], []),
        # Zero or negative size never leaves a new level behind.
        ([("add", 100, 0, 1)], []),
        ([("add", 100, -4, 1)], []),
        ([("add", 100, -4, 1), ("add", 100, 6, 2)], [(100, 6)]),
        # Cancelling size the engine never saw only touches an existing level.
        ([("add", 100, 5, 1), ("cancel", 101, 2, 9)], [(100, 5)]),
        ([("add", 100, 5, 1), ("cancel", 100, 9, 9)], []),
    ],
    ids=[
        "sums",
        "to-zero",
        "below-zero",
        "zero-add",
        "negative-add",
        "negative-then-positive",
        "cancel-no-level",
        "cancel-below-zero",
    ],
)
def test_level_aggregate_rules(engine, events, bids):
    for action, price, size, order_id in events:
        engine.apply_event(0, action, "B", price, size, order_id)
    assert engine.book_depth(5) == (bids, [])


class TestAggregatesBeyond32Bits:
    """Level sizes are 64-bit: many large orders at one price sum exactly."""

    @pytest.fixture
    def big_level(self, engine):
        add(engine, 1, INT32_MAX)
        add(engine, 2, INT32_MAX)
        return engine

    def test_two_max_orders_sum_exactly(self, big_level):
        bids, _ = big_level.book_depth(1)
        assert bids == [(100, 2**32 - 2)]
        assert type(bids[0][1]) is int

    def test_third_order_keeps_growing(self, big_level):
        add(big_level, 3, INT32_MAX)
        assert big_level.book_depth(1) == ([(100, 3 * INT32_MAX)], [])

    @pytest.mark.parametrize(
        "event, aggregate",
        [
            (("trade", 5, 77), 2**32 - 7),
            (("cancel", 100, 1), 2**32 - 102),
            (("cancel", INT32_MAX, 2), INT32_MAX),
            (("cancel", 10, 99), 2**32 - 12),  # unknown id: aggregate only
            (("modify", 1, 1), INT32_MAX + 1),
        ],
        ids=["trade", "cancel", "cancel-whole-order", "cancel-unknown", "modify-down"],
    )
    def test_reductions_keep_the_level(self, big_level, event, aggregate):
        action, size, order_id = event
        big_level.apply_event(1, action, "B", 100, size, order_id)
        assert big_level.book_depth(1) == ([(100, aggregate)], [])

    def test_size_ahead_beyond_32_bits(self, big_level):
        own = rest(big_level, "B", 100, 1)
        assert big_level.own_orders() == [(own, "B", 100, 1, 2**32 - 2)]
        assert big_level.book_depth(1) == ([(100, 2**32 - 1)], [])

    def test_trade_through_both_orders_reaches_own_order(self, big_level):
        own = rest(big_level, "B", 100, 3)
        big_level.apply_event(7, "trade", "B", 100, INT32_MAX, 0)
        assert big_level.own_orders() == [(own, "B", 100, 3, INT32_MAX)]
        fills = big_level.apply_event(8, "trade", "B", 100, INT32_MAX, 0)
        assert fill_tuples(fills) == []
        fills = big_level.apply_event(9, "trade", "B", 100, 2, 0)
        assert fill_tuples(fills) == [(own, "B", 100, 2, 9)]
        assert big_level.book_depth(1) == ([(100, 1)], [])


# ---- the clock -----------------------------------------------------------------


def clock_of(engine):
    """Reads the clock through the stamp of an own market buy's fill.

    Needs ask liquidity; takes one unit of it.
    """
    fills = engine.place_market("B", 1)
    assert len(fills) == 1
    return fills[0].ts_ns


@pytest.fixture
def asks(engine):
    add(engine, 1, 10, price=101, side="A", ts=0)
    return engine


def test_advance_time_moves_clock(asks):
    asks.advance_time(10)
    assert clock_of(asks) == 10


def test_advance_time_to_same_time_is_accepted(asks):
    asks.advance_time(10)
    asks.advance_time(10)
    assert clock_of(asks) == 10


@pytest.mark.parametrize("earlier", [9, 0, -1, -(2**63)])
def test_advance_time_backwards_raises_and_keeps_clock(asks, earlier):
    asks.advance_time(10)
    with pytest.raises(RuntimeError, match=r"^cannot move engine time backwards$"):
        asks.advance_time(earlier)
    assert clock_of(asks) == 10
    asks.advance_time(11)
    assert clock_of(asks) == 11


def test_advance_time_accepts_extreme_future(asks):
    asks.advance_time(2**63 - 1)
    assert clock_of(asks) == 2**63 - 1


def test_placing_orders_does_not_move_clock(asks):
    asks.advance_time(25)
    rest(asks, "B", 90, 2)
    assert clock_of(asks) == 25
    assert clock_of(asks) == 25
