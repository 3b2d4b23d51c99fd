"""The level-2 venue on hand-worked streams: each queue model's estimate, the fill
rules (prints at and through our price, size that crosses ours, sharing), levels
out of the feed's window, clears, our actions, and the refusals."""

import math

import numpy as np
import pytest

import mbosim
from mbosim import L2Events, L2Simulator, QueueModel, queue_model

FRONT, THROUGH, CROSSING, TAKING = 3, 1, 2, 4  # FillKind codes

# A bid level of 10 that our order joins at t=1 (ahead 10), 4 more join behind it,
# then 3 are cancelled: front 10, back 4, a decrease of 3 no print explains.
GROW_THEN_CANCEL = [
    (1, "U", "B", 100, 10), (1, "U", "A", 101, 5),
    (2, "U", "B", 100, 14),
    (3, "U", "B", 100, 11),
]
X = 10 / 14  # the share of the queue ahead of us


@pytest.mark.parametrize("model, ahead", [
    ("risk_averse", 10),
    ("power:2", 10 - 3 * (1 - 1 / (1 + (10 / 4) ** 2))),
    ("power2:2", 10 - 3 * (1 - (4 / 14) ** 2)),
    ("power3:3", 10 - 3 * X ** 3),
    ("log", 10 - 3 * (1 - math.log(5) / (math.log(5) + math.log(11)))),
    ("log2", 10 - 3 * (1 - math.log(5) / math.log(15))),
    ("cancel_curve:0", 10 - 3 * X),
    ("cancel_curve:-0.8", 10 - 3 * X ** 5),
    ("cancel_curve:0.5", 10 - 3 * (1 - (1 - X) ** 2)),
])
def test_each_model_on_a_cancel_behind_and_ahead(model, ahead):
    sim = L2Simulator(L2Events.from_rows(GROW_THEN_CANCEL), queue_model=model)
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 100, 5)
    assert sim.estimate_ahead(order) == 10
    sim.run(until_ns=2, stop_on_top=False)
    assert sim.estimate_ahead(order) == 10  # an increase is behind us
    sim.run(stop_on_top=False)
    assert sim.estimate_ahead(order) == pytest.approx(ahead, abs=1e-9)


@pytest.mark.parametrize("model", ["risk_averse", "power:2", "log", "cancel_curve:-0.5"])
def test_cancels_beyond_the_size_behind_come_from_ahead_and_the_level_caps_the_estimate(model):
    # At the back (nothing behind), every cancel is ahead of us.
    rows = [(1, "U", "B", 100, 10), (1, "U", "A", 101, 5), (2, "U", "B", 100, 6)]
    sim = L2Simulator(L2Events.from_rows(rows), queue_model=model)
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 100, 1)
    sim.run(stop_on_top=False)
    assert sim.estimate_ahead(order) == 6


def prints_stream():
    return L2Events.from_rows([
        (1, "U", "B", 100, 10), (1, "U", "A", 101, 5),
        (2, "T", "A", 100, 8), (2, "U", "B", 100, 2),   # 8 printed at our price: the level's fall is explained
        (3, "T", "A", 100, 5), (3, "U", "B", 100, 0),   # 5 more: 2 were ahead, 3 reach us
    ])


@pytest.mark.parametrize("model", ["risk_averse", "power3:3", "cancel_curve:-0.9"])
def test_prints_at_our_price_take_the_estimate_first_then_us(model):
    sim = L2Simulator(prints_stream(), queue_model=model)
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 100, 5)
    sim.run(until_ns=2, stop_on_top=False)
    assert sim.estimate_ahead(order) == 2 and len(sim.fills()) == 0
    sim.run(stop_on_top=False)
    fills = sim.fills()
    assert fills[["size", "kind", "size_ahead", "price_ticks", "ts_ns", "row"]].tolist() == [(3, FRONT, 2, 100, 3, 4)]
    assert sim.order_state(order) is mbosim.OrderState.RESTING and sim.estimate_ahead(order) == 0


def test_one_print_is_shared_by_our_orders_in_time_order():
    sim = L2Simulator(L2Events.from_rows([(1, "U", "B", 100, 10), (1, "U", "A", 101, 5), (2, "T", "A", 100, 11)]))
    sim.run(until_ns=1, stop_on_top=False)
    first, second = sim.place("B", 100, 1), sim.place("B", 100, 1)
    sim.run(stop_on_top=False)
    assert sim.fills()[["order_id", "size"]].tolist() == [(first, 1)]
    assert sim.order_state(second) is mbosim.OrderState.RESTING


def test_a_print_beyond_our_price_went_through_it():
    rows = [(1, "U", "B", 100, 10), (1, "U", "B", 99, 4), (1, "U", "A", 101, 5),
            (2, "T", "A", 99, 3), (2, "U", "B", 100, 0), (2, "U", "B", 99, 1)]
    sim = L2Simulator(L2Events.from_rows(rows))
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 100, 5)
    sim.run(stop_on_top=False)
    assert sim.fills()[["order_id", "size", "kind", "price_ticks"]].tolist() == [(order, 3, THROUGH, 100)]


@pytest.mark.parametrize("ask_at, fills", [
    (100, [(2, CROSSING, 100)]),   # new size at our price, the recorded book not crossed: it trades with us
    (99, []),                      # the recorded book ends the event locked: the venue is not matching
])
def test_new_size_on_the_other_side_at_our_price(ask_at, fills):
    rows = [(1, "U", "B", 99, 10), (1, "U", "A", 102, 5), (2, "U", "A", ask_at, 2)]
    sim = L2Simulator(L2Events.from_rows(rows))
    sim.run(until_ns=1, stop_on_top=False)
    sim.place("B", 100, 5)  # alone at 100, better than the recorded bid
    sim.run(stop_on_top=False)
    assert sim.fills()[["size", "kind", "price_ticks"]].tolist() == fills


def test_a_level_beyond_the_window_is_not_seen_until_it_comes_back():
    rows = [(1, "U", "B", 100, 3), (1, "U", "B", 99, 4), (1, "U", "A", 101, 5),
            (2, "U", "B", 100, 0), (2, "U", "B", 98, 7),   # 100 leaves, 98 comes into the two-level window
            (3, "U", "B", 98, 2)]
    sim = L2Simulator(L2Events.from_rows(rows, levels=2))
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 98, 1)  # beyond the full window of 100 and 99
    assert math.isnan(sim.estimate_ahead(order)) and sim.own_orders()[0].size_ahead == -1
    assert sim.order_log()[0]["ahead_at_activation"] == -1
    sim.run(until_ns=2, stop_on_top=False)
    assert sim.estimate_ahead(order) == 7  # first seen: the whole level is ahead
    sim.run(stop_on_top=False)
    assert sim.estimate_ahead(order) == 2


def test_after_a_clear_our_order_waits_behind_the_rebuilt_level():
    rows = [(1, "U", "B", 100, 3), (1, "U", "A", 101, 5),
            (2, "U", "B", 100, 1),
            (3, "R", "N", mbosim.NO_PRICE, 0), (3, "U", "B", 100, 9), (3, "U", "A", 101, 5)]
    sim = L2Simulator(L2Events.from_rows(rows))
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 100, 1)
    sim.run(until_ns=2, stop_on_top=False)
    assert sim.estimate_ahead(order) == 1
    sim.run(stop_on_top=False)
    assert sim.estimate_ahead(order) == 9 and sim.book_top() == (100, 101)


def test_our_taking_orders_and_post_only():
    rows = [(1, "U", "B", 100, 3), (1, "U", "A", 101, 2), (1, "U", "A", 102, 4), (5, "U", "A", 101, 2)]
    sim = L2Simulator(L2Events.from_rows(rows))
    sim.run(until_ns=1, stop_on_top=False)
    rejected = sim.place("B", 101, 1, "POST_ONLY")
    taker = sim.place("B", 102, 3, "IOC")
    again = sim.place("B", 101, 1, "IOC")  # 101 was taken: nothing left there until the recording changes it
    assert sim.order_state(rejected) is mbosim.OrderState.REJECTED
    assert sim.fills()[["order_id", "price_ticks", "size", "kind"]].tolist() == [(taker, 101, 2, TAKING),
                                                                                 (taker, 102, 1, TAKING)]
    assert sim.order_state(again) is mbosim.OrderState.CANCELLED
    sim.run(stop_on_top=False)  # the recording restates 101
    sim.place("B", 101, 1, "IOC")
    assert sim.fills()[-1][["price_ticks", "size"]].tolist() == (101, 1)
    assert sim._core.check_invariants() == ""


def test_latency_and_a_cancel_that_loses_the_race():
    rows = [(1, "U", "B", 100, 1), (1, "U", "A", 101, 5), (10, "T", "A", 100, 3), (10, "U", "B", 100, 0)]
    sim = L2Simulator(L2Events.from_rows(rows), entry_latency_ns=5)
    sim.run(until_ns=1, stop_on_top=False)
    order = sim.place("B", 100, 1)
    sim.run(until_ns=7, stop_on_top=False)
    sim.cancel(order)  # in effect at 12, after the print at 10 filled it
    sim.run(stop_on_top=False)
    assert sim.order_state(order) is mbosim.OrderState.FILLED
    assert sim.order_log()[0][["active_ns", "first_fill_ns", "ahead_at_activation"]].tolist() == (6, 10, 1)


@pytest.mark.parametrize("given, message", [
    ("fifo", "queue model 'fifo' does not exist; choose one of risk_averse, power, power2, power3, log, log2, "
             r"cancel_curve \(or a fitted model's .json file\)"),
    ("power:0", "queue model power: n must be a number above 0 and at most 100, not 0.0"),
    ("power3:x", "queue model power3: n must be a number, not 'x'"),
    ("cancel_curve:1", "queue model cancel_curve: k must be a number above -1 and below 1, not 1.0"),
    ("log:2", "queue model log takes no parameter, not '2'"),
])
def test_queue_model_refusals(given, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        queue_model(given)
    events = L2Events.from_rows([(1, "U", "B", 100, 1)])
    with pytest.raises(ValueError, match=f"^{message}$"):
        L2Simulator(events, queue_model=given)


def test_queue_model_text_and_json(tmp_path):
    assert str(queue_model("power3")) == "power3:3" and queue_model("power3:2.5") == QueueModel("power3", 2.5)
    assert str(queue_model("log")) == "log"
    fitted = QueueModel("cancel_curve", -0.93, fitted={"error": 1.5})
    path = fitted.to_json(tmp_path / "fitted.json")
    back = queue_model(str(path))
    assert back == fitted and back.fitted == {"error": 1.5}
    (tmp_path / "other.json").write_text('{"pnl": 3}')
    with pytest.raises(ValueError, match="other.json: not a fitted queue model"):
        queue_model(tmp_path / "other.json")


def test_an_l2_venue_refuses_mbo_events():
    events = mbosim.Events.from_rows([(1, "A", "B", 100, 1, 1)])
    with pytest.raises(TypeError, match=r"events must be L2Events, not Events; an MBO replay is mbosim.Simulator"):
        L2Simulator(events)


def test_a_quoter_on_a_real_excerpt_keeps_the_venue_sound():
    events = mbosim.read_events("tests/data/lobster_AMZN_2012-06-21_message_1_first2000.csv")
    sim = L2Simulator(mbosim.to_l2(events, 10), queue_model="power3:3")
    quotes = {}
    while not sim.done:
        sim.run()
        bid, ask = sim.book_top()
        for side, price in (("B", bid), ("A", ask)):
            old = quotes.get(side)
            if old is not None and sim.order_state(old[0]) is mbosim.OrderState.RESTING and old[1] != price:
                sim.cancel(old[0])
            if price > 0 and bid < ask and (old is None or old[1] != price or
                                           sim.order_state(old[0]) is not mbosim.OrderState.RESTING):
                quotes[side] = (sim.place(side, price, 100, "POST_ONLY"), price)
        assert sim._core.check_invariants() == ""
    fills = sim.fills()
    assert len(fills) > 10
    assert sim.position == int(np.where(fills["side"] == ord("B"), fills["size"], -fills["size"].astype(int)).sum())
