"""What the simulator records of every order of ours: the size queued ahead of it
when it joined and just before each fill, what kind of execution filled it, and
its whole life, worked out here by hand on small streams.

Rows are (action, side, price, size, order_id) at times 10, 20, 30, ...; every
row is an event of its own.
"""

import numpy as np
import pytest

from mbosim import EventReason, Events, FillKind, Flag, OrderState, Simulator

L = int(Flag.LAST)


def events(rows):
    n = len(rows)
    action, side, price, size, order_id = zip(*rows)
    return Events(
        ts_ns=np.arange(1, n + 1, dtype=np.int64) * 10,
        action=np.array([ord(a) for a in action], np.uint8), side=np.array([ord(s) for s in side], np.uint8),
        price_ticks=np.array(price, np.int64), size=np.array(size, np.int32),
        order_id=np.array(order_id, np.int64), flags=np.full(n, L, np.uint8),
        source="test", instrument="TEST", tick_size=0.01, time_zone="UTC")


def through(sim, row):
    sim.run((row + 1) * 10, stop_on_fill=False, stop_on_top=False)


def fills(sim):
    return [(int(f["order_id"]), int(f["size"]), int(f["size_ahead"]), FillKind(f["kind"]).name)
            for f in sim.new_fills()]


# Bids at 100: order 1 (5), then order 2 (3); an ask at 105.
BOOK = [("A", "B", 100, 5, 1), ("A", "B", 100, 3, 2), ("A", "A", 105, 4, 9)]


@pytest.mark.parametrize("later, expected", [
    # Order 3 joins behind us; 2 lots of order 1 go; a seller fills order 3, passing us.
    ([("A", "B", 100, 7, 3), ("C", "B", 100, 2, 1), ("F", "B", 100, 2, 3)], [(1, 2, 6, "BEHIND")]),
    # A seller reaches a bid at 99, below ours: it went through our price first.
    ([("A", "B", 99, 4, 4), ("F", "B", 99, 3, 4)], [(1, 3, 8, "THROUGH")]),
    # Order 2, ahead of us, is filled and then goes: nothing reaches us; ahead is 5.
    ([("F", "B", 100, 3, 2), ("C", "B", 100, 3, 2), ("A", "B", 100, 1, 5), ("F", "B", 100, 1, 5)],
     [(1, 1, 5, "BEHIND")]),
])
def test_size_ahead_just_before_each_fill_and_its_kind(later, expected):
    sim = Simulator(events(BOOK + later))
    through(sim, 2)
    sim.place("B", 100, 4)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == expected


def test_crossing_front_and_taking_fills():
    sim = Simulator(events(BOOK + [("A", "A", 101, 2, 20)]))
    through(sim, 2)
    sim.place("B", 101, 3)  # a new level inside the spread: nothing ahead
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(1, 2, 0, "CROSSING")]
    # A stream that names no executed orders: a trade of 10 takes the 8 ahead, then 2 of ours.
    sim = Simulator(events(BOOK + [("T", "A", 100, 10, 0)]))
    through(sim, 2)
    sim.place("B", 100, 4)
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert fills(sim) == [(1, 2, 8, "FRONT")]


def test_taking_fills_have_no_size_ahead():
    sim = Simulator(events(BOOK))
    through(sim, 2)
    sim.place("A", 100, 6, "IOC")
    assert fills(sim) == [(1, 6, -1, "TAKING")]
    fill = sim.fills()[0]
    assert (int(fill["market_bid"]), int(fill["market_ask"]), int(fill["row"])) == (100, 105, -1)
    assert not fill["maker"]


LOG_FIELDS = ("state", "reason", "rested", "ahead_at_activation", "orders_ahead_at_activation",
              "level_size_at_activation", "spread_at_activation", "ahead_at_cancel", "filled", "fills",
              "first_fill_ns", "last_fill_ns")


def log_of(sim, order_id, fields=LOG_FIELDS):
    record = sim.order_log()[order_id - 1]
    return {name: (OrderState(int(record[name])).name if name == "state" else
                   EventReason(int(record[name])).name if name == "reason" and record[name] != 255 else
                   int(record[name])) for name in fields}


def test_the_log_follows_a_resting_order_from_its_place_in_the_queue_to_its_cancel():
    rows = BOOK + [("A", "B", 100, 7, 3), ("C", "B", 100, 5, 1), ("A", "B", 99, 1, 5), ("F", "B", 99, 1, 5),
                   ("A", "B", 100, 1, 4)]
    sim = Simulator(events(rows), entry_latency_ns=5)
    through(sim, 2)
    order = sim.place("B", 100, 4)          # sent at 30, in effect at 35: behind orders 1 and 2
    through(sim, 4)                         # order 3 behind us; order 1 cancelled
    sim.cancel(order, latency_ns=26)        # sent at 50, in effect at 76, after a fill at 70
    sim.run(stop_on_fill=False, stop_on_top=False)
    assert log_of(sim, order) == {
        "state": "CANCELLED", "reason": "CANCELLED_BY_US", "rested": 1, "ahead_at_activation": 8,
        "orders_ahead_at_activation": 2, "level_size_at_activation": 8, "spread_at_activation": 5,
        "ahead_at_cancel": 3,
        "filled": 1, "fills": 1, "first_fill_ns": 70, "last_fill_ns": 70}
    record = sim.order_log()[0]
    times = {k: int(record[k]) for k in ("sent_ns", "active_ns", "rested_ns", "cancel_sent_ns", "cancelled_ns",
                                         "end_ns")}
    assert times == {"sent_ns": 30, "active_ns": 35, "rested_ns": 35, "cancel_sent_ns": 50,
                     "cancelled_ns": 76, "end_ns": 76}


@pytest.mark.parametrize("send, state, reason, rested, filled", [
    (lambda sim: sim.place("B", 105, 2, "POST_ONLY"), "REJECTED", "WOULD_TAKE", 0, 0),
    (lambda sim: sim.place("B", 105, 9, "FOK"), "CANCELLED", "FOK_UNFILLABLE", 0, 0),
    (lambda sim: sim.place("B", 105, 6, "IOC"), "CANCELLED", "UNFILLED_REMAINDER", 0, 4),
    (lambda sim: sim.market("A", 3), "FILLED", "FILLED", 0, 3),
    (lambda sim: sim.place("B", 99, 2), "RESTING", "ACCEPTED", 1, 0),
    (lambda sim: sim.place("B", 99, 2, latency_ns=10**6), "PENDING", None, 0, 0),
])
def test_every_order_has_its_end_state_and_why(send, state, reason, rested, filled):
    sim = Simulator(events(BOOK))
    through(sim, 2)
    send(sim)
    sim.run(until_ns=10**5, stop_on_fill=False, stop_on_top=False)
    got = log_of(sim, 1, ("state", "reason", "rested", "filled"))
    assert got == {"state": state, "reason": reason if reason else 255, "rested": rested, "filled": filled}
    record = sim.order_log()[0]
    assert (int(record["active_ns"]) == -1) == (state == "PENDING")
    assert (int(record["end_ns"]) == -1) == (state in ("PENDING", "RESTING"))


def test_modifies_are_counted_and_the_first_place_in_the_queue_kept():
    sim = Simulator(events(BOOK))
    through(sim, 2)
    order = sim.place("B", 100, 4)
    sim.modify(order, 99, 4)     # to the back of a new level
    sim.modify(order, 99, 2)     # smaller: keeps its place
    record = sim.order_log()[0]
    assert (int(record["modifies"]), int(record["ahead_at_activation"]), int(record["size"])) == (2, 8, 4)
    assert OrderState(int(record["state"])) is OrderState.RESTING


# ---- in a backtest: the order log balances with the summary and the fills ----------------------

def check_log_totals(result):
    orders, fills, summary = result.orders, result.fills, result.summary
    assert len(orders) == summary["orders"] and orders["order_id"].tolist() == list(range(1, len(orders) + 1))
    assert (orders["cancels"].sum(), orders["modifies"].sum()) == (summary["cancels"], summary["modifies"])
    assert orders["fills"].sum() == summary["fills"] == len(fills)
    assert orders["filled"].sum() == summary["volume"] == fills["size"].sum()
    per_order = fills.groupby("order_id")["size"].agg(["sum", "count", "min"]).reindex(orders["order_id"])
    assert (per_order["sum"].fillna(0).to_numpy() == orders["filled"].to_numpy()).all()
    assert (per_order["count"].fillna(0).to_numpy() == orders["fills"].to_numpy()).all()
    first = fills.groupby("order_id")["ts_ns"].min().reindex(orders["order_id"])
    assert (first.fillna(-1).to_numpy() == orders["first_fill_ns"].fillna(-1).to_numpy()).all()
    # Every order is there with its state, the ones still pending or resting too.
    assert set(orders["state"]) <= {"PENDING", "RESTING", "FILLED", "CANCELLED", "REJECTED"}
    assert summary["orders_rested"] == int(orders["rested"].sum())
    assert summary["orders_rejected"] == int((orders["state"] == "REJECTED").sum())


@pytest.mark.parametrize("strategy", ["market_maker", "imbalance_taker"])
def test_the_order_log_balances_with_the_summary_on_recorded_data(strategy):
    from conftest import FIXTURES

    import mbosim

    events = mbosim.read_events(FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst")
    result = mbosim.backtest(events, mbosim.make_strategy(strategy), multiplier=50,
                             latency=mbosim.Latency(entry_ns=100_000), progress=False)
    assert result.summary["fills"] > 10
    check_log_totals(result)


def test_the_order_log_balances_with_the_summary_on_the_whole_day(data_dir):
    from conftest import shared_file

    import mbosim

    events = mbosim.read_events(shared_file(data_dir, "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"))
    result = mbosim.backtest(events, mbosim.MarketMaker(), multiplier=50, latency=mbosim.Latency(entry_ns=100_000),
                             progress=False)
    check_log_totals(result)


def test_a_backtest_without_orders_has_empty_tables_with_their_columns():
    import mbosim

    result = mbosim.backtest(events(BOOK), mbosim.Strategy(), progress=False)
    assert (len(result.orders), len(result.fills)) == (0, 0)
    assert "ahead_at_activation" in result.orders and "size_ahead" in result.fills
    check_log_totals(result)
    stats = result.queue_stats()
    assert len(stats.fill_prob_by_tercile) == 3 and stats.fill_prob_by_tercile["orders"].sum() == 0


@pytest.mark.parametrize("rows, spread", [
    ([("A", "B", 100, 5, 1), ("A", "A", 105, 4, 9)], 5),
    ([("A", "B", 100, 5, 1), ("A", "A", 400, 4, 9)], 255),  # that or wider
    ([("A", "B", 100, 5, 1)], 0),                          # no ask: no spread
])
def test_the_log_keeps_the_spread_an_order_met_when_it_rested(rows, spread):
    sim = Simulator(events(rows))
    through(sim, len(rows) - 1)
    sim.place("B", 99, 1)
    assert int(sim.order_log()[0]["spread_at_activation"]) == spread
