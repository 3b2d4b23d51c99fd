"""Golden replay of real NASDAQ data: AMZN on 2012-06-21, LOBSTER 1-level files.

The message file lists every event that touched the best bid or best ask; the
orderbook file holds the true best ask, ask size, best bid and bid size after the
message of the same row. Row 0 of the orderbook is therefore the book *after*
message 0: the engine is seeded from it (one order per side, with negative ids that
cannot collide with exchange ids) and the replay starts at message 1.

Message types become engine events as follows:
  1 new order          -> "add"
  2 partial cancel     -> "cancel" (size removed)
  3 full delete        -> "cancel" (size left, so the order is gone)
  4 visible execution  -> "trade" at the resting order's side and price
  5, 6, 7 (hidden execution, cross, halt) -> no event.
Direction 1 is the bid ('B'), -1 the ask ('A'); prices are used as ticks and the
decimal seconds after midnight become integer nanoseconds.

Comparison rule. A 1-level file carries no events for prices outside the best
level, so the engine can know a level exactly only while it stays the best one.
After each message and for each side:
  * if the recorded best price is the same as after the previous message, or
    better (a new order improved it), the engine's best level must equal the
    recorded (price, size) exactly;
  * if the recorded best price got worse, the old best level was used up by this
    message and must be gone from the engine. The level now showing was outside
    the window, so the engine is resynchronised on that side: levels better than
    the recorded best are dropped (they were emptied while out of sight) and the
    level at the recorded price is set to the recorded size, by adding an order
    or by cancelling an unknown id.
Every side of every row is either checked exactly or counted as uncovered.
"""

import collections
import csv
import itertools
from pathlib import Path

import numpy as np
import pytest

import _matching_engine_cpp as mec

FIXTURES = Path(__file__).parent / "data"
EXCERPT = (
    FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv",
    FIXTURES / "lobster_AMZN_2012-06-21_orderbook_1_first2000.csv",
)
SHARED_DATA = Path(__file__).resolve().parents[2] / "shared" / "data"
FULL_DAY = (
    SHARED_DATA / "lobster_AMZN_2012-06-21_message_1.csv",
    SHARED_DATA / "lobster_AMZN_2012-06-21_orderbook_1.csv",
)

MESSAGE_HEADER = ["Time", "Type", "OrderId", "Size", "Price", "Direction"]
ORDERBOOK_HEADER = ["BestAsk", "BestAskVolume", "BestBid", "BestBidVolume"]

# LOBSTER type -> engine action word; types 5, 6 and 7 change no visible order.
ACTION_WORD = {1: "add", 2: "cancel", 3: "cancel", 4: "trade"}
NO_EVENT_TYPES = {5, 6, 7}


def seconds_to_ns(text):
    """'34200.01746' -> 34200017460000, exactly (no floating point)."""
    whole, _, frac = text.partition(".")
    return int(whole) * 1_000_000_000 + int((frac + "000000000")[:9])


def read_csv(path, header):
    with open(path, newline="") as fh:
        rows = list(csv.reader(fh))
    assert rows[0] == header
    return rows[1:]


def load_lobster(message_path, orderbook_path):
    """Messages as (ts_ns, type, order_id, size, price, side) and books as
    (ask, ask_size, bid, bid_size), one per row."""
    messages = [
        (seconds_to_ns(t), int(ty), int(oid), int(size), int(price),
         "B" if int(direction) == 1 else "A")
        for t, ty, oid, size, price, direction in read_csv(message_path, MESSAGE_HEADER)
    ]
    books = [tuple(map(int, row)) for row in read_csv(orderbook_path, ORDERBOOK_HEADER)]
    assert len(messages) == len(books)
    return messages, books


def best_level(engine, side):
    bids, asks = engine.book_depth(1)
    levels = bids if side == "B" else asks
    return levels[0] if levels else None


def is_better(side, price, than):
    return price > than if side == "B" else price < than


class Replay:
    """Drives one engine through a LOBSTER excerpt and checks it against the book.

    batched=False applies every message with apply_event and checks every row.
    batched=True collects the messages up to the next row that uncovers a level
    and applies them with one apply_events_batch_with_marks call. The full check
    runs only on that last row; for the rows before it, where no level is
    uncovered, each event's mark (best bid + best ask) must equal the recorded
    best bid + best ask of its row.
    """

    def __init__(self, messages, books, batched):
        self.messages = messages
        self.books = books
        self.batched = batched
        self.engine = mec.MatchingEngineCpp()
        self.synthetic_ids = itertools.count(-1, -1)
        self.counts = collections.Counter()
        self.mismatches = []

    def run(self):
        ts0 = self.messages[0][0]
        ask, ask_size, bid, bid_size = self.books[0]
        self._add(ts0, "A", ask, ask_size)
        self._add(ts0, "B", bid, bid_size)
        pending = []
        last = len(self.messages) - 1
        for i in range(1, last + 1):
            ts, kind, order_id, size, price, side = self.messages[i]
            if kind in ACTION_WORD:
                if self.batched:
                    pending.append((i, (ts, ACTION_WORD[kind], side, price, size, order_id)))
                else:
                    self.engine.apply_event(ts, ACTION_WORD[kind], side, price, size, order_id)
            else:
                assert kind in NO_EVENT_TYPES, f"row {i}: unknown message type {kind}"
            uncovered = {
                side: is_better(side, prev, than=now)
                for side, prev, now in (
                    ("A", self.books[i - 1][0], self.books[i][0]),
                    ("B", self.books[i - 1][2], self.books[i][2]),
                )
            }
            if self.batched:
                if not (any(uncovered.values()) or i == last):
                    continue
                self._apply_batch(pending, last_row_uncovered=any(uncovered.values()))
                pending = []
            self._check_row(i, ts, uncovered)
        return self

    def _apply_batch(self, pending, last_row_uncovered):
        if not pending:
            return
        mark_ts, mark_sum = apply_batch_with_marks(self.engine, [event for _, event in pending])
        # The rows before the last one of the batch uncover nothing, so after each
        # of their events both sides are present and must show the recorded prices.
        last_row = pending[-1][0]
        trusted = [(i, ev) for i, ev in pending if not (last_row_uncovered and i == last_row)]
        expected_ts = [event[0] for _, event in trusted]
        expected_sum = [self.books[i][0] + self.books[i][2] for i, _ in trusted]
        n = len(trusted)
        # The last row's event adds a mark only if it left both sides non-empty.
        extra = len(mark_ts) - n
        if mark_ts[:n] == expected_ts and mark_sum[:n] == expected_sum and extra in (0, 1):
            self.counts["marks agreed"] += n
        else:
            self.mismatches.append((pending[0][0], "marks", mark_sum[:n], expected_sum))

    def _check_row(self, i, ts, uncovered):
        ask, ask_size, bid, bid_size = self.books[i]
        for side, price, size, prev_price in (
            ("A", ask, ask_size, self.books[i - 1][0]),
            ("B", bid, bid_size, self.books[i - 1][2]),
        ):
            level = best_level(self.engine, side)
            if uncovered[side]:
                self.counts["uncovered " + side] += 1
                if level is not None and level[0] == prev_price:
                    self.mismatches.append((i, side, "old best left", level, prev_price))
                self._resync(ts, side, price, size)
            elif level == (price, size):
                self.counts["agreed"] += 1
            else:
                self.mismatches.append((i, side, level, (price, size)))
                self._resync(ts, side, price, size)

    def _resync(self, ts, side, price, size):
        while True:
            level = best_level(self.engine, side)
            if level is None or is_better(side, price, than=level[0]):
                self._add(ts, side, price, size)
                self.counts["seeded"] += 1
                return
            level_price, level_size = level
            if level_price != price:
                self._cancel_unknown(ts, side, level_price, level_size)
                self.counts["dropped"] += 1
            elif level_size < size:
                self._add(ts, side, price, size - level_size)
                self.counts["grown"] += 1
                return
            elif level_size > size:
                self._cancel_unknown(ts, side, price, level_size - size)
                self.counts["shrunk"] += 1
                return
            else:
                self.counts["kept"] += 1
                return

    def _add(self, ts, side, price, size):
        self.engine.apply_event(ts, "add", side, price, size, next(self.synthetic_ids))

    def _cancel_unknown(self, ts, side, price, size):
        # An id the engine never saw: only the level aggregate shrinks.
        self.engine.apply_event(ts, "cancel", side, price, size, next(self.synthetic_ids))


ACTION_CODE = {"add": ord("A"), "cancel": ord("C"), "trade": ord("T")}


def apply_batch_with_marks(engine, events):
    """Applies events in one batch; returns the marks (times, bid + ask) as lists."""
    ts, action, side, price, size, order_id = zip(*events) if events else ([],) * 6
    fills, mark_ts, mark_sum = engine.apply_events_batch_with_marks(
        np.array(ts, dtype=np.longlong),
        np.array([ACTION_CODE[a] for a in action], dtype=np.uint8),
        np.array([ord(s) for s in side], dtype=np.uint8),
        np.array(price, dtype=np.longlong),
        np.array(size, dtype=np.int32),
        np.array(order_id, dtype=np.longlong),
    )
    assert fills == []  # no own orders rest, so nothing can be filled
    return (np.frombuffer(mark_ts, dtype="<i8").tolist(),
            np.frombuffer(mark_sum, dtype="<i8").tolist())


def full_book(engine):
    return engine.book_depth(1_000_000)


@pytest.fixture(scope="module")
def excerpt():
    return load_lobster(*EXCERPT)


def test_excerpt_files_are_verbatim_lobster_rows(excerpt):
    messages, books = excerpt
    assert len(messages) == 2000
    assert {m[1] for m in messages} == {1, 2, 3, 4, 5}
    with open(EXCERPT[0], "rb") as fh:
        assert fh.readline() == b"Time,Type,OrderId,Size,Price,Direction\r\n"
    assert messages[1] == (34_200_189_610_000, 1, 11885113, 21, 2238100, "B")
    assert books[0] == (2239500, 100, 2231800, 100)


def test_first_orderbook_row_is_the_book_after_the_first_message(excerpt):
    # Message 1 adds a bid of 21 at 2238100 and row 1 shows it; message 2 executes
    # it in full and row 2 shows a bid level of 100 at 2237500 that no message
    # ever created: an uncovered level, resynced from the book.
    messages, books = excerpt
    replay = Replay(messages[:3], books[:3], batched=False).run()
    assert replay.mismatches == []
    assert replay.counts == {"agreed": 3, "uncovered B": 1, "seeded": 1}
    assert replay.engine.book_depth(5) == ([(2237500, 100), (2231800, 100)], [(2239500, 100)])


def test_excerpt_per_event_replay_agrees_with_every_recorded_row(excerpt):
    messages, books = excerpt
    replay = Replay(messages, books, batched=False).run()
    assert replay.mismatches == []
    # 1999 rows x 2 sides = 3998 comparisons: each is exact or uncovered.
    assert replay.counts == {
        "agreed": 3453, "uncovered A": 282, "uncovered B": 263,
        "seeded": 92, "dropped": 225, "grown": 14, "shrunk": 32, "kept": 407,
    }
    counts = replay.counts
    assert counts["agreed"] + counts["uncovered A"] + counts["uncovered B"] == 2 * 1999
    ask, ask_size, bid, bid_size = books[-1]
    bids, asks = replay.engine.book_depth(1)
    assert (bids, asks) == ([(bid, bid_size)], [(ask, ask_size)])


def test_excerpt_batch_replay_gives_the_same_book_as_per_event(excerpt):
    messages, books = excerpt
    per_event = Replay(messages, books, batched=False).run()
    batched = Replay(messages, books, batched=True).run()
    assert batched.mismatches == []
    # Batches end at every row that uncovers a level (545 of them), and there the
    # full row is checked; the 1255 events of the other rows are checked by their
    # marks. Both sides resync exactly as in the per-event replay.
    assert batched.counts["agreed"] == 547
    assert batched.counts["marks agreed"] == 1255
    for key in ("uncovered A", "uncovered B", "seeded", "dropped", "grown", "shrunk", "kept"):
        assert batched.counts[key] == per_event.counts[key], key
    assert full_book(batched.engine) == full_book(per_event.engine)
    assert batched.engine.book_top() == per_event.engine.book_top()


# Measured on the whole day: 57514 rows after the seed row, 55070 of them with an
# engine event. No row uncovers both sides, so 43561 rows agree exactly on both
# sides and 13953 rows agree exactly on one side and uncover the other.
RESYNCS = {"seeded": 3875, "dropped": 3246, "grown": 1239, "shrunk": 2610, "kept": 6229}
FULL_DAY_COUNTS = {
    False: {"agreed": 101075, "uncovered A": 7069, "uncovered B": 6884, **RESYNCS},
    True: {"agreed": 13953, "marks agreed": 41117, "uncovered A": 7069, "uncovered B": 6884,
           **RESYNCS},
}


@pytest.mark.parametrize("batched", [False, True], ids=["per_event", "batched"])
def test_full_day_replay_agrees_with_recorded_book(batched):
    if not all(path.is_file() for path in FULL_DAY):
        pytest.skip("full AMZN 2012-06-21 LOBSTER files are not in ../shared/data")
    messages, books = load_lobster(*FULL_DAY)
    assert len(messages) == 57515
    replay = Replay(messages, books, batched=batched).run()
    assert replay.mismatches[:5] == []
    assert replay.counts == FULL_DAY_COUNTS[batched]
