"""Own orders: matching, resting, cancelling and reporting them."""

import pytest

from conftest import FIRST_OWN_ID, add, fill_tuples

NOW = 500  # engine clock while own orders are placed


def state(engine):
    """Everything an own-order call may change, as one comparable value."""
    return (engine.book_depth(100), engine.position(), engine.own_orders())


@pytest.fixture
def asks(engine):
    """Asks 99 x 3, 100 x 4, 101 x 10, one market-data order each; clock at NOW."""
    add(engine, 1, 3, price=99, side="A")
    add(engine, 2, 4, price=100, side="A")
    add(engine, 3, 10, price=101, side="A")
    engine.advance_time(NOW)
    return engine


@pytest.fixture
def bids(engine):
    """Bids 100 x 5, 99 x 5, 98 x 4, one market-data order each; clock at NOW."""
    add(engine, 11, 5, price=100, side="B")
    add(engine, 12, 5, price=99, side="B")
    add(engine, 13, 4, price=98, side="B")
    engine.advance_time(NOW)
    return engine


# ---- matching ---------------------------------------------------------------


@pytest.mark.parametrize(
    "limit, size, fills, asks_after",
    [
        # Levels up to and including the limit trade; the one beyond is untouched.
        (100, 5, [(99, 3), (100, 2)], [(100, 2), (101, 10)]),
        (100, 7, [(99, 3), (100, 4)], [(101, 10)]),
        (99, 2, [(99, 2)], [(99, 1), (100, 4), (101, 10)]),
        (98, 5, [], [(99, 3), (100, 4), (101, 10)]),
        (2**63 - 1, 20, [(99, 3), (100, 4), (101, 10)], []),
    ],
)
def test_limit_buy_walks_asks_up_to_its_limit(asks, limit, size, fills, asks_after):
    order_id, got = asks.place_limit("B", limit, size, "IOC")
    assert order_id == -1
    assert fill_tuples(got) == [(FIRST_OWN_ID, "B", p, s, NOW) for p, s in fills]
    assert asks.book_depth(10) == ([], asks_after)
    assert asks.position() == sum(s for _, s in fills)


@pytest.mark.parametrize(
    "limit, size, fills, bids_after",
    [
        (99, 7, [(100, 5), (99, 2)], [(99, 3), (98, 4)]),
        (99, 20, [(100, 5), (99, 5)], [(98, 4)]),
        (100, 3, [(100, 3)], [(100, 2), (99, 5), (98, 4)]),
        (101, 3, [], [(100, 5), (99, 5), (98, 4)]),
        (1, 20, [(100, 5), (99, 5), (98, 4)], []),
    ],
)
def test_limit_sell_walks_bids_down_to_its_limit(bids, limit, size, fills, bids_after):
    order_id, got = bids.place_limit("A", limit, size, "IOC")
    assert order_id == -1
    assert fill_tuples(got) == [(FIRST_OWN_ID, "A", p, s, NOW) for p, s in fills]
    assert bids.book_depth(10) == (bids_after, [])
    assert bids.position() == -sum(s for _, s in fills)


def test_market_buy_walks_whole_side_and_drops_the_rest(asks):
    fills = asks.place_market("B", 40)
    assert fill_tuples(fills) == [
        (FIRST_OWN_ID, "B", 99, 3, NOW),
        (FIRST_OWN_ID, "B", 100, 4, NOW),
        (FIRST_OWN_ID, "B", 101, 10, NOW),
    ]
    assert asks.book_depth(10) == ([], [])
    assert asks.book_top() == (-1, -1)
    assert asks.own_orders() == []
    assert asks.position() == 17
    # The market-data orders it consumed are gone: a trade there fills nothing.
    assert asks.apply_event(600, "trade", "A", 101, 10, 0) == []


def test_market_sell_walks_bids_from_the_top(bids):
    fills = bids.place_market("S", 12)
    assert fill_tuples(fills) == [
        (FIRST_OWN_ID, "S", 100, 5, NOW),
        (FIRST_OWN_ID, "S", 99, 5, NOW),
        (FIRST_OWN_ID, "S", 98, 2, NOW),
    ]
    assert bids.book_depth(10) == ([(98, 2)], [])
    assert bids.position() == -12


@pytest.mark.parametrize("side", ["B", "A"])
def test_market_order_against_empty_side_still_takes_an_id(engine, side):
    assert engine.place_market(side, 5) == []
    assert engine.position() == 0
    order_id, fills = engine.place_limit("B", 100, 1, "GTC")
    assert order_id == FIRST_OWN_ID + 1
    assert fills == []


def test_market_order_reduces_front_order_which_keeps_its_place(asks):
    # Own sell resting behind market order 2 (size 4) at ask 100.
    own, _ = asks.place_limit("A", 100, 2, "GTC")
    assert asks.own_orders() == [(own, "A", 100, 2, 4)]
    asks.place_market("B", 5)  # 3 at 99, then 2 of order 2's 4
    assert asks.book_depth(10) == ([], [(100, 4), (101, 10)])
    assert asks.own_orders() == [(own, "A", 100, 2, 2)]
    # Order 2 is still at the front with 2: a trade of 2 uses it up, the next reaches us.
    assert asks.apply_event(600, "trade", "A", 100, 2, 0) == []
    assert fill_tuples(asks.apply_event(700, "trade", "A", 100, 1, 0)) == [(own, "A", 100, 1, 700)]
    assert asks.position() == 5 - 1


def test_market_order_shrinks_the_market_data_record(asks):
    asks.place_market("B", 4)  # 3 at 99, 1 of order 2
    # Order 2 has 3 left: a cancel of 10 takes only those 3 and clears the level.
    asks.apply_event(600, "cancel", "A", 100, 10, 2)
    assert asks.book_depth(10) == ([], [(101, 10)])


# ---- sides of incoming orders -----------------------------------------------


@pytest.mark.parametrize("side", ["S", "b", "A", "\xe9", "X"])
def test_any_side_but_B_sells_and_fills_carry_the_callers_side(bids, side):
    order_id, fills = bids.place_limit(side, 99, 12, "GTC")
    assert fill_tuples(fills) == [
        (FIRST_OWN_ID, side, 100, 5, NOW),
        (FIRST_OWN_ID, side, 99, 5, NOW),
    ]
    assert bids.position() == -10
    # The remainder rests on the ask side as 'A', whatever the caller wrote.
    assert order_id == FIRST_OWN_ID
    assert bids.own_orders() == [(order_id, "A", 99, 2, 0)]
    assert bids.book_depth(10) == ([(98, 4)], [(99, 2)])
    # It sits in the 'A' queue, so an 'A' trade fills it with side 'A'.
    assert fill_tuples(bids.apply_event(600, "trade", "A", 99, 5, 0)) == [
        (order_id, "A", 99, 2, 600)
    ]
    assert bids.position() == -12


@pytest.mark.parametrize("side", ["S", "b", "\xe9"])
def test_market_sell_fills_carry_the_callers_side(bids, side):
    fills = bids.place_market(side, 6)
    assert [f.side for f in fills] == [side, side]
    assert bids.position() == -6


def test_fills_carry_the_clock_not_event_time(asks):
    asks.advance_time(1_234)
    _, fills = asks.place_limit("B", 101, 2, "GTC")
    assert [f.ts_ns for f in fills] == [1_234]
    # An event moves the clock (even backwards); the next order is stamped with it.
    asks.apply_event(50, "add", "B", 90, 1, 99)
    assert [f.ts_ns for f in asks.place_market("B", 1)] == [50]


# ---- resting ------------------------------------------------------------------


def test_gtc_remainder_rests_at_back_of_queue_and_trades_fill_it_in_order(asks):
    add(asks, 21, 3, price=98, side="B", ts=NOW)
    order_id, fills = asks.place_limit("B", 100, 10, "GTC")
    assert fill_tuples(fills) == [
        (FIRST_OWN_ID, "B", 99, 3, NOW),
        (FIRST_OWN_ID, "B", 100, 4, NOW),
    ]
    assert order_id == FIRST_OWN_ID
    assert asks.book_depth(10) == ([(100, 3), (98, 3)], [(101, 10)])
    assert asks.own_orders() == [(order_id, "B", 100, 3, 0)]
    assert asks.position() == 7

    # A second own bid at 98 queues behind market order 21, then a market order joins.
    second, _ = asks.place_limit("B", 98, 2, "GTC")
    add(asks, 22, 5, price=98, side="B", ts=NOW)
    assert asks.own_orders() == [(order_id, "B", 100, 3, 0), (second, "B", 98, 2, 3)]

    assert asks.apply_event(600, "trade", "B", 98, 2, 0) == []
    assert fill_tuples(asks.apply_event(610, "trade", "B", 98, 2, 0)) == [(second, "B", 98, 1, 610)]
    assert asks.own_orders() == [(order_id, "B", 100, 3, 0), (second, "B", 98, 1, 0)]
    # The trade finishes our order first, then takes from order 22 behind it.
    assert fill_tuples(asks.apply_event(620, "trade", "B", 98, 4, 0)) == [(second, "B", 98, 1, 620)]
    assert asks.book_depth(10) == ([(100, 3), (98, 2)], [(101, 10)])
    assert asks.position() == 7 + 2


def test_gtc_against_empty_side_rests_whole_size_behind_queue(engine):
    add(engine, 1, 4, price=100, side="B")
    add(engine, 2, 6, price=100, side="B")
    order_id, fills = engine.place_limit("B", 100, 5, "GTC")
    assert (order_id, fills) == (FIRST_OWN_ID, [])
    assert engine.own_orders() == [(order_id, "B", 100, 5, 10)]
    assert engine.book_depth(10) == ([(100, 15)], [])
    # Trades reach it only after the 10 ahead; the surplus of the last one is dropped.
    assert engine.apply_event(1, "trade", "B", 100, 10, 0) == []
    assert fill_tuples(engine.apply_event(2, "trade", "B", 100, 7, 0)) == [(order_id, "B", 100, 5, 2)]
    assert engine.own_orders() == []
    assert engine.book_depth(10) == ([], [])
    assert engine.position() == 5


def test_fully_filled_gtc_returns_minus_one_and_rests_nothing(asks):
    order_id, fills = asks.place_limit("B", 100, 5, "GTC")
    assert order_id == -1
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 99, 3, NOW), (FIRST_OWN_ID, "B", 100, 2, NOW)]
    assert asks.own_orders() == []
    assert asks.book_depth(10) == ([], [(100, 2), (101, 10)])


@pytest.mark.parametrize("tif", ["IOC", "gtc", "", "FOK", "GTC ", " GTC", "GT"])
def test_time_in_force_other_than_gtc_is_immediate_or_cancel(asks, tif):
    order_id, fills = asks.place_limit("B", 100, 10, tif)
    assert order_id == -1
    # Partial fills stand: there is no fill-or-kill.
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 99, 3, NOW), (FIRST_OWN_ID, "B", 100, 4, NOW)]
    assert asks.own_orders() == []
    assert asks.book_depth(10) == ([], [(101, 10)])
    assert asks.position() == 7
    # The id was consumed all the same.
    assert asks.place_limit("B", 50, 1, "GTC")[0] == FIRST_OWN_ID + 1


@pytest.mark.parametrize("tif", ["IOC", "FOK", ""])
def test_non_gtc_against_empty_side_does_nothing_but_take_an_id(engine, tif):
    assert engine.place_limit("B", 100, 5, tif) == (-1, [])
    assert state(engine) == (([], []), 0, [])
    assert engine.place_limit("A", 100, 5, "GTC")[0] == FIRST_OWN_ID + 1


# ---- ids and validation --------------------------------------------------------


def test_ids_count_up_over_accepted_orders_of_every_kind(asks):
    placed = [
        asks.place_limit("B", 50, 1, "GTC")[0],  # rests
        asks.place_limit("B", 99, 1, "IOC")[1][0].order_id,  # filled, IOC
        asks.place_market("B", 1)[0].order_id,  # market
        asks.place_limit("B", 99, 1, "GTC")[1][0].order_id,  # fully filled GTC
        asks.place_limit("A", 200, 1, "GTC")[0],  # rests on the ask side
        asks.place_limit("B", 10, 1, "FOK")[0],  # nothing at all: -1, id still used
        asks.place_limit("B", 60, 1, "GTC")[0],
    ]
    assert placed == [FIRST_OWN_ID + i for i in range(5)] + [-1, FIRST_OWN_ID + 6]


@pytest.mark.parametrize(
    "call, args, message",
    [
        ("place_limit", ("B", 100, 0, "GTC"), "size must be positive"),
        ("place_limit", ("B", 100, -3, "GTC"), "size must be positive"),
        ("place_limit", ("A", 100, -(2**31), "GTC"), "size must be positive"),
        # Size is checked before price.
        ("place_limit", ("B", 0, 0, "GTC"), "size must be positive"),
        ("place_limit", ("A", -5, -1, "IOC"), "size must be positive"),
        ("place_limit", ("B", 0, 5, "GTC"), "price must be positive"),
        ("place_limit", ("A", 0, 5, "GTC"), "price must be positive"),
        ("place_limit", ("A", -(2**63), 5, "IOC"), "price must be positive"),
        ("place_market", ("B", 0), "size must be positive"),
        ("place_market", ("A", -1), "size must be positive"),
    ],
)
def test_rejected_orders_change_nothing_and_take_no_id(engine, call, args, message):
    # A two-sided book with a resting own order, so a sell at price 0 would match if
    # the check came late.
    add(engine, 1, 5, price=100, side="B")
    add(engine, 2, 5, price=101, side="A")
    own, _ = engine.place_limit("B", 99, 2, "GTC")
    engine.advance_time(NOW)
    before = state(engine)
    with pytest.raises(RuntimeError) as info:
        getattr(engine, call)(*args)
    assert str(info.value) == message
    assert state(engine) == before
    assert engine.place_limit("B", 90, 1, "GTC")[0] == own + 1


@pytest.mark.parametrize("side", ["", "BB", None, "\u0100"])
def test_rejected_side_takes_no_id(asks, side):
    before = state(asks)
    with pytest.raises(ValueError):
        asks.place_limit(side, 100, 5, "GTC")
    with pytest.raises(ValueError):
        asks.place_market(side, 5)
    assert state(asks) == before
    assert asks.place_limit("B", 50, 1, "GTC")[0] == FIRST_OWN_ID


# ---- self-match ----------------------------------------------------------------


def test_self_match_fills_both_own_orders_but_returns_only_the_incoming_one(engine):
    sell, _ = engine.place_limit("A", 100, 2, "GTC")
    engine.advance_time(NOW)
    buy, fills = engine.place_limit("B", 100, 5, "GTC")
    assert buy == sell + 1
    assert fill_tuples(fills) == [(buy, "B", 100, 2, NOW)]
    # The resting sell's fill is logged, not returned; it shows in position and own_orders.
    assert engine.position() == 0
    assert engine.own_orders() == [(buy, "B", 100, 3, 0)]
    assert engine.book_depth(10) == ([(100, 3)], [])
    assert engine.cancel(sell) is False
    # Later event calls report only their own fills, never the earlier one.
    assert engine.apply_event(600, "add", "A", 105, 1, 7) == []
    assert fill_tuples(engine.apply_event(700, "trade", "B", 100, 1, 0)) == [(buy, "B", 100, 1, 700)]
    assert engine.apply_event(800, "trade", "A", 105, 1, 0) == []
    assert engine.position() == 1


def test_self_match_against_part_of_a_resting_own_order(engine):
    add(engine, 1, 1, price=100, side="A")
    sell, _ = engine.place_limit("A", 100, 5, "GTC")
    fills = engine.place_market("B", 3)  # 1 from order 1, then 2 of our sell
    assert fill_tuples(fills) == [(sell + 1, "B", 100, 3, 0)]
    assert engine.own_orders() == [(sell, "A", 100, 3, 0)]
    assert engine.book_depth(10) == ([], [(100, 3)])
    assert engine.position() == 3 - 2


# ---- cancel --------------------------------------------------------------------


def test_cancel_returns_true_once_then_false(engine):
    add(engine, 1, 4, price=100, side="B")
    own, _ = engine.place_limit("B", 100, 3, "GTC")
    assert engine.book_depth(10) == ([(100, 7)], [])
    assert engine.cancel(own) is True
    assert engine.own_orders() == []
    assert engine.book_depth(10) == ([(100, 4)], [])
    assert engine.cancel(own) is False
    assert engine.book_depth(10) == ([(100, 4)], [])


def test_cancel_of_the_only_order_clears_the_level(engine):
    own, _ = engine.place_limit("A", 100, 3, "GTC")
    assert engine.book_top() == (-1, 100)
    assert engine.cancel(own) is True
    assert engine.book_top() == (-1, -1)
    assert engine.book_depth(10) == ([], [])


@pytest.mark.parametrize(
    "target",
    [
        "minus_one",
        "never_issued",
        "market_data_id",
        "market_data_id_in_own_range",
        "filled_own",
        "ioc_own",
        "cancelled_own",
    ],
)
def test_cancel_of_anything_but_a_resting_own_order_is_false(engine, target):
    add(engine, 5, 4, price=100, side="B")
    add(engine, FIRST_OWN_ID + 50, 2, price=101, side="A")
    filled, _ = engine.place_limit("A", 102, 1, "GTC")
    engine.apply_event(1, "trade", "A", 102, 1, 0)
    ioc_fills = engine.place_market("A", 1)  # takes 1 of order 5
    cancelled, _ = engine.place_limit("B", 90, 1, "GTC")
    engine.cancel(cancelled)
    resting, _ = engine.place_limit("B", 99, 2, "GTC")
    ids = {
        "minus_one": -1,
        "never_issued": resting + 1,
        "market_data_id": 5,
        "market_data_id_in_own_range": FIRST_OWN_ID + 50,
        "filled_own": filled,
        "ioc_own": ioc_fills[0].order_id,
        "cancelled_own": cancelled,
    }
    before = state(engine)
    assert engine.cancel(ids[target]) is False
    assert state(engine) == before
    assert engine.own_orders() == [(resting, "B", 99, 2, 0)]


def test_cancel_of_partly_filled_order_takes_only_what_remains(engine):
    own, _ = engine.place_limit("B", 100, 5, "GTC")
    add(engine, 1, 4, price=100, side="B")
    engine.apply_event(1, "trade", "B", 100, 2, 0)
    assert engine.own_orders() == [(own, "B", 100, 3, 0)]
    assert engine.book_depth(10) == ([(100, 7)], [])
    assert engine.cancel(own) is True
    assert engine.book_depth(10) == ([(100, 4)], [])
    assert engine.position() == 2


def test_cancel_moves_orders_behind_up(engine):
    add(engine, 1, 3, price=100, side="B")
    first, _ = engine.place_limit("B", 100, 4, "GTC")
    add(engine, 2, 2, price=100, side="B")
    second, _ = engine.place_limit("B", 100, 1, "GTC")
    assert engine.own_orders() == [(first, "B", 100, 4, 3), (second, "B", 100, 1, 9)]
    assert engine.cancel(first) is True
    assert engine.own_orders() == [(second, "B", 100, 1, 5)]
    # The queue kept its order: a trade of 5 now reaches our second order next.
    assert engine.apply_event(1, "trade", "B", 100, 5, 0) == []
    assert fill_tuples(engine.apply_event(2, "trade", "B", 100, 1, 0)) == [(second, "B", 100, 1, 2)]


# ---- own_orders report -----------------------------------------------------------


def test_own_orders_empty_on_new_engine(engine):
    assert engine.own_orders() == []


def test_own_orders_rows_in_id_order_across_sides_and_prices(engine):
    placed = [
        ("A", 105, 1),
        ("B", 95, 2),
        ("A", 103, 3),
        ("B", 97, 4),
        ("S", 104, 5),
        ("B", 95, 6),
    ]
    ids = [engine.place_limit(side, price, size, "GTC")[0] for side, price, size in placed]
    assert ids == [FIRST_OWN_ID + i for i in range(6)]
    assert engine.own_orders() == [
        (ids[0], "A", 105, 1, 0),
        (ids[1], "B", 95, 2, 0),
        (ids[2], "A", 103, 3, 0),
        (ids[3], "B", 97, 4, 0),
        (ids[4], "A", 104, 5, 0),
        (ids[5], "B", 95, 6, 2),
    ]
    assert engine.book_depth(10) == ([(97, 4), (95, 8)], [(103, 3), (104, 5), (105, 1)])


def test_size_ahead_follows_the_queue(engine):
    add(engine, 1, 3)
    add(engine, 2, 4)
    own, _ = engine.place_limit("B", 100, 5, "GTC")
    add(engine, 3, 9)  # behind us: never counts

    steps = [
        (None, 7),
        (("trade", "B", 100, 5, 0), 2),  # order 1 gone, order 2 left with 2
        (("modify", "B", 100, 6, 2), 6),  # grows in place
        (("cancel", "B", 100, 1, 2), 5),  # partial cancel
        (("modify", "B", 101, 5, 2), 0),  # moves away: leaves our queue
        (("add", "B", 100, 8, 4), 0),  # joins behind
        (("trade", "B", 100, 2, 0), 0),  # reaches us at the front
    ]
    for event, size_ahead in steps:
        if event is not None:
            engine.apply_event(1, *event)
        [row] = engine.own_orders()
        assert row[0] == own and row[4] == size_ahead, event
    assert engine.own_orders() == [(own, "B", 100, 3, 0)]


def test_size_ahead_counts_earlier_own_order_and_ignores_stale_entries(engine):
    add(engine, 1, 5, price=100, side="A")
    first, _ = engine.place_limit("A", 100, 2, "GTC")
    second, _ = engine.place_limit("S", 100, 3, "GTC")
    assert engine.own_orders() == [(first, "A", 100, 2, 5), (second, "A", 100, 3, 7)]
    # Order 1 is re-added elsewhere: its old entry at 100 now counts the new record.
    add(engine, 1, 1, price=110, side="A")
    assert engine.own_orders() == [(first, "A", 100, 2, 1), (second, "A", 100, 3, 3)]
    # Once that record is gone the old entry is stale and counts nothing.
    engine.apply_event(1, "cancel", "A", 110, 1, 1)
    assert engine.own_orders() == [(first, "A", 100, 2, 0), (second, "A", 100, 3, 2)]


def test_size_ahead_beyond_32_bits_is_exact(engine):
    big = 2**31 - 1
    add(engine, 1, big)
    add(engine, 2, big)
    add(engine, 3, big)
    own, _ = engine.place_limit("B", 100, 7, "GTC")
    assert engine.own_orders() == [(own, "B", 100, 7, 3 * big)]
    assert engine.book_depth(1) == ([(100, 3 * big + 7)], [])
    engine.apply_event(1, "trade", "B", 100, big, 0)
    assert engine.own_orders() == [(own, "B", 100, 7, 2 * big)]


# ---- shown size never fills twice ------------------------------------------------
#
# Level aggregates can hold size with no queue behind it: an add whose side is not
# 'A' counts on the ask side but queues under its own character, and a cancel of an
# unknown id with a negative size grows a level without any order. An own order
# credited with such size takes it off the level, so it cannot be taken again.

SHOWN_ONLY_CASES = {
    "ask_without_queue_fills_once": (
        [("add", "X", 100, 6, 1)],
        [
            (("market", "B", 6), [(100, 6)], ([], [])),
            (("market", "B", 6), [], ([], [])),
        ],
    ),
    "ask_queue_short_of_aggregate": (
        [("add", "A", 100, 4, 1), ("add", "X", 100, 6, 2)],
        [
            (("market", "B", 10), [(100, 10)], ([], [])),
            (("market", "B", 6), [], ([], [])),
        ],
    ),
    "negative_cancel_grows_ask_level": (
        [("add", "A", 100, 4, 1), ("cancel", "A", 100, -6, 999)],
        [
            (("limit", "B", 100, 10, "IOC"), [(100, 10)], ([], [])),
            (("market", "B", 6), [], ([], [])),
        ],
    ),
    "partial_take_leaves_the_rest_shown": (
        [("add", "A", 100, 4, 1), ("add", "X", 100, 6, 2), ("add", "A", 101, 5, 3)],
        [
            (("market", "B", 7), [(100, 7)], ([], [(100, 3), (101, 5)])),
            (("market", "B", 6), [(100, 3), (101, 3)], ([], [(101, 2)])),
        ],
    ),
    "gtc_remainder_does_not_cross_exhausted_ask": (
        [("add", "A", 100, 4, 1), ("add", "X", 100, 6, 2)],
        [(("limit", "B", 100, 12, "GTC"), [(100, 10)], ([(100, 2)], []))],
    ),
    "gtc_remainder_after_two_shown_levels": (
        [("add", "X", 99, 3, 1), ("add", "A", 100, 4, 2)],
        [
            (("limit", "B", 100, 10, "GTC"), [(99, 3), (100, 4)], ([(100, 3)], [])),
            (("market", "B", 5), [], ([(100, 3)], [])),
        ],
    ),
    "negative_cancel_grows_bid_level": (
        [("add", "B", 100, 4, 1), ("cancel", "B", 100, -6, 999)],
        [
            (("market", "S", 10), [(100, 10)], ([], [])),
            (("market", "S", 6), [], ([], [])),
        ],
    ),
    "gtc_sell_remainder_does_not_cross_exhausted_bid": (
        [("add", "B", 100, 4, 1), ("cancel", "B", 100, -6, 999)],
        [(("limit", "A", 100, 12, "GTC"), [(100, 10)], ([], [(100, 2)]))],
    ),
}


@pytest.mark.parametrize("setup, steps", SHOWN_ONLY_CASES.values(), ids=SHOWN_ONLY_CASES.keys())
def test_shown_size_never_fills_twice(engine, setup, steps):
    for action, side, price, size, order_id in setup:
        engine.apply_event(0, action, side, price, size, order_id)
    position = 0
    for order, fills, depth in steps:
        if order[0] == "market":
            got = engine.place_market(*order[1:])
        else:
            _, got = engine.place_limit(*order[1:])
        assert [(f.price_ticks, f.size) for f in got] == fills, order
        assert engine.book_depth(10) == depth, order
        traded = sum(s for _, s in fills)
        position += traded if order[1] == "B" else -traded
        assert engine.position() == position
    # A resting remainder sits alone at the front of its own queue.
    for row in engine.own_orders():
        assert row[4] == 0


def test_shown_size_with_own_order_in_the_queue(engine):
    # Own sell of 2 queued at ask 100 with 3 more shown there but not queued.
    sell, _ = engine.place_limit("A", 100, 2, "GTC")
    engine.apply_event(0, "add", "X", 100, 3, 1)
    assert engine.book_depth(10) == ([], [(100, 5)])
    fills = engine.place_market("B", 5)
    assert [(f.price_ticks, f.size) for f in fills] == [(100, 5)]
    assert engine.book_depth(10) == ([], [])
    assert engine.own_orders() == []
    assert engine.position() == 5 - 2
    assert engine.cancel(sell) is False
