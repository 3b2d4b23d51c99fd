"""Level-2 data: `to_l2` against the recorded book (the simulator's, and the engine's
replay where they agree) at every event end, the MBP shape on a hand-worked stream,
Databento MBP files written by databento-dbn's own encoder, L2 Parquet files, and the refusals."""

import dataclasses
import datetime as dt
from types import SimpleNamespace

import databento_dbn as dbn
import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import _matching_engine_cpp as mec
import mbosim
from mbosim import NO_PRICE, Events, Flag, L2Events, to_l2
from mbosim.data.mbp import records_to_l2

from conftest import FIXTURES, partial_book, shared_file

ESH4_12K = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst"
ESH4_2330 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
AMZN = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
AAPL = "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"
PX = 1_000_000_000  # one currency unit in DBN's fixed-point prices
B, A, U, T, R = ord("B"), ord("A"), ord("U"), ord("T"), ord("R")


def event_ends(events):
    """The rows after which the recorded book is whole (as the simulator judges)."""
    ts = events.ts_ns
    new_time = np.ones(len(ts), bool)
    new_time[:-1] = ts[1:] != ts[:-1]
    if (events.flags & Flag.LAST).any():
        new_time &= (events.flags & Flag.LAST) != 0
        new_time[-1] = True
    return np.flatnonzero(new_time)


def check_against_books(events, levels, *, engine_too=True):
    """Rebuilds the top `levels` from to_l2's rows and compares it with the
    simulator's recorded book at every event end (and with the engine's replay,
    which agrees with it wherever no order is cancelled that was never seen
    arriving); returns the ends checked."""
    l2 = to_l2(events, levels)
    simulator = mbosim.Simulator(events)
    engine = mec.MatchingEngineCpp()
    columns, rows = events.engine_columns(), events.engine_rows()
    book = {B: {}, A: {}}
    applied = used = 0
    ends = event_ends(events)
    for end in ends:
        while simulator.row <= end:
            simulator.run(max_rows=end + 1 - simulator.row, stop_on_fill=False, stop_on_top=False)
        stop = int(np.searchsorted(rows, end, side="right"))
        if engine_too and stop > applied:
            engine.apply_events_batch(*(column[applied:stop] for column in columns))
            applied = stop
        while used < len(l2) and l2.ts_ns[used] <= events.ts_ns[end]:
            action, side, price, size = (int(l2.action[used]), int(l2.side[used]), int(l2.price_ticks[used]),
                                         int(l2.size[used]))
            if action == R:
                book = {B: {}, A: {}}
            elif action == U and size:
                book[side][price] = size
            elif action == U:
                del book[side][price]
            used += 1
        rebuilt = (sorted(book[B].items(), reverse=True)[:levels], sorted(book[A].items())[:levels])
        assert rebuilt == simulator.book_depth(levels), f"at event end row {end}"
        if engine_too:
            assert rebuilt == engine.book_depth(levels), f"at event end row {end} (engine)"
        assert len(book[B]) <= levels and len(book[A]) <= levels  # what left the window was said to
    assert used == len(l2)
    return len(ends)


@pytest.mark.parametrize("levels", [1, 10])
@pytest.mark.parametrize("path, engine_too", [(ESH4_2330, True), (AMZN, False)], ids=["esh4", "amzn"])
def test_to_l2_rebuilds_the_recorded_book_at_every_event_end(path, engine_too, levels):
    # A LOBSTER message file alone cancels orders never seen arriving: the engine
    # takes their size off the level, the simulator's book does not.
    assert check_against_books(mbosim.read_events(path), levels, engine_too=engine_too) > 1000


def test_to_l2_on_the_aapl_hour(data_dir):
    with partial_book():
        events = mbosim.read_events(shared_file(data_dir, AAPL))
    assert check_against_books(events, 10, engine_too=False) == 86_099


def test_to_l2_rows_and_metadata():
    events = mbosim.read_events(ESH4_12K)
    l2 = to_l2(events, 5)
    assert (l2.levels, l2.tick_size, l2.instrument, l2.time_zone, l2.date) == (5, 0.25, "ESH4", "UTC", "2023-12-25")
    assert np.all(np.diff(l2.ts_ns) >= 0)
    update = l2.action == U
    assert np.all(l2.level[update & (l2.size > 0)] < 5) and np.all(l2.level[update & (l2.size == 0)] == -1)
    # The prints are the recorded trades, with their aggressor sides.
    trades = events.action == ord("T")
    assert np.count_nonzero(l2.action == T) == np.count_nonzero(trades & (events.size > 0))
    assert l2.size[l2.action == T].sum() == events.size[trades].sum()
    # Each event's rows end with LAST, the level updates at the event's end.
    last = (l2.flags & Flag.LAST) != 0
    assert last[-1] and np.all(l2.action[:-1][~last[:-1]] != R)
    with pytest.raises(ValueError, match="read-only"):
        l2.size[0] = 1


def test_lobster_executions_are_prints_at_the_aggressor_side():
    events = mbosim.read_events(AMZN)
    l2 = to_l2(events, 1)
    fills = events.action == ord("F")
    assert np.count_nonzero(l2.action == T) == np.count_nonzero(fills)
    # A visible execution of a resting bid is a sell.
    first = np.flatnonzero(fills)[0]
    trade = np.flatnonzero(l2.action == T)[0]
    assert l2.side[trade] == (A if events.side[first] == B else B)
    assert l2.price_ticks[trade] == events.price_ticks[first]


# A stream worked by hand, with a window of two levels.
HAND = Events.from_rows([
    (10, "A", "B", 100, 5, 1),
    (10, "A", "A", 102, 3, 2),
    (20, "A", "B", 99, 4, 3),
    (30, "A", "B", 98, 7, 4),     # the third bid level: outside the window
    (40, "A", "B", 101, 2, 5),    # a new best bid pushes 99 out
    (50, "T", "A", 101, 2, 0),    # a sell takes it ...
    (50, "F", "B", 101, 2, 5),
    (50, "C", "B", 101, 2, 5),    # ... and 99 comes back
    (60, "M", "B", 100, 3, 1),
    (70, "C", "B", 98, 7, 4),     # outside the window: nothing to say
    (80, "R", "N", NO_PRICE, 0, 0),
])
EMPTY = (NO_PRICE, 0, 0)
LAST = int(Flag.LAST)
# ts, action, side, depth, price, size, flags, bids then asks as (price, size, count)
HAND_MBP = [
    (10, "A", "B", 0, 100, 5, 0, [(100, 5, 1), EMPTY], [EMPTY, EMPTY]),
    (10, "A", "A", 0, 102, 3, LAST, [(100, 5, 1), EMPTY], [(102, 3, 1), EMPTY]),
    (20, "A", "B", 1, 99, 4, LAST, [(100, 5, 1), (99, 4, 1)], [(102, 3, 1), EMPTY]),
    (40, "A", "B", 0, 101, 2, LAST, [(101, 2, 1), (100, 5, 1)], [(102, 3, 1), EMPTY]),
    (50, "T", "A", 0, 101, 2, 0, [(101, 2, 1), (100, 5, 1)], [(102, 3, 1), EMPTY]),
    (50, "C", "B", 0, 101, 2, LAST, [(100, 5, 1), (99, 4, 1)], [(102, 3, 1), EMPTY]),
    (60, "M", "B", 0, 100, 3, LAST, [(100, 3, 1), (99, 4, 1)], [(102, 3, 1), EMPTY]),
    (80, "R", "N", 0, NO_PRICE, 0, LAST, [EMPTY, EMPTY], [EMPTY, EMPTY]),
]
# ts, action, side, price, size, level, count, flags
HAND_UPDATES = [
    (10, "U", "B", 100, 5, 0, 1, 0),
    (10, "U", "A", 102, 3, 0, 1, LAST),
    (20, "U", "B", 99, 4, 1, 1, LAST),
    (40, "U", "B", 99, 0, -1, 0, 0),
    (40, "U", "B", 101, 2, 0, 1, LAST),
    (50, "T", "A", 101, 2, -1, -1, 0),
    (50, "U", "B", 101, 0, -1, 0, 0),
    (50, "U", "B", 99, 4, 1, 1, LAST),
    (60, "U", "B", 100, 3, 0, 1, LAST),
    (80, "R", "N", NO_PRICE, 0, -1, -1, LAST),
]


def mbp_rows(records):
    rows = []
    for i in range(len(records)):
        bids = list(zip(records.bid_px[i].tolist(), records.bid_sz[i].tolist(), records.bid_ct[i].tolist()))
        asks = list(zip(records.ask_px[i].tolist(), records.ask_sz[i].tolist(), records.ask_ct[i].tolist()))
        rows.append((int(records.ts_ns[i]), chr(records.action[i]), chr(records.side[i]), int(records.depth[i]),
                     int(records.price_ticks[i]), int(records.size[i]), int(records.flags[i]), bids, asks))
    return rows


def update_rows(l2):
    return [(int(l2.ts_ns[i]), chr(l2.action[i]), chr(l2.side[i]), int(l2.price_ticks[i]), int(l2.size[i]),
             int(l2.level[i]), int(l2.count[i]), int(l2.flags[i])) for i in range(len(l2))]


def test_hand_worked_stream_in_both_forms():
    assert mbp_rows(to_l2(HAND, 2, form="mbp")) == HAND_MBP
    assert update_rows(to_l2(HAND, 2)) == HAND_UPDATES
    assert update_rows(records_to_l2(to_l2(HAND, 2, form="mbp"))) == HAND_UPDATES


@pytest.mark.parametrize("path", [ESH4_2330, AMZN], ids=["esh4", "amzn"])
def test_mbp_records_stand_for_the_same_updates(path):
    events = mbosim.read_events(path)
    direct, via = to_l2(events, 10), records_to_l2(to_l2(events, 10, form="mbp"))
    for name, column in direct.columns().items():
        if name != "ts_event":  # a level update keeps the time of its event's last row, or last record
            assert np.array_equal(column, via.columns()[name]), name
    assert np.all(via.ts_event <= direct.ts_event)


# ---- Databento MBP files, written by databento-dbn -----------------------------------


def write_mbp(path, records, events, *, version=3):
    """An MBP-1 or MBP-10 DBN file of `records`, encoded by databento-dbn."""
    tick = round(events.tick_size * PX)
    levels = records.levels

    def price(value):
        return dbn.UNDEF_PRICE if value == NO_PRICE else int(value) * tick

    metadata = dbn.Metadata(dataset="GLBX.MDP3", start=int(records.ts_ns[0]), stype_in=dbn.SType.RAW_SYMBOL,
                            stype_out=dbn.SType.INSTRUMENT_ID,
                            schema=dbn.Schema.MBP_10 if levels == 10 else dbn.Schema.MBP_1, symbols=["ESH4"],
                            mappings=[SimpleNamespace(raw_symbol="ESH4", intervals=[SimpleNamespace(
                                start_date=dt.date(2023, 12, 25), end_date=dt.date(2023, 12, 26),
                                symbol=str(events.instrument_id))])], version=version)
    kind = dbn.MBP10Msg if levels == 10 else dbn.MBP1Msg
    chunks = [metadata.encode()]
    for i in range(len(records)):
        pairs = [dbn.BidAskPair(bid_px=price(records.bid_px[i, k]), ask_px=price(records.ask_px[i, k]),
                                bid_sz=int(records.bid_sz[i, k]), ask_sz=int(records.ask_sz[i, k]),
                                bid_ct=int(records.bid_ct[i, k]), ask_ct=int(records.ask_ct[i, k]))
                 for k in range(levels)]
        record = kind(publisher_id=1, instrument_id=events.instrument_id, ts_event=int(records.ts_event[i]),
                      price=price(records.price_ticks[i]), size=int(records.size[i]),
                      action=dbn.Action(chr(records.action[i])), side=dbn.Side(chr(records.side[i])),
                      depth=int(records.depth[i]), ts_recv=int(records.ts_ns[i]), flags=int(records.flags[i]),
                      levels=pairs if levels == 10 else pairs[0])
        chunks.append(bytes(record))
    path.write_bytes(b"".join(chunks))
    return path


@pytest.mark.parametrize("levels, version", [(10, 3), (10, 1), (1, 2)])
def test_mbp_file_reads_back_level_by_level(tmp_path, levels, version):
    events = mbosim.read_events(ESH4_12K)[:4000]
    records = to_l2(events, levels, form="mbp")
    path = write_mbp(tmp_path / "esh4.mbp.dbn", records, events, version=version)
    read = mbosim.read_mbp(path, form="mbp")
    assert (read.levels, read.tick_size, read.instrument, read.instrument_id) == (levels, 0.25, "ESH4",
                                                                                  events.instrument_id)
    for name in ("ts_ns", "ts_event", "action", "side", "depth", "price_ticks", "size", "flags", "bid_px", "ask_px",
                 "bid_sz", "ask_sz", "bid_ct", "ask_ct"):
        assert np.array_equal(getattr(read, name), getattr(records, name)), name
    l2 = mbosim.read_l2(path)
    expected = records_to_l2(records)
    for name, column in expected.columns().items():
        assert np.array_equal(getattr(l2, name), column), name
    assert l2.levels == levels


def test_mbp_file_zstd(tmp_path):
    import zstandard

    events = mbosim.read_events(ESH4_12K)[:2000]
    plain = write_mbp(tmp_path / "a.dbn", to_l2(events, 10, form="mbp"), events).read_bytes()
    packed = tmp_path / "a.mbp-10.dbn.zst"
    packed.write_bytes(zstandard.ZstdCompressor().compress(plain))
    assert np.array_equal(mbosim.read_l2(packed).size, mbosim.read_l2(tmp_path / "a.dbn").size)


# ---- Parquet -------------------------------------------------------------------


def test_l2_parquet_round_trip(tmp_path):
    l2 = to_l2(mbosim.read_events(AMZN), 10)
    l2.to_parquet(tmp_path / "amzn.l2.parquet")
    back = mbosim.read_l2(tmp_path / "amzn.l2.parquet")
    assert back.metadata() == l2.metadata()
    for name, column in l2.columns().items():
        assert np.array_equal(getattr(back, name), column), name


def test_plain_l2_table(tmp_path):
    table = pa.table({
        "ts_ns": pa.array([1, 1, 2, 3, 3], pa.int64()),
        "action": ["U", "U", "T", "U", "U"],
        "side": ["B", "A", "A", "B", "B"],
        "price": [100.25, 100.5, 100.25, 100.25, 100.0],
        "size": [4, 3, 1, 0, 9],
    })
    pq.write_table(table, tmp_path / "plain.parquet")
    l2 = mbosim.read_l2(tmp_path / "plain.parquet", instrument="BTC-USD", levels=5)
    assert (l2.tick_size, l2.levels, l2.instrument) == (0.25, 5, "BTC-USD")
    assert l2.price_ticks.tolist() == [401, 402, 401, 401, 400]
    assert l2.flags.tolist() == [0, LAST, LAST, 0, LAST]
    assert l2.book_at(4) == ([(400, 9)], [(402, 3)])


@pytest.mark.parametrize("columns, message", [
    ({"ts_ns": [2, 1], "action": ["U", "U"], "side": ["B", "B"], "price": [1.0, 1.0], "size": [1, 1]},
     "row 1: ts_ns goes back in time"),
    ({"ts_ns": [1, 2], "action": ["U", "X"], "side": ["B", "B"], "price": [1.0, 1.0], "size": [1, 1]},
     r"row 1: unknown action \(U, T or R\)"),
    ({"ts_ns": [1, 2], "action": ["U", "U"], "side": ["B", "N"], "price": [1.0, 1.0], "size": [1, 1]},
     "row 1: a level update needs side B or A"),
    ({"ts_ns": [1, 2], "action": ["U", "T"], "side": ["B", "A"], "price": [1.0, 1.0], "size": [1, 0]},
     "row 1: a trade's size is not positive"),
    ({"ts_ns": [1], "action": ["UU"], "side": ["B"], "price": [1.0], "size": [1]},
     "row 0: action 'UU' is not one letter"),
    ({"ts_ns": [1], "action": ["U"], "side": ["B"], "size": [1]},
     "give either a price column"),
    ({"ts_ns": [1], "action": ["U"], "side": ["B"], "price": [1.0], "size": [1], "venue": [1]},
     "column 'venue' is not a level-2 column"),
])
def test_plain_l2_table_refused(tmp_path, columns, message):
    pq.write_table(pa.table(columns), tmp_path / "bad.parquet")
    with pytest.raises(ValueError, match=message):
        mbosim.read_l2(tmp_path / "bad.parquet")


# ---- MBO where L2 is wanted, and the reverse --------------------------------------


def test_mbp_and_mbo_files_each_refused_where_the_other_is_needed(tmp_path):
    events = mbosim.read_events(ESH4_12K)[:500]
    mbp = write_mbp(tmp_path / "esh4.mbp-10.dbn", to_l2(events, 10, form="mbp"), events)
    with pytest.raises(ValueError, match=r"holds MBP-10 \(level-2, market-by-price\) records, not MBO; read it "
                                         r"with mbosim.read_l2 for a level-2 backtest with a queue model$"):
        mbosim.read_events(mbp)
    with pytest.raises(ValueError, match=r"holds MBO \(level-3, market-by-order\) records, not MBP; read it with "
                                         r"mbosim.read_events for an exact backtest"):
        mbosim.read_l2(ESH4_12K)
    events.to_parquet(tmp_path / "mbo.parquet")
    with pytest.raises(ValueError, match=r"holds MBO \(level-3\) events, not level-2 data; read it with "
                                         "mbosim.read_events"):
        mbosim.read_l2(tmp_path / "mbo.parquet")
    to_l2(events, 10).to_parquet(tmp_path / "l2.parquet")
    with pytest.raises(ValueError, match=r"holds level-2 \(market-by-price\) data, not MBO events; read it with "
                                         "mbosim.read_l2"):
        mbosim.read_events(tmp_path / "l2.parquet")
    with pytest.raises(ValueError, match="LOBSTER and other MBO files are read with mbosim.read_events"):
        mbosim.read_l2(AMZN)


@pytest.mark.parametrize("call, error, message", [
    (lambda e: to_l2(e, 0), ValueError, "levels must be an integer from 1 to 255, not 0"),
    (lambda e: to_l2(e, 10, form="mbo"), ValueError, r"form must be one of \['updates', 'mbp'\], not 'mbo'"),
    (lambda e: to_l2(to_l2(e, 10)), TypeError, r"events are already level-2 \(L2Events\)"),
])
def test_to_l2_refusals(call, error, message):
    with pytest.raises(error, match=message):
        call(HAND)


def test_l2events_from_rows_and_book():
    l2 = L2Events.from_rows([(1, "U", "B", 10, 5), (1, "U", "A", 11, 2), (2, "T", "A", 10, 1), (3, "U", "B", 10, 4)],
                            levels=1)
    assert l2.book_at(3) == ([(10, 4)], [(11, 2)])
    assert repr(l2).startswith("L2Events(4 rows, 1 levels")
    with pytest.raises(ValueError, match="row 0 has an unknown action 'X'"):
        L2Events.from_rows([(1, "X", "B", 10, 5)])


@pytest.mark.parametrize("change, error, message", [
    ({"tick_size": 0.0}, ValueError, r"L2Events.tick_size must be a float from 1e-09 to 1e\+06, not 0.0"),
    ({"tick_size": 1e308}, ValueError, r"L2Events.tick_size must be a float from 1e-09 to 1e\+06, not 1e\+308"),
    ({"size": np.zeros(1, np.int32)}, TypeError, "L2Events.size must have dtype int64, not int32"),
    ({"level": np.zeros(2, np.int32)}, ValueError, "L2Events columns must have equal length"),
    ({"levels": -1}, ValueError, "L2Events.levels must be a non-negative integer, not -1"),
])
def test_l2events_refuses_bad_columns_and_metadata(change, error, message):
    good = L2Events.from_rows([(1, "U", "B", 10, 5)])
    with pytest.raises(error, match=f"^{message}$"):
        dataclasses.replace(good, **change)
