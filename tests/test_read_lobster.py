"""read_lobster and read_events: LOBSTER message files (and their orderbook files)
into Events, and the dispatch on the kind of file."""

import re

import numpy as np
import pytest

import _matching_engine_cpp as mec
import mbosim
from mbosim import Flag

from conftest import AAPL, FIXTURES, partial_book, shared_file

MESSAGES = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
ORDERBOOK = FIXTURES / "lobster_AMZN_2012-06-21_orderbook_1_first2000.csv"

# One message of each type (no header, CRLF, as LOBSTER writes them) and its rows:
# (ts_ns, action, side, price_ticks, size, order_id, flags) at tick_size 0.01.
MIXED = (
    "34200.5,1,7,100,2238100,1\r\n"
    "34200.6,2,7,40,2238100,1\r\n"
    "34200.7,4,7,10,2238100,1\r\n"
    "34200.8,3,7,50,2238100,1\r\n"
    "34200.9,5,0,30,2238200,-1\r\n"
    "34201,6,-1,500,2238300,-1\r\n"
    "34201.25,7,-1,0,-1,-1\r\n"
    "34201.5,1,8,5,2239000,-1\r\n"
)
L = int(Flag.LAST)
H = int(Flag.HIDDEN)
MIXED_ROWS = [
    (34_200_500_000_000, "A", "B", 22381, 100, 7, L),
    (34_200_600_000_000, "C", "B", 22381, 40, 7, L),
    (34_200_700_000_000, "F", "B", 22381, 10, 7, 0),
    (34_200_700_000_000, "C", "B", 22381, 10, 7, L),
    (34_200_800_000_000, "C", "B", 22381, 50, 7, L),
    (34_200_900_000_000, "F", "A", 22382, 30, 0, L | H),
    (34_201_000_000_000, "T", "N", 22383, 500, -1, L),
    (34_201_500_000_000, "A", "A", 22390, 5, 8, L),
]


def rows_of(events):
    return [(t, chr(a), chr(s), p, q, o, f) for t, a, s, p, q, o, f in zip(
        *(c.tolist() for name, c in events.columns().items() if name != "ts_event"))]


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return path


def test_every_message_type_maps_to_its_rows(tmp_path):
    path = write(tmp_path, "XYZ_2012-06-21_34200000_57600000_message_1.csv", MIXED)
    with partial_book():
        events = mbosim.read_lobster(path, tick_size=0.01)
    assert rows_of(events) == MIXED_ROWS
    assert events.metadata() == {
        "source": "lobster", "instrument": "XYZ", "tick_size": 0.01,
        "time_zone": "America/New_York", "instrument_id": None, "date": "2012-06-21"}
    # The book: 100 added, 40 cancelled, 10 executed, 50 deleted; the ask of 5 stays.
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*events.engine_columns())
    assert engine.book_depth(5) == ([], [(22390, 5)])


def test_excerpt_has_a_header_crlf_and_half_cent_hidden_executions():
    with partial_book():
        events = mbosim.read_lobster(MESSAGES)
    assert (events.instrument, events.date) == ("AMZN", "2012-06-21")
    # Hidden executions at half-cent midpoints (e.g. 223.7950) make the common step 0.005.
    assert events.tick_size == 0.005
    assert np.count_nonzero(events.flags & Flag.LAST) == 2000
    assert rows_of(events[1:2]) == [(34_200_189_610_000, "A", "B", 44762, 21, 11885113, L)]
    with pytest.raises(ValueError, match="^" + re.escape(
            f"{MESSAGES}: line 581: price 223.795 is not a multiple of tick_size 0.01")):
        mbosim.read_lobster(MESSAGES, tick_size=0.01)


# Orderbook row 0 is the book after message 0; the seed is that book with message 0
# taken back out. Level window of 1: ask 2239500 x 100, bid 2231800 x 100.
ROW0 = "2239500,100,2231800,100\r\n"
SEED_CASES = {
    "hidden execution changes nothing": ("34200,5,0,10,2235000,1", [("A", 2239500, 100), ("B", 2231800, 100)]),
    "an add is taken out": ("34200,1,9,30,2231800,1", [("A", 2239500, 100), ("B", 2231800, 70)]),
    "an add that made the level removes it": ("34200,1,9,100,2231800,1", [("A", 2239500, 100)]),
    "a delete is put back": ("34200,3,9,40,2239400,-1",
                             [("A", 2239500, 100), ("B", 2231800, 100), ("A", 2239400, 40)]),
    "an execution is put back": ("34200,4,9,5,2239500,-1", [("A", 2239500, 105), ("B", 2231800, 100)]),
}


@pytest.mark.parametrize("first, seed", SEED_CASES.values(), ids=SEED_CASES.keys())
def test_orderbook_seed_is_the_first_row_with_the_first_message_undone(tmp_path, first, seed):
    messages = write(tmp_path, "X_2012-06-21_message_1.csv", first + "\r\n34201,1,5,1,2230000,1\r\n")
    orderbook = write(tmp_path, "X_2012-06-21_orderbook_1.csv", ROW0 + "2239500,100,2231800,100\r\n")
    events = mbosim.read_lobster(messages, orderbook, tick_size=0.0001)
    n = len(seed)
    assert [(chr(s), p, q) for s, p, q in zip(events.side[:n].tolist(), events.price_ticks[:n].tolist(),
                                               events.size[:n].tolist())] == seed
    assert events.order_id[:n].tolist() == list(range(-1, -n - 1, -1))
    assert events.action[:n].tobytes() == b"A" * n and (events.ts_ns[:n] == 34_200 * 10**9).all()
    assert events.flags[:n].tolist() == [Flag.SNAPSHOT] * (n - 1) + [Flag.SNAPSHOT | Flag.LAST]
    # Replaying the seed and message 0 gives orderbook row 0.
    engine = mec.MatchingEngineCpp()
    columns, rows = events.engine_columns(), events.engine_rows()
    upto = np.searchsorted(rows, np.flatnonzero(events.flags & Flag.LAST)[1], side="right")
    engine.apply_events_batch(*(c[:upto] for c in columns))
    assert engine.book_depth(1) == ([(2231800, 100)], [(2239500, 100)])


def _error_cases():
    return {
        "too few fields": ("34200.1,1,7,100,2238100,1\r\n34200.2,1,8,100,2238100\r\n",
                           "line 2: expected 6 fields, found 5"),
        "too many fields on line 1": ("34200.1,1,7,100,2238100,1,9\r\n", "line 1: expected 6 fields, found 7"),
        "a word": ("Time,Type,OrderId,Size,Price,Direction\r\n34200.1,1,7,abc,2238100,1\r\n",
                   "line 2: 'abc' is not a number"),
        "an empty field": ("34200.1,1,7,,2238100,1\r\n", "line 1: '' is not a number"),
        "time backwards": ("34200.2,1,7,100,2238100,1\r\n34200.1,1,8,100,2238100,1\r\n",
                           "line 2: time goes backwards (time=34200.1, type=1, order_id=8, size=100, "
                           "price=2.2381e+06, direction=1)"),
        "unknown type": ("34200.1,9,7,100,2238100,1\r\n", "line 1: unknown message type"),
        "bad direction": ("34200.1,1,7,100,2238100,0\r\n", "line 1: direction is not 1 or -1"),
        "fractional size": ("34200.1,1,7,1.5,2238100,1\r\n", "line 1: a field that must be an integer is not"),
        "size 0": ("Time,Type,OrderID,Size,Price,Direction\r\n34200.1,1,7,100,2238100,1\r\n34200.2,3,7,0,2238100,1\r\n",
                   "line 3: size is not positive (time=34200.2, type=3, order_id=7, size=0, price=2.2381e+06, "
                   "direction=1)"),
        "negative size": ("34200.1,5,0,-3,2238100,1\r\n", "line 1: size is not positive"),
        "empty file": ("", "no messages"),
    }


ERRORS = _error_cases()


@pytest.mark.parametrize("text, message", ERRORS.values(), ids=ERRORS.keys())
def test_bad_message_files_raise_one_error_naming_file_and_line(tmp_path, text, message):
    path = write(tmp_path, "X_2012-06-21_message_1.csv", text)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}")):
        mbosim.read_lobster(path, tick_size=0.01)


@pytest.mark.parametrize(
    "orderbook, message",
    [
        (ROW0, "has 1 rows, but the message file has 2"),
        ("2239500,100,2231800\r\n" * 2, "line 1: expected a multiple of 4 fields, found 3"),
        (ROW0 + "2239500,x,2231800,100\r\n", "line 2: 'x' is not a number"),
        (ROW0 + "1e300,100,2231800,100\r\n", "line 2, column 1 (ask price 1): out of range (1e+300)"),
        (ROW0 + "2239500,2147483648,2231800,100\r\n",
         "line 2, column 2 (ask size 1): out of range (2.14748e+09)"),
        (ROW0 + "2239500,100,2231800,-1\r\n", "line 2, column 4 (bid size 1): out of range (-1)"),
        ("2239500,100,2231800.5,100\r\n" + ROW0, "line 1, column 3 (bid price 1): not a whole number (2.2318e+06)"),
        ("2239500,100,2231800,100,2239600,0.5,2231700,100\r\n" * 2,
         "line 1, column 6 (ask size 2): not a whole number (0.5)"),
        (ROW0 + "inf,100,2231800,100\r\n", "line 2, column 1 (ask price 1): out of range (inf)"),
    ],
)
def test_bad_orderbook_files_raise_naming_the_orderbook(tmp_path, orderbook, message):
    messages = write(tmp_path, "X_message_1.csv", "34200,5,0,10,2235000,1\r\n34201,5,0,1,2230000,1\r\n")
    path = write(tmp_path, "X_orderbook_1.csv", orderbook)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}")):
        mbosim.read_lobster(messages, path)


def test_orderbook_level_that_the_first_message_takes_beyond_32_bits(tmp_path):
    messages = write(tmp_path, "X_message_1.csv", "34200,3,9,10,2239500,-1\r\n34201,5,0,1,2230000,1\r\n")
    path = write(tmp_path, "X_orderbook_1.csv", "2239500,2147483647,2231800,100\r\n" * 2)
    with pytest.raises(ValueError) as error:
        mbosim.read_lobster(messages, path)
    assert str(error.value) == (f"{path}: line 1: 2147483657 at price 2239500 with the first message "
                                "taken back out does not fit a 32-bit size")


@pytest.mark.parametrize("stray, message", [
    ("34200.0015,1,9,100,2238005,1", "line 3 (223.8005)"),  # an add between the cents
    ("34200.0015,4,1,100,2238005,-1", "line 3 (223.8005)"),  # a visible execution there
])
def test_a_book_message_off_the_cent_grid_is_refused(tmp_path, stray, message):
    # 1,002 book messages on cents: one off it is a stray, not a finer tick.
    lines = [f"{34200 + i / 1000:.3f},1,{i + 1},100,{2238000 + 100 * (i % 7)},1" for i in range(1001)]
    lines.insert(2, stray)
    path = write(tmp_path, "X_2012-06-21_message_1.csv", "\r\n".join(lines) + "\r\n")
    with pytest.raises(ValueError) as error:
        mbosim.read_lobster(path)
    assert str(error.value) == (f"{path}: 1 of 1,002 prices are off the 0.01 grid that all the others "
                                f"share: {message}; pass tick_size= if it is real")
    with partial_book():
        assert mbosim.read_lobster(path, tick_size=0.0001).tick_size == 0.0001
    # A hidden execution (type 5) prints at the midpoint: it makes the tick finer.
    path.write_text(path.read_text().replace(stray.replace("\r", ""), "34200.0015,5,0,100,2238005,1"))
    with partial_book():
        assert mbosim.read_lobster(path).tick_size == 0.0005


def test_missing_files_raise_file_not_found(tmp_path):
    for args in ([tmp_path / "none.csv"], [MESSAGES, tmp_path / "none.csv"]):
        with pytest.raises(FileNotFoundError, match="none.csv"):
            mbosim.read_lobster(*args)


def test_read_events_dispatches_on_the_file_and_finds_the_orderbook_beside(tmp_path):
    messages = tmp_path / MESSAGES.name.replace("_first2000", "")
    orderbook = tmp_path / ORDERBOOK.name.replace("_first2000", "")
    messages.write_bytes(MESSAGES.read_bytes())
    with partial_book():
        plain = mbosim.read_events(messages)
    with partial_book():
        assert not plain.flags[0] & Flag.SNAPSHOT and len(plain) == len(mbosim.read_lobster(MESSAGES))
    orderbook.write_bytes(ORDERBOOK.read_bytes())
    seeded = mbosim.read_events(messages, tick_size=0.01 / 2)
    assert rows_of(seeded) == rows_of(mbosim.read_lobster(MESSAGES, ORDERBOOK))
    parquet = tmp_path / "amzn.parquet"
    seeded.to_parquet(parquet)
    assert rows_of(mbosim.read_events(parquet)) == rows_of(seeded)
    assert len(mbosim.read_events(FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst")) == 12000
    for path, kwargs, message in [
        (orderbook, {}, "is a LOBSTER orderbook file; give its message file"),
        (messages, {"instrument": "AMZN"}, "instrument= applies only to DBN files and their CSV or JSON exports"),
        (parquet, {"tick_size": 0.01}, "tick_size= does not apply to a Parquet file"),
        (write(tmp_path, "notes.txt", "hello"), {}, "not a DBN, Parquet or LOBSTER csv file"),
    ]:
        with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}") + "$"):
            mbosim.read_events(path, **kwargs)


def test_aapl_fifty_level_hour_without_header(data_dir):
    with partial_book():
        events = mbosim.read_events(shared_file(data_dir, AAPL))
    assert np.count_nonzero(events.flags & Flag.LAST) == 91_997
    assert len(events) == 91_997 + 4_067  # executions of visible orders have two rows
    assert (events.instrument, events.date, events.tick_size) == ("AAPL", "2012-06-21", 0.005)
    assert rows_of(events[:1]) == [(34_200_004_241_176, "A", "B", 117066, 18, 16113575, L)]
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*events.engine_columns())
    bid, ask = engine.book_top()
    assert 0 < bid < ask


def test_a_stray_price_in_the_orderbook_names_its_line_in_the_orderbook(tmp_path):
    # The message file has a header line and the orderbook none: the line is the orderbook's.
    lines = [f"{34200 + i / 1000:.3f},1,{i + 1},100,{2238000 + 100 * (i % 7)},1" for i in range(1001)]
    messages = write(tmp_path, "X_2012-06-21_message_1.csv",
                     "\r\n".join(["Time,Type,OrderID,Size,Price,Direction"] + lines) + "\r\n")
    orderbook = write(tmp_path, "X_2012-06-21_orderbook_1.csv", "2239505,100,2238000,200\r\n" * 1001)
    with pytest.raises(ValueError) as error:
        mbosim.read_lobster(messages, orderbook)
    assert str(error.value).endswith(f"{orderbook}: line 1 (223.9505); pass tick_size= if it is real")


PARTIAL = "the book starts partial ({}): orders resting before the first message show only as they are " \
          "cancelled or executed"


@pytest.mark.parametrize("name, orderbook, why", [
    ("X_2012-06-21_message_1.csv", None, "no X_2012-06-21_orderbook_1.csv beside it"),
    ("X_2012-06-21_message_1.csv", "X_2012-06-21_orderbook_1.csv",
     "{tmp}/X_2012-06-21_orderbook_1.csv is beside it: pass it as orderbook="),
    ("x.csv", None, "no orderbook file"),
])
def test_a_message_file_read_without_its_orderbook_warns_that_the_book_starts_partial(tmp_path, name, orderbook,
                                                                                       why):
    path = write(tmp_path, name, MIXED)
    if orderbook:
        write(tmp_path, orderbook, "2239500,100,2231800,100\r\n" * 8)
    with pytest.warns(mbosim.PartialBookWarning) as warned:
        mbosim.read_lobster(path, tick_size=0.01)
    assert [str(w.message) for w in warned] == [f"{path}: {PARTIAL.format(why.format(tmp=tmp_path))}"]
    # Read with it (by name or found beside), or refused: no warning.
    if orderbook:
        mbosim.read_lobster(path, tmp_path / orderbook, tick_size=0.01)
        mbosim.read_events(path, tick_size=0.01)
    path.write_text("34200.1,1,7,0,2238100,1\r\n")
    with pytest.raises(ValueError, match="line 1: size is not positive"):
        mbosim.read_lobster(path)

