"""The Events table: construction, slicing, Parquet, and the engine columns."""

import errno
import hashlib
import json
import re

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _matching_engine_cpp as mec
import mbosim
from mbosim import NO_PRICE, Action, Events, Flag, Side

from conftest import FIXTURES, fill_disk, fill_tuples

WHOLE = 2**31 - 1  # size of the cancels a clear becomes


def make_events(rows, **meta):
    """rows: (ts, action, side, price_ticks, size, order_id, flags) with one-letter
    action and side and flags as a string of L (last) and S (snapshot)."""
    ts, action, side, price, size, oid, flags = zip(*rows) if rows else ([],) * 7
    bits = {"L": Flag.LAST, "S": Flag.SNAPSHOT}
    return Events(
        ts_ns=np.array(ts, dtype=np.int64),
        action=np.frombuffer("".join(action).encode(), dtype=np.uint8).copy(),
        side=np.frombuffer("".join(side).encode(), dtype=np.uint8).copy(),
        price_ticks=np.array(price, dtype=np.int64),
        size=np.array(size, dtype=np.int32),
        order_id=np.array(oid, dtype=np.int64),
        flags=np.array([sum(bits[c] for c in f) for f in flags], dtype=np.uint8),
        **{"source": "test", "instrument": "X", "tick_size": 0.25, "time_zone": "UTC", **meta},
    )


def engine_rows(events, fills="book"):
    """The engine columns as (ts, action, side, price, size, order_id) tuples."""
    columns = events.engine_columns(fills)
    return [(ts, chr(a), chr(s), p, q, o) for ts, a, s, p, q, o in zip(*(c.tolist() for c in columns))]


BOOK = [
    (1, "A", "B", 100, 5, 1, "L"),
    (2, "A", "A", 101, 3, 2, "L"),
    (3, "T", "B", 101, 1, 9, ""),     # aggressor bought 1
    (3, "F", "A", 101, 1, 2, ""),     # resting order 2 filled
    (3, "C", "A", 101, 1, 2, "L"),    # ... and reduced by the cancel
    (4, "M", "B", 100, 7, 1, "L"),
]


def test_enums_use_the_ascii_codes_and_databento_flag_bits():
    assert [a.value for a in Action] == [ord(c) for c in "ACMTFR"]
    assert [s.value for s in Side] == [ord(c) for c in "BAN"]
    assert (Flag.LAST, Flag.SNAPSHOT) == (0x80, 0x20)
    assert NO_PRICE == 2**63 - 1


def test_columns_are_read_only_views_and_the_callers_arrays_stay_writable():
    ts = np.arange(3, dtype=np.int64)
    events = make_events([(0, "A", "B", 1, 1, 1, "L")] * 3)
    events = Events(**{**events.columns(), "ts_ns": ts}, **events.metadata())
    assert np.shares_memory(events.ts_ns, ts)
    assert not events.ts_ns.flags.writeable and ts.flags.writeable
    with pytest.raises(ValueError, match="read-only"):
        events.size[0] = 2


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"size": np.zeros(1, np.int64)}, TypeError, "Events.size must have dtype int32, not int64"),
        ({"ts_ns": [1]}, TypeError, "Events.ts_ns must be a NumPy array, not list"),
        ({"flags": np.zeros(2, np.uint8)}, ValueError, "Events columns must have equal length"),
        ({"order_id": np.zeros((1, 1), np.int64)}, ValueError, "Events.order_id must be one-dimensional"),
        ({"tick_size": 0.0}, ValueError, "Events.tick_size must be a float from 1e-09 to 1e+06, not 0.0"),
        ({"tick_size": 1}, ValueError, "Events.tick_size must be a float from 1e-09 to 1e+06, not 1"),
        ({"tick_size": 1e308}, ValueError, "Events.tick_size must be a float from 1e-09 to 1e+06, not 1e+308"),
    ],
)
def test_construction_refuses_bad_columns(change, error, message):
    events = make_events([(0, "A", "B", 1, 1, 1, "L")])
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        Events(**{**events.columns(), **events.metadata(), **change})


def test_slices_share_memory_and_keep_the_metadata():
    events = make_events(BOOK, instrument_id=7, date="2024-01-02")
    part = events[2:5]
    assert len(part) == 3 and len(events) == 6
    assert np.shares_memory(part.price_ticks, events.price_ticks)
    assert part.action.tobytes() == b"TFC"
    assert part.metadata() == events.metadata()
    with pytest.raises(TypeError, match="^Events can be indexed only by a slice; columns are attributes$"):
        events[0]


def test_parquet_round_trip_keeps_columns_dtypes_and_metadata(tmp_path):
    made = make_events(BOOK, instrument_id=17077, date="2023-12-25")
    events = Events(**{**made.columns(), **made.metadata(), "ts_event": made.ts_ns - 7})  # two clocks
    path = tmp_path / "events.parquet"
    events.to_parquet(path)
    back = mbosim.read_parquet(path)
    assert back.metadata() == events.metadata()
    assert list(back.columns()) == list(events.columns())
    for name, column in events.columns().items():
        assert back.columns()[name].dtype == column.dtype
        np.testing.assert_array_equal(back.columns()[name], column)
    assert mbosim.read_events(path).metadata() == events.metadata()


def test_one_clock_when_the_venues_time_is_not_given(tmp_path):
    events = make_events(BOOK)
    assert events.ts_event is events.ts_ns or np.shares_memory(events.ts_event, events.ts_ns)
    # A file written before the venue's clock was kept reads with one clock.
    path = tmp_path / "old.parquet"
    events.to_parquet(path)
    table = pq.read_table(path)
    pq.write_table(table.drop_columns(["ts_event"]).replace_schema_metadata(table.schema.metadata), path)
    np.testing.assert_array_equal(mbosim.read_parquet(path).ts_event, events.ts_ns)


@pytest.mark.parametrize(
    "content, message",
    [
        (None, "no such file"),
        (b"not parquet at all", "not a readable Parquet file"),
        ("plain", "not an mbosim events file (no mbosim.events metadata)"),
    ],
)
def test_read_parquet_errors_name_the_file(tmp_path, content, message):
    path = tmp_path / "in.parquet"
    if content == "plain":
        pq.write_table(pa.table({"x": [1]}), path)
    elif content is not None:
        path.write_bytes(content)
    error = FileNotFoundError if content is None else ValueError
    with pytest.raises(error, match="^" + re.escape(f"{path}: {message}")):
        mbosim.read_parquet(path)


def sealed(text):
    """Metadata bytes and their SHA-256, as a writer stores them."""
    return {b"mbosim.events": text, b"mbosim.events.sha256": hashlib.sha256(text).hexdigest().encode()}


def rewrite(path, table=None, meta=None, **columns):
    """Rewrites a written events file with other columns or metadata keys (a key
    set to ... is removed), sealed with their checksum: what a faulty writer, not
    a damaged disk, would leave."""
    table = table if table is not None else pq.read_table(path)
    for name, values in columns.items():
        table = table.set_column(table.column_names.index(name), name, values)
    stored = json.loads(table.schema.metadata[b"mbosim.events"])
    for key, value in (meta or {}).items():
        stored.pop(key) if value is ... else stored.__setitem__(key, value)
    pq.write_table(table.replace_schema_metadata(sealed(json.dumps(stored).encode())), path)


def raw_metadata(text):
    return lambda path: pq.write_table(pq.read_table(path).replace_schema_metadata(sealed(text.encode())), path)


ROWS = [  # a valid stream to break one promise at a time
    (1, "A", "B", 100, 5, 1, "L"),
    (2, "A", "A", 101, 3, 2, "L"),
    (3, "T", "N", 101, 1, 0, ""),
    (3, "F", "A", 101, 1, 2, ""),
    (3, "M", "A", 101, 0, 2, "L"),
    (4, "R", "N", NO_PRICE, 0, 0, "L"),
]
BAD_FILES = {
    "a column missing": (lambda p: pq.write_table(pq.read_table(p).drop_columns(["side"]), p),
                         "column 'side' is missing"),
    "a column of another name": (lambda p: rewrite(p, pq.read_table(p).rename_columns(
        ["ts_ns", "action", "side", "price_ticks", "size", "order_id", "flags", "ts_evenu"]).replace_schema_metadata(
        pq.read_table(p).schema.metadata)), "column 'ts_evenu' is not an events column"),
    "a column of another type": (lambda p: rewrite(p, size=pa.array([1] * 6, pa.int64())),
                                 "column 'size' has type int64, not int32"),
    "a null": (lambda p: rewrite(p, order_id=pa.array([1, 2, None, 2, 2, 0], pa.int64())),
               "column 'order_id' has a null at row 2"),
    "metadata not JSON": (raw_metadata("{"), "metadata mbosim.events is not JSON"),
    "metadata not an object": (raw_metadata("[1]"), "metadata mbosim.events is not a JSON object"),
    "an unknown key": (lambda p: rewrite(p, meta={"venue": "X"}), "metadata key 'venue' is unknown"),
    "a key missing": (lambda p: rewrite(p, meta={"time_zone": ...}), "metadata key 'time_zone' is missing"),
    "source not a string": (lambda p: rewrite(p, meta={"source": 5}),
                            "metadata key 'source' must be a string, not 5"),
    "instrument null": (lambda p: rewrite(p, meta={"instrument": None}),
                        "metadata key 'instrument' must be a string, not None"),
    "no such time zone": (lambda p: rewrite(p, meta={"time_zone": "Mars/Olympus"}),
                          "metadata key 'time_zone' must be an IANA time zone, not 'Mars/Olympus'"),
    "a folder of time zones": (lambda p: rewrite(p, meta={"time_zone": "America"}),
                               "metadata key 'time_zone' must be an IANA time zone, not 'America'"),
    "a path for a time zone": (lambda p: rewrite(p, meta={"time_zone": "../../etc/passwd"}),
                               "metadata key 'time_zone' must be an IANA time zone, not '../../etc/passwd'"),
    "tick size 0": (lambda p: rewrite(p, meta={"tick_size": 0}),
                    "metadata key 'tick_size' must be a number from 1e-09 to 1e+06, not 0"),
    "tick size infinite": (lambda p: rewrite(p, meta={"tick_size": float("inf")}),
                           "metadata key 'tick_size' must be a number from 1e-09 to 1e+06, not inf"),
    "tick size text": (lambda p: rewrite(p, meta={"tick_size": "0.25"}),
                       "metadata key 'tick_size' must be a number from 1e-09 to 1e+06, not '0.25'"),
    "tick size true": (lambda p: rewrite(p, meta={"tick_size": True}),
                       "metadata key 'tick_size' must be a number from 1e-09 to 1e+06, not True"),
    "tick size huge": (lambda p: rewrite(p, meta={"tick_size": 1e308}),
                       "metadata key 'tick_size' must be a number from 1e-09 to 1e+06, not 1e+308"),
    "tick size below DBN's unit": (lambda p: rewrite(p, meta={"tick_size": 1e-10}),
                                   "metadata key 'tick_size' must be a number from 1e-09 to 1e+06, not 1e-10"),
    "format unknown": (lambda p: rewrite(p, meta={"format": 3}), "unknown mbosim events format"),
    "date not ISO": (lambda p: rewrite(p, meta={"date": "20231225"}),
                     "metadata key 'date' must be an ISO date (YYYY-MM-DD) or null, not '20231225'"),
    "date no date": (lambda p: rewrite(p, meta={"date": "2023-02-30"}),
                     "metadata key 'date' must be an ISO date (YYYY-MM-DD) or null, not '2023-02-30'"),
    "instrument id text": (lambda p: rewrite(p, meta={"instrument_id": "17077"}),
                           "metadata key 'instrument_id' must be an integer or null, not '17077'"),
    "instrument id fraction": (lambda p: rewrite(p, meta={"instrument_id": 1.5}),
                               "metadata key 'instrument_id' must be an integer or null, not 1.5"),
    "time backwards": (lambda p: rewrite(p, ts_ns=pa.array([1, 2, 3, 3, 2, 4], pa.int64())),
                       "row 4: ts_ns goes back in time"),
    "an unknown action": (lambda p: rewrite(p, action=pa.array(b"AAXFMR", pa.uint8())),
                          "row 2: unknown action 'X'"),
    "an unknown side": (lambda p: rewrite(p, side=pa.array([66, 65, 78, 65, 65, 0], pa.uint8())),
                        "row 5: unknown side 0x00"),
    "an add without a side": (lambda p: rewrite(p, side=pa.array(b"NANAAN", pa.uint8())),
                              "row 0: an add, cancel or modify needs side B or A, not 'N'"),
    "a modify without a price": (
        lambda p: rewrite(p, price_ticks=pa.array([100, 101, 101, 101, NO_PRICE, NO_PRICE], pa.int64())),
        "row 4: an add, cancel or modify without a price"),
    "an add of nothing": (lambda p: rewrite(p, size=pa.array([0, 3, 1, 1, 0, 0], pa.int32())),
                          "row 0: size 0 is not positive"),
    "a negative fill": (lambda p: rewrite(p, size=pa.array([5, 3, 1, -1, 0, 0], pa.int32())),
                        "row 3: size -1 is not positive"),
    "a negative modify": (lambda p: rewrite(p, size=pa.array([5, 3, 1, 1, -2, 0], pa.int32())),
                          "row 4: a modify's size -2 is negative"),
    "a price beyond 2**53 ticks": (
        lambda p: rewrite(p, price_ticks=pa.array([100, -2**53 - 1, 101, 101, 101, NO_PRICE], pa.int64())),
        "row 1: a price of -9,007,199,254,740,993 ticks is beyond ±2**53, where a double no longer holds "
        "every tick"),
    "the first bad row of several": (
        lambda p: rewrite(p, action=pa.array(b"AATFMX", pa.uint8()), size=pa.array([5, 3, 1, 1, -2, 0], pa.int32())),
        "row 4: a modify's size -2 is negative"),
}


@pytest.mark.parametrize("spoil, message", BAD_FILES.values(), ids=BAD_FILES.keys())
def test_read_parquet_refuses_what_no_reader_of_recorded_files_returns(tmp_path, spoil, message):
    path = tmp_path / "events.parquet"
    events = make_events(ROWS, instrument_id=17077, date="2023-12-25")
    events.to_parquet(path)
    assert mbosim.read_parquet(path).metadata() == events.metadata()  # unspoilt, it reads
    spoil(path)
    with pytest.raises(ValueError) as error:
        mbosim.read_parquet(path)
    assert str(error.value) == f"{path}: {message}"


def flip_bits(data, offsets, rng, count):
    data = bytearray(data)
    for at in rng.choice(offsets, count, replace=False):
        data[at] ^= 1 << int(rng.integers(8))
    return bytes(data)


def test_flipped_bits_in_the_pages_are_refused_never_read_as_other_events(tmp_path):
    events = mbosim.read_dbn(FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst")
    path = tmp_path / "events.parquet"
    events.to_parquet(path)
    clean = path.read_bytes()
    metadata = pq.read_metadata(path)
    pages = np.concatenate([  # the bytes of every column chunk's pages
        np.arange(chunk.dictionary_page_offset or chunk.data_page_offset,
                  (chunk.dictionary_page_offset or chunk.data_page_offset) + chunk.total_compressed_size)
        for group in range(metadata.num_row_groups)
        for chunk in (metadata.row_group(group).column(i) for i in range(metadata.num_columns))])
    refused = 0
    for seed in range(40):
        rng = np.random.default_rng(seed)
        path.write_bytes(flip_bits(clean, pages, rng, 1 + seed % 4))
        try:
            back = mbosim.read_parquet(path)
        except ValueError as error:
            assert str(error).startswith(f"{path}: ")
            refused += 1
            continue
        for name, column in events.columns().items():  # read at all: then exactly the same
            np.testing.assert_array_equal(back.columns()[name], column, err_msg=f"seed {seed}: {name}")
    assert refused >= 30


DAMAGED = ("metadata mbosim.events does not match its SHA-256: the file is damaged; write it again from the "
           "recorded file")


def test_every_flipped_bit_of_the_metadata_or_its_checksum_is_refused(tmp_path):
    # A flipped bit in the footer once turned the tick 0.25 into 0.05 and read on.
    path = tmp_path / "events.parquet"
    make_events(ROWS, instrument_id=17077, date="2023-12-25").to_parquet(path)
    clean = path.read_bytes()
    stored = pq.read_schema(path).metadata
    meta, digest = stored[b"mbosim.events"], stored[b"mbosim.events.sha256"]
    assert json.loads(meta)["tick_size"] == 0.25 and digest == hashlib.sha256(meta).hexdigest().encode()
    assert clean.count(meta) == clean.count(digest) == 1
    at = [clean.index(meta) + i for i in range(len(meta))] + [clean.index(digest) + i for i in range(len(digest))]
    for byte in at:
        for bit in range(8):
            data = bytearray(clean)
            data[byte] ^= 1 << bit
            path.write_bytes(data)
            with pytest.raises(ValueError) as error:
                mbosim.read_parquet(path)
            assert str(error.value) == f"{path}: {DAMAGED}", (byte, bit)


def test_flipped_bits_anywhere_in_the_footer_are_refused_or_change_nothing(tmp_path):
    events = make_events(ROWS, instrument_id=17077, date="2023-12-25")
    path = tmp_path / "events.parquet"
    events.to_parquet(path)
    clean = path.read_bytes()
    footer = len(clean) - 8 - int.from_bytes(clean[-8:-4], "little")
    rng = np.random.default_rng(7)
    refused = 0
    for byte, bit in zip(rng.integers(footer, len(clean), 500).tolist(), rng.integers(0, 8, 500).tolist()):
        data = bytearray(clean)
        data[byte] ^= 1 << bit
        path.write_bytes(data)
        try:
            back = mbosim.read_parquet(path)
        except ValueError as error:
            assert str(error).startswith(f"{path}: "), (byte, bit)
            refused += 1
            continue
        assert back.metadata() == events.metadata(), (byte, bit)
        for name, column in events.columns().items():
            np.testing.assert_array_equal(back.columns()[name], column, err_msg=f"{byte}, {bit}: {name}")
    assert refused >= 250


@pytest.mark.parametrize("version, digest, message", [
    (1, False, None),
    (2, False, "metadata mbosim.events.sha256 (the SHA-256 of mbosim.events) is missing: the file is damaged; "
               "write it again from the recorded file"),
    (1, True, None),
    (0, True, "unknown mbosim events format"),
])
def test_files_of_the_first_format_read_without_a_checksum(tmp_path, version, digest, message):
    events = make_events(ROWS, instrument_id=17077, date="2023-12-25")
    path = tmp_path / "events.parquet"
    events.to_parquet(path)
    table = pq.read_table(path)
    text = json.dumps({"format": version, **events.metadata()}).encode()
    pq.write_table(table.replace_schema_metadata(sealed(text) if digest else {b"mbosim.events": text}), path)
    if message is None:
        back = mbosim.read_parquet(path)
        assert back.metadata() == events.metadata() and back.action.tobytes() == events.action.tobytes()
    else:
        with pytest.raises(ValueError) as error:
            mbosim.read_parquet(path)
        assert str(error.value) == f"{path}: {message}"


def test_a_failed_write_leaves_the_old_file_and_no_other(tmp_path, monkeypatch):
    path = tmp_path / "events.parquet"
    path.write_bytes(b"the old file")
    events = make_events(BOOK)
    fill_disk(monkeypatch, room=64)
    with pytest.raises(OSError) as error:
        events.to_parquet(path)
    assert str(error.value) == f"{path}: cannot write it (No space left on device)"
    assert error.value.errno == errno.ENOSPC
    assert [p.name for p in tmp_path.iterdir()] == ["events.parquet"]
    assert path.read_bytes() == b"the old file"
    monkeypatch.undo()
    events.to_parquet(path)
    assert [p.name for p in tmp_path.iterdir()] == ["events.parquet"]
    assert mbosim.read_parquet(path).action.tobytes() == events.action.tobytes()
    assert pq.ParquetFile(path).metadata.row_group(0).column(0).file_offset >= 0


def test_engine_columns_have_the_exact_dtypes_the_engine_takes():
    columns = make_events(BOOK).engine_columns()
    assert [memoryview(c).format for c in columns] == ["q", "B", "B", "q", "i", "q"]
    assert all(c.flags.c_contiguous for c in columns)
    engine = mec.MatchingEngineCpp()
    assert engine.apply_events_batch(*columns) == []
    assert engine.book_depth(5) == ([(100, 7)], [(101, 2)])


def test_book_columns_hold_only_the_rows_that_change_the_book():
    events = make_events(BOOK)
    assert engine_rows(events) == [
        (1, "A", "B", 100, 5, 1), (2, "A", "A", 101, 3, 2),
        (3, "C", "A", 101, 1, 2), (4, "M", "B", 100, 7, 1),
    ]
    np.testing.assert_array_equal(events.engine_rows(), [0, 1, 4, 5])


# Each case: the rows of one event after a book of bid 1 (5 @ 100) and ask 2 (3 @ 101),
# and the trade-mode engine rows it becomes.
SETUP = BOOK[:2]
TRADE_CASES = {
    "fill then cancel: a trade, the cancel dropped": (
        [(3, "T", "B", 101, 3, 9, ""), (3, "F", "A", 101, 3, 2, ""), (3, "C", "A", 101, 3, 2, "L")],
        [(3, "T", "A", 101, 3, 2)],
    ),
    "partial fill then modify: the modify stays": (
        [(3, "T", "B", 101, 1, 9, ""), (3, "F", "A", 101, 1, 2, ""), (3, "M", "A", 101, 2, 2, "L")],
        [(3, "T", "A", 101, 1, 2), (3, "M", "A", 101, 2, 2)],
    ),
    "two fills, one cancel of both": (
        [(3, "F", "A", 101, 1, 2, ""), (3, "F", "A", 101, 2, 2, ""), (4, "C", "A", 101, 3, 2, "L")],
        [(3, "T", "A", 101, 1, 2), (3, "T", "A", 101, 2, 2)],
    ),
    "cancel larger than the fill: the rest is cancelled": (
        [(3, "F", "A", 101, 1, 2, ""), (3, "C", "A", 101, 3, 2, "L")],
        [(3, "T", "A", 101, 1, 2), (3, "C", "A", 101, 2, 2)],
    ),
    "fill naming the aggressor: no trade, its cancel stays": (
        [(3, "T", "A", 100, 1, 2, ""), (3, "F", "A", 100, 1, 2, ""), (3, "F", "B", 100, 1, 1, ""),
         (3, "C", "A", 101, 3, 2, ""), (3, "C", "B", 100, 1, 1, "L")],
        [(3, "T", "B", 100, 1, 1), (3, "C", "A", 101, 3, 2)],
    ),
    "fill without a side: no trade, the cancel stays": (
        [(3, "T", "N", 101, 1, 0, ""), (3, "F", "N", 101, 1, 2, ""), (3, "C", "A", 101, 1, 2, "L")],
        [(3, "C", "A", 101, 1, 2)],
    ),
    "fill of a hidden order (no book change follows): nothing": (
        [(3, "F", "B", 100, 4, 0, "L")],
        [],
    ),
}


@pytest.mark.parametrize("event, expected", TRADE_CASES.values(), ids=TRADE_CASES.keys())
def test_trade_columns_turn_resting_fills_into_trades(event, expected):
    events = make_events(SETUP + event)
    assert engine_rows(events, "trade")[2:] == expected
    assert engine_rows(events, mbosim.FillMode.BOOK)[2:] == [
        (ts, a, s, p, q, o) for ts, a, s, p, q, o, _ in event if a in "ACM" and s != "N"]


def test_trade_columns_fill_own_orders_that_the_recorded_trades_reach():
    events = make_events([
        (1, "A", "B", 100, 2, 1, "L"),
        (5, "A", "B", 100, 4, 2, "L"),
        (6, "T", "A", 100, 3, 9, ""), (6, "F", "B", 100, 2, 1, ""), (6, "F", "B", 100, 1, 2, ""),
        (6, "C", "B", 100, 2, 1, ""), (6, "M", "B", 100, 3, 2, "L"),
    ])
    ts, action, side, price, size, oid = events.engine_columns("trade")
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(ts[:1], action[:1], side[:1], price[:1], size[:1], oid[:1])
    own_id, _ = engine.place_limit("B", 100, 3, "GTC")  # behind order 1, ahead of order 2
    fills = engine.apply_events_batch(*(c[1:] for c in (ts, action, side, price, size, oid)))
    # The fill of order 2 is taken from the front of the queue: from our order.
    assert fill_tuples(fills) == [(own_id, "B", 100, 1, 6)]
    assert engine.book_depth(5) == ([(100, 5)], [])
    with pytest.raises(ValueError, match="^'sometimes' is not a valid FillMode$"):
        events.engine_columns("sometimes")


CLEAR_CASES = {
    "a clear before anything is live does nothing": (
        [(1, "R", "N", NO_PRICE, 0, 0, "S"), (1, "A", "B", 100, 5, 1, "SL"), (2, "A", "A", 102, 1, 2, "L")],
        [(1, "A", "B", 100, 5, 1), (2, "A", "A", 102, 1, 2)],
        ([(100, 5)], [(102, 1)]),
    ),
    "a clear mid-stream cancels every order placed since the last one": (
        [(1, "A", "B", 100, 5, 1, "L"), (2, "A", "A", 102, 1, 2, "L"), (3, "M", "A", 103, 1, 2, "L"),
         (4, "C", "B", 100, 5, 1, "L"), (5, "R", "N", NO_PRICE, 0, 0, "L"), (6, "A", "B", 99, 2, 3, "L")],
        [(1, "A", "B", 100, 5, 1), (2, "A", "A", 102, 1, 2), (3, "M", "A", 103, 1, 2),
         (4, "C", "B", 100, 5, 1), (5, "C", "B", 100, WHOLE, 1), (5, "C", "A", 103, WHOLE, 2),
         (6, "A", "B", 99, 2, 3)],
        ([(99, 2)], []),
    ),
    "a snapshot while orders are live replaces the book": (
        [(1, "A", "B", 100, 5, 1, "S"), (1, "A", "A", 102, 1, 2, "SL"), (2, "A", "B", 101, 1, 3, "L"),
         (3, "A", "B", 100, 5, 1, "S"), (3, "A", "A", 102, 1, 2, "SL")],
        [(1, "A", "B", 100, 5, 1), (1, "A", "A", 102, 1, 2), (2, "A", "B", 101, 1, 3),
         (3, "C", "B", 100, WHOLE, 1), (3, "C", "A", 102, WHOLE, 2), (3, "C", "B", 101, WHOLE, 3),
         (3, "A", "B", 100, 5, 1), (3, "A", "A", 102, 1, 2)],
        ([(100, 5)], [(102, 1)]),
    ),
}


@pytest.mark.parametrize("fills", ["book", "trade"])
@pytest.mark.parametrize("rows, expected, book", CLEAR_CASES.values(), ids=CLEAR_CASES.keys())
def test_clears_become_cancels_of_every_placed_order(rows, expected, book, fills):
    events = make_events(rows)
    assert engine_rows(events, fills) == expected
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*events.engine_columns(fills))
    assert engine.book_depth(10) == book


def test_from_rows_builds_a_small_table_with_event_boundaries():
    events = mbosim.Events.from_rows([(10, "A", "B", 100, 5, 1), (20, "F", "B", 100, 2, 1),
                                      (20, "C", "B", 100, 2, 1)], tick_size=0.01)
    assert events.action.tobytes() == b"AFC" and events.side.tobytes() == b"BBB"
    assert events.flags.tolist() == [int(Flag.LAST), 0, int(Flag.LAST)]
    assert (events.tick_size, events.source, events.time_zone) == (0.01, "rows", "UTC")


@pytest.mark.parametrize("row, message", [
    ((10, "A", "B", 100, 5), "row 0 has 5 values, not 6 (ts_ns, action, side, price_ticks, size, order_id)"),
    ((10, "X", "B", 100, 5, 1), "row 0 has an unknown action 'X'"),
    ((10, "A", "S", 100, 5, 1), "row 0 has an unknown side 'S'"),
])
def test_from_rows_refuses_bad_rows(row, message):
    with pytest.raises(ValueError) as error:
        mbosim.Events.from_rows([row])
    assert str(error.value) == message
