"""Batch replay: all fills at once, with marks, or up to the first own fill.

A batch must behave exactly like its rows applied one at a time, whichever driver
runs it and however it is cut; an unknown action byte anywhere refuses the whole
batch before any row runs.
"""

import struct

import numpy as np
import pytest

import _matching_engine_cpp as mec
from conftest import FIRST_OWN_ID, add, assert_clock, fill_tuples, snapshot

DRIVERS = ("apply_events_batch", "apply_events_batch_with_marks", "apply_events_until_fill")
WORDS = {"A": "add", "C": "cancel", "M": "modify", "T": "trade"}
INT64_MAX = 2**63 - 1
INT64_MIN = -(2**63)

BUY, SELL, BUY_99A, BUY_99B = (FIRST_OWN_ID + k for k in range(4))


def columns(rows):
    """Six batch columns from rows of (ts, action, side, price, size, order_id).

    action and side may be one-character str or an int byte value.
    """
    def byte(v):
        return v if isinstance(v, int) else ord(v)

    ts, action, side, price, size, oid = zip(*rows) if rows else ((),) * 6
    return (
        np.array(ts, dtype=np.longlong),
        bytes(byte(v) for v in action),
        bytes(byte(v) for v in side),
        np.array(price, dtype=np.longlong),
        np.array(size, dtype=np.int32),
        np.array(oid, dtype=np.longlong),
    )


# --- a small stream with own orders resting ----------------------------------------

def setup_stream_engine(engine):
    """Bid 100: [1 (5), 2 (3), own buy (4), 5 (2)]; ask 102: [3 (4), own sell (3)];
    ask 103: [4 (2)]; bid 99: two own buys (2, then 1)."""
    add(engine, 1, 5, price=100, side="B", ts=1)
    add(engine, 2, 3, price=100, side="B", ts=2)
    add(engine, 3, 4, price=102, side="A", ts=3)
    add(engine, 4, 2, price=103, side="A", ts=4)
    assert engine.place_limit("B", 100, 4, "GTC") == (BUY, [])
    assert engine.place_limit("A", 102, 3, "GTC") == (SELL, [])
    assert engine.place_limit("B", 99, 2, "GTC") == (BUY_99A, [])
    assert engine.place_limit("B", 99, 1, "GTC") == (BUY_99B, [])
    add(engine, 5, 2, price=100, side="B", ts=5)
    return engine


STREAM = [
    (100, "T", "B", 100, 6, 0),   # ids 1 and 2 only
    (101, "C", "B", 100, 2, 2),   # id 2 leaves: own buy now at the front
    (102, "A", "A", 102, 1, 6),   # queues behind the own sell
    (103, "T", "A", 102, 5, 0),   # id 3, then 1 of the own sell
    (104, "T", "B", 100, 3, 0),   # 3 of the own buy
    (105, "M", "B", 100, 4, 5),   # id 5 grows in place behind the own buy
    (106, "T", "A", 102, 4, 0),   # the own sell's last 2, then id 6; 1 left over
    (107, "T", "B", 100, 2, 0),   # the own buy's last 1, then id 5
    (108, "A", "B", 101, 2, 7),
    (109, "T", "B", 101, 1, 0),   # market order only
    (110, "T", "B", 99, 3, 0),    # both own buys at 99, in queue order
]

STREAM_FILLS = [
    (SELL, "A", 102, 1, 103),
    (BUY, "B", 100, 3, 104),
    (SELL, "A", 102, 2, 106),
    (BUY, "B", 100, 1, 107),
    (BUY_99A, "B", 99, 2, 110),
    (BUY_99B, "B", 99, 1, 110),
]
STREAM_END = (([(101, 1), (100, 3)], [(103, 2)]), [], 4)


def fresh():
    return setup_stream_engine(mec.MatchingEngineCpp())


def run_whole_batch():
    engine = fresh()
    return engine, fill_tuples(engine.apply_events_batch(*columns(STREAM)))


def run_single_row_batches():
    engine = fresh()
    fills = []
    for row in STREAM:
        fills += fill_tuples(engine.apply_events_batch(*columns([row])))
    return engine, fills


def run_apply_event():
    engine = fresh()
    fills = []
    for ts, action, side, price, size, oid in STREAM:
        fills += fill_tuples(engine.apply_event(ts, WORDS[action], side, price, size, oid))
    return engine, fills


def run_with_marks():
    engine = fresh()
    fills, _, _ = engine.apply_events_batch_with_marks(*columns(STREAM))
    return engine, fill_tuples(fills)


def run_until_fill_resumed():
    engine = fresh()
    cols = columns(STREAM)
    fills, start = [], 0
    while start < len(STREAM):
        applied, chunk = engine.apply_events_until_fill(*(c[start:] for c in cols))
        fills += fill_tuples(chunk)
        start += applied
    return engine, fills


@pytest.mark.parametrize(
    "run",
    [run_whole_batch, run_single_row_batches, run_apply_event, run_with_marks,
     run_until_fill_resumed],
    ids=["batch", "single-row-batches", "apply_event", "with_marks", "until_fill-resumed"],
)
def test_every_way_of_replaying_gives_the_same_fills_and_book(run):
    engine, fills = run()
    assert fills == STREAM_FILLS
    assert snapshot(engine) == STREAM_END
    assert_clock(engine, 110)


def test_until_fill_stops_at_each_filling_row():
    engine = fresh()
    cols = columns(STREAM)
    steps, start = [], 0
    while start < len(STREAM):
        applied, chunk = engine.apply_events_until_fill(*(c[start:] for c in cols))
        steps.append((applied, fill_tuples(chunk)))
        start += applied
        # Nothing past the stopping row has run: the clock is that row's time.
        assert_clock(engine, STREAM[start - 1][0])
    assert steps == [
        (4, STREAM_FILLS[0:1]),
        (1, STREAM_FILLS[1:2]),
        (2, STREAM_FILLS[2:3]),
        (1, STREAM_FILLS[3:4]),
        (3, STREAM_FILLS[4:6]),  # two fills from one row, the last of the batch
    ]


# --- empty batches -----------------------------------------------------------------

@pytest.mark.parametrize(
    "driver, expected",
    [
        ("apply_events_batch", []),
        ("apply_events_batch_with_marks", ([], b"", b"")),
        ("apply_events_until_fill", (0, [])),
    ],
)
def test_empty_batch(driver, expected):
    engine = fresh()
    engine.advance_time(50)
    before = snapshot(engine)
    assert getattr(engine, driver)(*columns([])) == expected
    assert snapshot(engine) == before
    assert_clock(engine, 50)


# --- apply_events_until_fill -------------------------------------------------------

@pytest.fixture
def own_behind_three(engine):
    """Bid 100: market id 1 (3), then an own buy of 2."""
    add(engine, 1, 3)
    assert engine.place_limit("B", 100, 2, "GTC") == (FIRST_OWN_ID, [])
    return engine


def test_until_fill_first_row_fills_rest_unapplied(own_behind_three):
    engine = own_behind_three
    rows = [
        (10, "T", "B", 100, 4, 0),
        (11, "A", "A", 105, 7, 9),
        (12, "T", "B", 100, 1, 0),
    ]
    applied, fills = engine.apply_events_until_fill(*columns(rows))
    assert (applied, fill_tuples(fills)) == (1, [(FIRST_OWN_ID, "B", 100, 1, 10)])
    assert snapshot(engine) == (([(100, 1)], []), [(FIRST_OWN_ID, "B", 100, 1, 0)], 1)
    assert_clock(engine, 10)


@pytest.mark.parametrize(
    "last_trade, expected_fills, end",
    [
        (4, [(FIRST_OWN_ID, "B", 100, 1, 12)], ([(100, 1), (99, 6)], [(105, 7)])),
        (3, [], ([(100, 2), (99, 6)], [(105, 7)])),
    ],
    ids=["fill-on-last-row", "no-fill"],
)
def test_until_fill_runs_to_the_end(own_behind_three, last_trade, expected_fills, end):
    engine = own_behind_three
    rows = [
        (10, "A", "A", 105, 7, 9),
        (11, "A", "B", 99, 6, 10),
        (12, "T", "B", 100, last_trade, 0),
    ]
    applied, fills = engine.apply_events_until_fill(*columns(rows))
    assert (applied, fill_tuples(fills)) == (3, expected_fills)
    assert engine.book_depth(10) == end
    assert_clock(engine, 12)


# --- marks -------------------------------------------------------------------------

def unpack(marks):
    assert len(marks) % 8 == 0
    return list(struct.unpack(f"<{len(marks) // 8}q", marks))


def test_marks_only_after_two_sided_rows(engine):
    rows = [
        (10, "A", "B", 100, 5, 1),   # bid only
        (11, "A", "A", 102, 4, 2),   # 100 / 102
        (12, "A", "B", 99, 1, 3),    # top unchanged, marked again
        (13, "T", "A", 102, 4, 0),   # ask side emptied
        (14, "A", "A", 101, 2, 4),   # 100 / 101
        (15, "C", "B", 100, 5, 1),   # 99 / 101
        (16, "C", "B", 99, 1, 3),    # bid side emptied
    ]
    fills, mark_ts, mark_px = engine.apply_events_batch_with_marks(*columns(rows))
    assert fills == []
    assert unpack(mark_ts) == [11, 12, 14, 15]
    assert unpack(mark_px) == [202, 202, 201, 200]
    assert isinstance(mark_ts, bytes) and isinstance(mark_px, bytes)
    assert len(mark_ts) == len(mark_px) == 8 * 4
    assert np.frombuffer(mark_px, "<i8").tolist() == [202, 202, 201, 200]
    assert np.frombuffer(mark_ts, "<i8").tobytes() == mark_ts


def test_marks_every_row_of_a_two_sided_book(engine):
    add(engine, 1, 5, price=100, side="B")
    add(engine, 2, 5, price=102, side="A")
    rows = [(20 + i, "A", "B", 90 - i, 1, 10 + i) for i in range(5)]
    _, mark_ts, mark_px = engine.apply_events_batch_with_marks(*columns(rows))
    assert len(mark_ts) == len(mark_px) == 40
    assert unpack(mark_ts) == [20, 21, 22, 23, 24]
    assert unpack(mark_px) == [202] * 5


@pytest.mark.parametrize(
    "bid, ask, expected",
    [
        (100, 102, [202]),
        (0, 5, [5]),        # a price of 0 is a real price
        (0, 0, [0]),
        (-3, 5, []),        # a negative best price counts as an empty side
        (7, -1, []),
        (INT64_MAX, INT64_MAX, [-2]),               # wraps instead of overflowing
        (INT64_MAX, 1, [INT64_MIN]),
        (2**62, 2**62, [INT64_MIN]),
    ],
)
def test_mark_price_is_bid_plus_ask(engine, bid, ask, expected):
    rows = [(30, "A", "B", bid, 1, 1), (31, "A", "A", ask, 1, 2)]
    _, mark_ts, mark_px = engine.apply_events_batch_with_marks(*columns(rows))
    assert unpack(mark_px) == expected
    assert unpack(mark_ts) == [31] * len(expected)


def test_marks_and_fills_together(own_behind_three):
    engine = own_behind_three
    rows = [
        (40, "A", "A", 103, 2, 7),
        (41, "T", "B", 100, 4, 0),
        (42, "T", "A", 103, 2, 0),
    ]
    fills, mark_ts, mark_px = engine.apply_events_batch_with_marks(*columns(rows))
    assert fill_tuples(fills) == [(FIRST_OWN_ID, "B", 100, 1, 41)]
    assert unpack(mark_ts) == [40, 41]
    assert unpack(mark_px) == [203, 203]


# --- unknown action bytes refuse the whole batch -------------------------------------

@pytest.fixture
def busy(own_behind_three):
    engine = own_behind_three
    add(engine, 2, 4, price=102, side="A")
    engine.advance_time(1_000)
    return engine


def ten_rows_with(bad_at, bad_byte):
    rows = [
        (2_000, "A", "B", 98, 3, 20),
        (2_001, "T", "B", 100, 5, 0),    # fills the own buy in full
        (2_002, "A", "A", 104, 1, 21),
        (2_003, "C", "A", 102, 4, 2),
        (2_004, "A", "B", 97, 2, 22),
        (2_005, "M", "B", 97, 6, 22),
        (2_006, "A", "A", 105, 1, 23),
        (2_007, "T", "A", 105, 1, 0),
        (2_008, "A", "B", 96, 1, 24),
        (2_009, "C", "B", 96, 1, 24),
    ]
    ts, _, side, price, size, oid = rows[bad_at]
    rows[bad_at] = (ts, bad_byte, side, price, size, oid)
    return rows


BAD_BYTES = {"X": ord("X"), "lowercase-a": ord("a"), "lowercase-t": ord("t"), "zero": 0,
             "0xff": 0xFF}


@pytest.mark.parametrize("bad", BAD_BYTES.values(), ids=BAD_BYTES.keys())
@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("bad_at", [3, 9], ids=["row-3", "last-row"])
def test_unknown_action_refuses_whole_batch(busy, driver, bad, bad_at):
    before = snapshot(busy)
    with pytest.raises(RuntimeError, match="^unknown MBO action$"):
        getattr(busy, driver)(*columns(ten_rows_with(bad_at, bad)))
    assert snapshot(busy) == before
    assert_clock(busy, 1_000)


def test_until_fill_refuses_bad_row_after_the_stopping_row(busy):
    rows = ten_rows_with(5, ord("X"))
    good = ten_rows_with(5, "M")
    before = snapshot(busy)
    with pytest.raises(RuntimeError, match="^unknown MBO action$"):
        busy.apply_events_until_fill(*columns(rows))
    assert snapshot(busy) == before
    assert_clock(busy, 1_000)
    # Without the bad row the same batch stops at row 1, so the refusal above came
    # from a row that would never have been applied.
    applied, fills = busy.apply_events_until_fill(*columns(good))
    assert (applied, fill_tuples(fills)) == (2, [(FIRST_OWN_ID, "B", 100, 2, 2_001)])


def test_action_scan_checks_every_byte_value_at_every_position():
    # The scan reads eight bytes at a time and the rest one by one: a batch of 19
    # rows has two full words and a tail of three.
    n = 19
    known = {ord(c) for c in "ACMT"}
    ts = np.arange(n, dtype=np.longlong)
    side = np.full(n, ord("B"), dtype=np.uint8)
    price = np.full(n, 100, dtype=np.longlong)
    size = np.zeros(n, dtype=np.int32)
    order_id = np.arange(n, dtype=np.longlong)
    wrong = []
    for position in range(n):
        for byte in range(256):
            action = np.full(n, ord("C"), dtype=np.uint8)
            action[position] = byte
            engine = mec.MatchingEngineCpp()
            try:
                engine.apply_events_batch(ts, action, side, price, size, order_id)
                accepted = True
            except RuntimeError:
                accepted = False
            if accepted != (byte in known):
                wrong.append((position, byte))
    assert wrong == []


# --- values pass through unchecked --------------------------------------------------

ODD_ROWS = [
    (50, "A", "N", 103, 4, 1),       # any side byte but 'B' books on the ask side
    (40, "A", 0xFF, 104, 2, 2),      # times need not increase
    (45, "T", "A", 103, 3, 0),       # the queue at 103 is keyed by 'N': no trade
    (46, "T", "N", 103, 1, 0),
    (47, "A", "B", 100, 5, 3),
    (48, "C", "B", 100, -3, 3),      # a negative cancel grows the order
    (49, "A", "B", 98, -4, 4),       # a negative add leaves no level
    (30, "A", "B", -5, 1, -7),       # negative price and id
    (31, "A", 0, 97, 2**31 - 1, INT64_MAX),
]
ODD_END = ([(100, 8), (-5, 1)], [(97, 2**31 - 1), (103, 3), (104, 2)])


@pytest.mark.parametrize("driver", DRIVERS)
def test_values_pass_through_unchecked(engine, driver):
    getattr(engine, driver)(*columns(ODD_ROWS))
    assert engine.book_depth(10) == ODD_END
    assert_clock(engine, 31)


def test_odd_values_match_single_events(engine):
    for ts, action, side, price, size, oid in ODD_ROWS:
        side = chr(side) if isinstance(side, int) else side
        engine.apply_event(ts, WORDS[action], side, price, size, oid)
    assert engine.book_depth(10) == ODD_END
