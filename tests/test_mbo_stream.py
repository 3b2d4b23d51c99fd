"""The synthetic MBO stream used by the benchmark and soak scripts."""

import sys
from pathlib import Path

import numpy as np
import pytest

import _matching_engine_cpp as mec

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
import mbo_stream  # noqa: E402

SMALL = dict(target_orders=400, far_ticks=60)


def small_stream(n=20_000, seed=7):
    return mbo_stream.generate(n, seed, **SMALL)


def test_same_seed_same_stream_whatever_the_chunking():
    # Long enough to cross the generator's internal block of random draws.
    n = 70_000
    cols, tops, _ = small_stream(n, seed=11)
    again, again_tops, _ = small_stream(n, seed=11)
    for a, b in zip(cols + tops, again + again_tops):
        np.testing.assert_array_equal(a, b)

    stream = mbo_stream.MboStream(11, **SMALL)
    sizes = [1, 999, 64_000, 3_000, 0, 2_000]
    chunked = mbo_stream.concat_columns([stream.next_chunk(k) for k in sizes])
    for a, b in zip(cols, chunked):
        np.testing.assert_array_equal(a, b)

    other, _, _ = small_stream(n, seed=12)
    assert not np.array_equal(cols.price_ticks, other.price_ticks)


def test_columns_have_the_batch_formats():
    cols, _, _ = small_stream(n=5_000)
    assert cols._fields == mbo_stream.COLUMN_NAMES
    for col, fmt in zip(cols, ("q", "B", "B", "q", "i", "q")):
        view = memoryview(col)
        assert (view.format, view.ndim, view.strides) == (fmt, 1, (view.itemsize,))
        assert len(col) == 5_000
    assert np.all(np.diff(cols.ts_ns) > 0) and cols.ts_ns[0] > 0
    assert set(np.unique(cols.action)) <= set(b"ACMT")
    assert set(np.unique(cols.side)) <= set(b"AB")
    assert cols.size.min() >= 1 and cols.price_ticks.min() >= 1
    # The batch methods take them as they are.
    assert mec.MatchingEngineCpp().apply_events_until_fill(*cols) == (5_000, [])


def replay_model(cols):
    """Replays the stream into plain dicts, asserting that every event fits the book.

    Returns the final (bids, asks) as book_depth reports them.
    """
    resting = {}  # id -> [side, price, size]
    queues = {}  # (side, price) -> list of ids, front first
    for action, side, price, size, oid in zip(*(c.tolist() for c in cols[1:])):
        key = (side, price)
        if action == ord("A"):
            assert oid not in resting, "add repeats a resting id"
            resting[oid] = [side, price, size]
            queues.setdefault(key, []).append(oid)
        elif action in (ord("C"), ord("M")):
            assert oid in resting, "cancel or modify of an id that is not resting"
            rec = resting[oid]
            old_key = (rec[0], rec[1])
            if action == ord("C"):
                assert old_key == key and 1 <= size <= rec[2]
                rec[2] -= size
            elif old_key == key:
                rec[2] = size
            else:
                assert side == rec[0], "modify changes the side"
                queues[old_key].remove(oid)
                queues.setdefault(key, []).append(oid)
                rec[1], rec[2] = price, size
            if rec[2] == 0:
                del resting[oid]
                queues[old_key].remove(oid)
        else:
            queue = queues[key]
            level = sum(resting[i][2] for i in queue)
            best = max if side == ord("B") else min
            same_side = [p for (s, p), q in queues.items() if s == side and q]
            assert price == best(same_side), "trade away from the touch"
            assert 1 <= size <= level
            while size:
                take = min(size, resting[queue[0]][2])
                resting[queue[0]][2] -= take
                size -= take
                if resting[queue[0]][2] == 0:
                    del resting[queue.pop(0)]
        for k in [k for k, q in queues.items() if not q]:
            del queues[k]
        bids = [p for (s, p) in queues if s == ord("B")]
        asks = [p for (s, p) in queues if s == ord("A")]
        assert not bids or not asks or max(bids) < min(asks), "crossed book"
    levels = {}
    for side, price, size in resting.values():
        levels[(side, price)] = levels.get((side, price), 0) + size
    bids = sorted(((p, q) for (s, p), q in levels.items() if s == ord("B")), reverse=True)
    asks = sorted((p, q) for (s, p), q in levels.items() if s == ord("A"))
    return bids, asks


def test_stream_is_consistent_and_engine_ends_on_the_generators_book():
    cols, tops, stream = small_stream()
    counts = {chr(c): int(np.sum(cols.action == c)) for c in b"ACMT"}
    assert min(counts.values()) > 500, counts  # every action is exercised

    model_book = replay_model(cols)
    assert model_book == stream.depth()
    stream.check_book()

    engine = mec.MatchingEngineCpp()
    fills, mark_ts, mark_sum = engine.apply_events_batch_with_marks(*cols)
    assert fills == []
    bids, asks = engine.book_depth(1 << 20)
    assert (bids, asks) == stream.depth()
    assert engine.book_top() == stream.top()

    both = (tops.best_bid >= 0) & (tops.best_ask >= 0)
    np.testing.assert_array_equal(np.frombuffer(mark_ts, "<i8"), cols.ts_ns[both])
    np.testing.assert_array_equal(np.frombuffer(mark_sum, "<i8"),
                                  (tops.best_bid + tops.best_ask)[both])


@pytest.mark.parametrize("target_orders", [50, 2_000])
def test_stream_keeps_going_across_chunks_without_drifting(target_orders):
    stream = mbo_stream.MboStream(3, target_orders=target_orders, far_ticks=60)
    engine = mec.MatchingEngineCpp()
    for _ in range(3):
        engine.apply_events_batch(*stream.next_chunk(7_000))
        assert engine.book_depth(1 << 20) == stream.depth()
    stream.check_book()
    assert 0.5 * target_orders <= stream.resting_orders() <= 1.5 * target_orders
