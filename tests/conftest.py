import pytest

import _matching_engine_cpp as mec

FIRST_OWN_ID = 1_000_000_000


@pytest.fixture
def engine():
    return mec.MatchingEngineCpp()


def fill_tuple(fill):
    """A FillRow as (order_id, side, price_ticks, size, ts_ns), for comparisons."""
    return (fill.order_id, fill.side, fill.price_ticks, fill.size, fill.ts_ns)


def fill_tuples(fills):
    return [fill_tuple(f) for f in fills]


def add(engine, order_id, size, price=100, side="B", ts=0):
    """Adds a market-data order; returns the engine for chaining."""
    engine.apply_event(ts, "add", side, price, size, order_id)
    return engine


def snapshot(engine):
    """Everything a refused call must leave alone, short of the clock."""
    return engine.book_depth(1000), engine.own_orders(), engine.position()


def assert_clock(engine, ts):
    """The clock reads exactly ts: one nanosecond earlier is refused, ts itself is not."""
    with pytest.raises(RuntimeError, match="^cannot move engine time backwards$"):
        engine.advance_time(ts - 1)
    engine.advance_time(ts)
