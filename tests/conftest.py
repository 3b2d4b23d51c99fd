import contextlib
import errno
import os
from pathlib import Path

import numpy as np
import pytest

import _matching_engine_cpp as mec
from mbosim import PartialBookWarning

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


# The recorded LOBSTER hour with no orderbook file: read, it warns that its book starts partial.
AAPL = "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"


def partial_book(expected=True):
    """Expects the warning of a LOBSTER message file read without its orderbook
    file (when ``expected``; else nothing)."""
    if not expected:
        return contextlib.nullcontext()
    return pytest.warns(PartialBookWarning, match="the book starts partial .*: orders resting before the first "
                                                  "message show only as they are cancelled or executed$")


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


def final_mid(events):
    """The recorded mid at the end in ticks, replayed by the plain engine."""
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*events.engine_columns())
    bid, ask = engine.book_top()
    assert bid != -1 and ask != -1
    return (bid + ask) / 2


def check_accounts(result, events, multiplier=1.0):
    """A backtest's books balance: the position is the signed sum of the fills, cash
    the signed sum of their values minus fees, and the PnL at the end cash plus the
    position at the final recorded mid."""
    fills, equity, summary = result.fills, result.equity, result.summary
    signed = np.where(fills["side"] == "B", fills["size"], -fills["size"])
    position = int(signed.sum())
    cash = -float(np.dot(signed, fills["price_ticks"])) * events.tick_size * multiplier - fills["fee"].sum()
    assert summary["final_position"] == equity["position"].iloc[-1] == position
    assert equity["cash"].iloc[-1] == pytest.approx(cash, abs=1e-6)
    assert summary["fees"] == pytest.approx(fills["fee"].sum())
    mid = final_mid(events) * events.tick_size
    assert summary["pnl"] == pytest.approx(cash + position * mid * multiplier, abs=1e-6)
    assert summary["pnl"] == pytest.approx(equity["pnl"].iloc[-1])


class _FullDisk:
    """A file opened for writing on a disk with ``room`` bytes left: a write beyond
    them fails as on a full disk (ENOSPC)."""

    def __init__(self, file, room):
        self.file, self.room = file, room

    def __getattr__(self, name):
        return getattr(self.file, name)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.file.close()

    def write(self, data):
        if len(data) > self.room:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self.room -= len(data)
        return self.file.write(data)


def fill_disk(monkeypatch, room=64):
    """Files that os.fdopen opens for writing from now on have ``room`` bytes."""
    fdopen = os.fdopen
    monkeypatch.setattr(os, "fdopen", lambda fd, mode="r", *args, **kwargs: _FullDisk(
        fdopen(fd, mode, *args, **kwargs), room) if "w" in mode else fdopen(fd, mode, *args, **kwargs))
