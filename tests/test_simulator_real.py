"""The simulator on recorded data: our orders never move the recorded book, and
every fill keeps the rules.

A strategy keeps a bid and an ask at the touch and two more of each a few ticks
deep all through the file, requoting whenever the touch moves and after every
fill. Beside it, the same file replays with no orders of ours. At every row the
two market books hash alike; at sampled event boundaries the book without orders
keeps its promises (a level never shows less than the orders it knows) and, on
the CME file, is level for level the engine's replay of the book columns; and
every fill comes from a row that can fill, at our price, with no execution
filling more than it had. (A LOBSTER file cancels orders it never showed, which
rested before it began: the engine takes them off the level, the simulator
leaves the orders it knows, as the file's later executions of them bear out.)
"""

import numpy as np
import pytest

import _matching_engine_cpp as mec
import mbosim
from mbosim import Action, Flag, Simulator, StopReason

from conftest import AAPL, FIXTURES, partial_book, shared_file

DEEP_TICKS = (3, 6)


def quote(sim, quotes, step):
    """Puts our bid and ask back at the touch and `DEEP_TICKS` behind it."""
    bid, ask = sim.book_top()
    if bid < 0 or ask < 0 or bid >= ask:
        return
    wanted = {("B", bid), ("A", ask)}
    wanted |= {("B", bid - k * step) for k in DEEP_TICKS if bid - k * step > 0}
    wanted |= {("A", ask + k * step) for k in DEEP_TICKS}
    resting = {(o.side, o.price_ticks): o.order_id for o in sim.own_orders()}
    for key, order_id in resting.items():
        if key not in wanted:
            sim.cancel(order_id)
    for side, price in wanted - set(resting):
        quotes[sim.place(side, price, 1 + len(quotes) % 3)] = (side, price)


def replay_with_quotes(events, step):
    sim = Simulator(events)
    sim._core.set_trace(True)
    quotes = {}
    while True:
        reason = sim.run()
        if reason is StopReason.END:
            break
        quote(sim, quotes, step)
    return sim


def check_fills(events, fills):
    assert len(fills) > 0, "the quotes were never filled"
    passive = fills[fills["maker"] == 1]
    rows = passive["row"]
    action = events.action[rows]
    assert np.isin(action, [Action.FILL, Action.TRADE, Action.ADD, Action.MODIFY]).all()
    price = events.price_ticks[rows]
    bid = passive["side"] == ord("B")
    executions = np.isin(action, [Action.FILL, Action.TRADE])
    # An execution reached our price: at or through it for the aggressor.
    assert (np.where(bid, price <= passive["price_ticks"], price >= passive["price_ticks"]) | ~executions).all()
    filled_by_row = np.bincount(rows, weights=passive["size"], minlength=len(events))
    assert (filled_by_row <= np.where(filled_by_row > 0, events.size, 0)).all()


def sample_boundaries_agree_with_engine(events, count=60, engine_too=True):
    """The simulator without orders keeps its promises at sampled event boundaries
    and (`engine_too`) holds the same levels as the engine replaying the book columns."""
    sim = Simulator(events)
    engine = mec.MatchingEngineCpp()
    cols = events.engine_columns()
    source_rows = events.engine_rows()
    boundaries = np.flatnonzero(events.flags & np.uint8(Flag.LAST))
    applied = 0
    for b in boundaries[np.linspace(0, len(boundaries) - 1, count).astype(int)]:
        sim.run(stop_on_fill=False, stop_on_top=False, max_rows=int(b) + 1 - sim.row)
        upto = int(np.searchsorted(source_rows, b, side="right"))
        engine.apply_events_batch(*(c[applied:upto] for c in cols))
        applied = upto
        assert sim._core.check_invariants() == "", f"row {b}"
        if not engine_too:
            continue
        assert sim.book_depth(1 << 20) == tuple(
            [(p, s) for p, s in side] for side in engine.book_depth(1 << 20)), f"row {b}"


@pytest.mark.parametrize("name, read, step", [
    ("lobster_AMZN_2012-06-21_message_1.csv", lambda p: mbosim.read_lobster(p, p.with_name(
        "lobster_AMZN_2012-06-21_orderbook_1.csv")), 2),
    (AAPL, mbosim.read_lobster, 2),
    ("glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst", mbosim.read_dbn, 1),
])
def test_recorded_book_is_untouched_and_fills_keep_the_rules(data_dir, name, read, step):
    with partial_book(name == AAPL):
        events = read(shared_file(data_dir, name))
    with_orders = replay_with_quotes(events, step)
    alone = Simulator(events)
    alone._core.set_trace(True)
    assert alone.run(stop_on_fill=False, stop_on_top=False) is StopReason.END
    trace_with = np.frombuffer(with_orders._core.take_trace(), np.uint64)
    trace_alone = np.frombuffer(alone._core.take_trace(), np.uint64)
    assert len(trace_with) == len(events)
    mismatch = np.flatnonzero(trace_with != trace_alone)
    assert mismatch.size == 0, f"the books part at row {mismatch[:1]}"
    check_fills(events, with_orders.fills())
    assert with_orders.position == int(np.sum(np.where(with_orders.fills()["side"] == ord("B"), 1, -1)
                                              * with_orders.fills()["size"]))
    sample_boundaries_agree_with_engine(events, engine_too=events.source == "dbn")


def test_committed_excerpt(tmp_path):
    """The same on the AMZN excerpt that ships with the tests."""
    events = mbosim.read_lobster(FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv",
                                 FIXTURES / "lobster_AMZN_2012-06-21_orderbook_1_first2000.csv")
    with_orders = replay_with_quotes(events, 2)
    alone = Simulator(events)
    alone._core.set_trace(True)
    alone.run(stop_on_fill=False, stop_on_top=False)
    assert np.array_equal(np.frombuffer(with_orders._core.take_trace(), np.uint64),
                          np.frombuffer(alone._core.take_trace(), np.uint64))
    check_fills(events, with_orders.fills())
    sample_boundaries_agree_with_engine(events, count=40, engine_too=False)
