"""The engine agrees exactly with the reference engine on seeded streams.

The reference engine is the first, plainly written implementation, built beside
the module by the project's scripts. Both are driven with the same events and
the same own orders; every call's result and, after every step, the whole book,
the own orders with their size ahead and the position must be identical.
"""

import sys
from pathlib import Path

import numpy as np
import pytest

import _matching_engine_cpp as mec

reference = pytest.importorskip(
    "_reference_engine_cpp", reason="the reference engine is built by scripts/test.sh")

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import mbo_stream  # noqa: E402

ALL_LEVELS = 1 << 30
I64_MIN, I64_MAX = -(1 << 63), (1 << 63) - 1
I32_MIN, I32_MAX = -(1 << 31), (1 << 31) - 1


def fills(rows):
    return [(f.order_id, f.side, f.price_ticks, f.size, f.ts_ns) for f in rows]


def as_plain(result):
    """Results of both engines in comparable form (FillRow lists become tuples)."""
    if isinstance(result, list) and result and hasattr(result[0], "order_id"):
        return fills(result)
    if isinstance(result, tuple):
        return tuple(as_plain(r) for r in result)
    return result


class Pair:
    """The engine and the reference engine, called alike and compared after each call."""

    def __init__(self):
        self.engine = mec.MatchingEngineCpp()
        self.reference = reference.MatchingEngineCpp()
        self.calls = 0

    def call(self, name, *args):
        outcomes = []
        for engine in (self.engine, self.reference):
            try:
                outcomes.append(("ok", as_plain(getattr(engine, name)(*args))))
            except Exception as error:  # both must fail alike
                outcomes.append((type(error).__name__, str(error)))
        assert outcomes[0] == outcomes[1], f"{name}{args!r}: {outcomes[0]} != {outcomes[1]}"
        self.calls += 1
        self.compare_state()
        return outcomes[0][1] if outcomes[0][0] == "ok" else None

    def compare_state(self):
        for query in ("book_top", "own_orders", "position"):
            assert getattr(self.engine, query)() == getattr(self.reference, query)(), query
        assert self.engine.book_depth(ALL_LEVELS) == self.reference.book_depth(ALL_LEVELS)


def limit_price(price):
    return min(max(1, price), I64_MAX)


def own_order_steps(pair, rng, resting):
    """A few own actions around the current touch: quotes, deep quotes, takers, cancels."""
    bid, ask = pair.engine.book_top()
    for _ in range(int(rng.integers(0, 6))):
        kind = rng.random()
        side = "B" if rng.random() < 0.5 else "A"
        touch = bid if side == "B" else ask
        if touch < 0:
            continue
        away = int(rng.integers(0, 6)) * (-1 if side == "B" else 1)
        if kind < 0.5:
            order_id = pair.call("place_limit", side, limit_price(touch + away), int(rng.integers(1, 9)), "GTC")[0]
            if order_id >= 0:
                resting.append(order_id)
        elif kind < 0.6:
            pair.call("place_limit", side, limit_price(touch - away), int(rng.integers(1, 30)), "IOC")
        elif kind < 0.65:
            pair.call("place_market", side, int(rng.integers(1, 20)))
        elif resting:
            pair.call("cancel", resting.pop(int(rng.integers(0, len(resting)))))
    pair.call("own_orders")


def batches(cols, rng):
    start = 0
    while start < cols.n_events:
        stop = min(cols.n_events, start + int(rng.integers(1, 400)))
        yield cols.rows(start, stop)
        start = stop


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_generated_stream_with_own_orders(seed):
    """The benchmark's generator with own orders placed and cancelled throughout."""
    stream = mbo_stream.MboStream(seed, target_orders=2_000)
    cols = stream.next_chunk(60_000)
    rng = np.random.default_rng(seed)
    pair, resting = Pair(), []
    for batch in batches(cols, rng):
        method = rng.choice(["apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill"])
        if method == "apply_events_until_fill":
            while batch.n_events:
                applied = pair.call(method, *batch)[0]
                batch = batch.rows(applied)
                own_order_steps(pair, rng, resting)
        else:
            pair.call(method, *batch)
            own_order_steps(pair, rng, resting)
    assert pair.engine.position() != 0 or pair.engine.own_orders()  # own orders took part


def odd_stream(seed, n, prices):
    """Anything goes: few ids (repeated while live), odd sides, zero and negative
    sizes, prices spread wide or at the int64 limits, times going back."""
    rng = np.random.default_rng(seed)
    action = rng.choice(np.frombuffer(b"AAACCMMT", np.uint8), n)
    side = rng.choice(np.frombuffer(b"BBBAAAX\x00", np.uint8), n)
    price = rng.choice(np.array(prices, np.longlong), n)
    size = rng.choice(np.array([1, 2, 3, 5, 8, 0, -1, -4, I32_MAX, I32_MIN], np.int32), n,
                      p=[.2, .2, .15, .15, .14, .05, .04, .03, .02, .02])
    order_id = rng.integers(0, 12, n).astype(np.longlong)
    ts = np.cumsum(rng.integers(-2, 10, n)).astype(np.longlong)
    return mbo_stream.Columns(ts, action, side, price, size, order_id)


@pytest.mark.parametrize("seed, prices", [
    (11, [100, 101, 102, 103]),
    (12, [7, 100_007, 5_000_000_007, -3, 0]),  # far apart: outside any window
    (13, [I64_MIN, I64_MIN + 1, -1, 1, I64_MAX - 1, I64_MAX]),
])
def test_inconsistent_stream(seed, prices):
    cols = odd_stream(seed, 20_000, prices)
    rng = np.random.default_rng(seed)
    pair, resting = Pair(), []
    for batch in batches(cols, rng):
        pair.call("apply_events_batch", *batch)
        own_order_steps(pair, rng, resting)
