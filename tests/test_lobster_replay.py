"""Golden replay of real NASDAQ data: AMZN on 2012-06-21, LOBSTER 1-level files.

The message file lists every event that touched the best bid or best ask; the
orderbook file holds the true best ask, ask size, best bid and bid size after the
message of the same row. `read_lobster` turns the message file into events, one
per message, after a seed event that holds the first orderbook row with the first
message undone; the engine replays the seed and message 0 and is then checked
after every later message. Prices stay in LOBSTER's units (tick_size=0.0001).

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

import numpy as np
import pytest

import _matching_engine_cpp as mec
import mbosim
from mbosim import Action, Flag

from conftest import FIXTURES, shared_file

EXCERPT = (
    FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv",
    FIXTURES / "lobster_AMZN_2012-06-21_orderbook_1_first2000.csv",
)
FULL_DAY = ("lobster_AMZN_2012-06-21_message_1.csv", "lobster_AMZN_2012-06-21_orderbook_1.csv")

ORDERBOOK_HEADER = ["BestAsk", "BestAskVolume", "BestBid", "BestBidVolume"]
ACTION_WORD = {Action.ADD: "add", Action.CANCEL: "cancel", Action.MODIFY: "modify",
               Action.TRADE: "trade"}


def read_books(path):
    with open(path, newline="") as fh:
        rows = list(csv.reader(fh))
    assert rows[0] == ORDERBOOK_HEADER
    return [tuple(map(int, row)) for row in rows[1:]]


class Message:
    """The engine rows of one message: (ts, action word, side, price, size, order id)."""

    def __init__(self, rows):
        self.rows = rows
        self.ts = rows[0][0] if rows else None


def load_lobster(message_path, orderbook_path):
    """Events of the message file as per-message engine rows, the seed rows, and the
    recorded books (ask, ask_size, bid, bid_size), one per message."""
    events = mbosim.read_lobster(message_path, orderbook_path, tick_size=0.0001)
    books = read_books(orderbook_path)
    columns = [c.tolist() for c in events.engine_columns()]
    ends = np.searchsorted(events.engine_rows(), np.flatnonzero(events.flags & Flag.LAST),
                           side="right").tolist()
    assert len(ends) == len(books) + 1  # the seed event, then one event per message
    rows = [
        (ts, ACTION_WORD[action], chr(side), price, size, order_id)
        for ts, action, side, price, size, order_id in zip(*columns)
    ]
    seed = rows[:ends[0]]
    messages = [Message(rows[a:b]) for a, b in zip(ends, ends[1:])]
    # A message without engine rows (a hidden execution) keeps its time for the marks.
    ts_of = events.ts_ns[np.flatnonzero(events.flags & Flag.LAST)[1:]].tolist()
    for message, ts in zip(messages, ts_of):
        message.ts = ts
    return (seed, messages), books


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

    def __init__(self, loaded, books, batched):
        self.seed, self.messages = loaded
        self.books = books
        self.batched = batched
        self.engine = mec.MatchingEngineCpp()
        # Below the reader's seed ids, so that no id is used twice.
        lowest = min([row[5] for row in self.seed], default=0)
        self.synthetic_ids = itertools.count(min(lowest, 0) - 1, -1)
        self.counts = collections.Counter()
        self.mismatches = []

    def run(self):
        for row in self.seed + self.messages[0].rows:
            self.engine.apply_event(*row)
        ask, ask_size, bid, bid_size = self.books[0]
        if (best_level(self.engine, "A"), best_level(self.engine, "B")) != (
                (ask, ask_size), (bid, bid_size)):
            self.mismatches.append((0, "first row"))
        pending = []
        last = len(self.messages) - 1
        for i in range(1, last + 1):
            message = self.messages[i]
            ts = message.ts
            for row in message.rows:
                if self.batched:
                    pending.append((i, row))
                else:
                    self.engine.apply_event(*row)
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


ACTION_CODE = {word: code for code, word in ACTION_WORD.items()}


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
    (seed, messages), books = excerpt
    assert len(messages) == 2000
    with open(EXCERPT[0], newline="") as fh:
        assert {row[1] for row in list(csv.reader(fh))[1:]} == {"1", "2", "3", "4", "5"}
    with open(EXCERPT[0], "rb") as fh:
        assert fh.readline() == b"Time,Type,OrderId,Size,Price,Direction\r\n"
    assert messages[1].rows == [(34_200_189_610_000, "add", "B", 2238100, 21, 11885113)]
    assert books[0] == (2239500, 100, 2231800, 100)
    # Message 0 is a hidden execution: the seed is the first orderbook row as it is.
    assert messages[0].rows == []
    assert seed == [(34_200_017_460_000, "add", "A", 2239500, 100, -1),
                    (34_200_017_460_000, "add", "B", 2231800, 100, -2)]


def test_first_orderbook_row_is_the_book_after_the_first_message(excerpt):
    # Message 1 adds a bid of 21 at 2238100 and row 1 shows it; message 2 executes
    # it in full and row 2 shows a bid level of 100 at 2237500 that no message
    # ever created: an uncovered level, resynced from the book.
    (seed, messages), books = excerpt
    replay = Replay((seed, messages[:3]), books[:3], batched=False).run()
    assert replay.mismatches == []
    assert replay.counts == {"agreed": 3, "uncovered B": 1, "seeded": 1}
    assert replay.engine.book_depth(5) == ([(2237500, 100), (2231800, 100)], [(2239500, 100)])


def test_excerpt_per_event_replay_agrees_with_every_recorded_row(excerpt):
    loaded, books = excerpt
    replay = Replay(loaded, books, batched=False).run()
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
    loaded, books = excerpt
    per_event = Replay(loaded, books, batched=False).run()
    batched = Replay(loaded, books, batched=True).run()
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


# Measured on the whole day: 57514 rows after the first, 55070 of them with an
# engine event. No row uncovers both sides, so 43561 rows agree exactly on both
# sides and 13953 rows agree exactly on one side and uncover the other.
RESYNCS = {"seeded": 3875, "dropped": 3246, "grown": 1239, "shrunk": 2610, "kept": 6229}
FULL_DAY_COUNTS = {
    False: {"agreed": 101075, "uncovered A": 7069, "uncovered B": 6884, **RESYNCS},
    True: {"agreed": 13953, "marks agreed": 41117, "uncovered A": 7069, "uncovered B": 6884,
           **RESYNCS},
}


@pytest.mark.parametrize("batched", [False, True], ids=["per_event", "batched"])
def test_full_day_replay_agrees_with_recorded_book(batched, data_dir):
    paths = [shared_file(data_dir, name) for name in FULL_DAY]
    loaded, books = load_lobster(*paths)
    assert len(books) == 57515
    replay = Replay(loaded, books, batched=batched).run()
    assert replay.mismatches[:5] == []
    assert replay.counts == FULL_DAY_COUNTS[batched]
