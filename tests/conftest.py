import os
from pathlib import Path

import pytest

import _matching_engine_cpp as mec

FIRST_OWN_ID = 1_000_000_000

FIXTURES = Path(__file__).parent / "data"
# Recorded data too large for the repository: MBOSIM_DATA, or ../shared/data
# beside the repository.
DATA_ENV = "MBOSIM_DATA"
DEFAULT_DATA_DIR = Path(__file__).resolve().parents[2] / "shared" / "data"


@pytest.fixture(scope="session")
def data_dir():
    return Path(os.environ.get(DATA_ENV) or DEFAULT_DATA_DIR)


def shared_file(data_dir, name):
    """A file of the data folder; skips the test when it is not there."""
    path = Path(data_dir) / name
    if not path.is_file():
        pytest.skip(f"{name} is not in {data_dir} (set {DATA_ENV} to the data folder)")
    return path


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
