"""read_dbn: Databento MBO files into Events, checked against databento-dbn's own
decoder, hand-made files of every DBN version, and the recorded CME ESH4 book."""

import collections
import datetime as dt
import re
from types import SimpleNamespace

import databento_dbn as dbn
import numpy as np
import pytest
import zstandard

import _matching_engine_cpp as mec
import mbosim
from mbosim import NO_PRICE, Events, Flag
from mbosim.cli import main
from mbosim.data.contracts import contract_for

from conftest import FIXTURES, shared_file

EXCERPT = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst"
STREAM = "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"
SNAPSHOT = "glbx-mdp3_ESH4_2023-12-24.mbo.dbn.zst"
SNAPSHOT_ROWS = 8725
PX = 1_000_000_000  # one currency unit in DBN's fixed-point prices
START = 1703462400000000000  # 2023-12-25T00:00:00Z
ESH4, ESM4 = 17077, 17078


def mbo(ts, action, side, price, size, order_id, flags=Flag.LAST, instrument=ESH4):
    return bytes(dbn.MBOMsg(1, instrument, ts, order_id, price, size, dbn.Action(action),
                            dbn.Side(side), ts, flags=int(flags)))


def mapping(symbol, instrument_id):
    interval = SimpleNamespace(start_date=dt.date(2023, 12, 25), end_date=dt.date(2023, 12, 26),
                               symbol=str(instrument_id))
    return SimpleNamespace(raw_symbol=symbol, intervals=[interval])


def dbn_bytes(records, version=1, schema=dbn.Schema.MBO, symbols=(("ESH4", ESH4),)):
    metadata = dbn.Metadata(
        dataset="GLBX.MDP3", start=START, stype_in=dbn.SType.RAW_SYMBOL,
        stype_out=dbn.SType.INSTRUMENT_ID, schema=schema, symbols=[s for s, _ in symbols],
        mappings=[mapping(s, i) for s, i in symbols], version=version)
    return metadata.encode() + b"".join(records)


SMALL = [
    mbo(START, "R", "N", dbn.UNDEF_PRICE, 0, 0, Flag.SNAPSHOT),
    mbo(START, "A", "B", 4800 * PX, 3, 11, Flag.SNAPSHOT),
    mbo(START, "A", "A", 4800 * PX + PX // 4, 2, 12, Flag.SNAPSHOT),  # no LAST on the snapshot's end
    mbo(START + 5, "T", "B", 4800 * PX + PX // 4, 1, 13, 0),
    mbo(START + 5, "F", "A", 4800 * PX + PX // 4, 1, 12, 0),
    mbo(START + 6, "M", "A", 4800 * PX + PX // 4, 1, 12),
    mbo(START + 7, "C", "B", 4800 * PX, 3, 11),
]
SMALL_ROWS = [  # action, side, price_ticks, size, order_id, flags
    ("R", "N", NO_PRICE, 0, 0, Flag.SNAPSHOT),
    ("A", "B", 19200, 3, 11, Flag.SNAPSHOT),
    ("A", "A", 19201, 2, 12, Flag.SNAPSHOT | Flag.LAST),
    ("T", "B", 19201, 1, 13, 0),
    ("F", "A", 19201, 1, 12, 0),
    ("M", "A", 19201, 1, 12, Flag.LAST),
    ("C", "B", 19200, 3, 11, Flag.LAST),
]


def rows_of(events):
    return [(chr(a), chr(s), p, q, o, f) for a, s, p, q, o, f in zip(
        events.action.tolist(), events.side.tolist(), events.price_ticks.tolist(),
        events.size.tolist(), events.order_id.tolist(), events.flags.tolist())]


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "zstd"])
@pytest.mark.parametrize("version", [1, 2, 3])
def test_every_dbn_version_plain_or_compressed_reads_the_same(tmp_path, version, compressed):
    data = dbn_bytes(SMALL, version=version)
    path = tmp_path / ("small.dbn.zst" if compressed else "small.dbn")
    path.write_bytes(zstandard.ZstdCompressor().compress(data) if compressed else data)
    events = mbosim.read_dbn(path)
    assert rows_of(events) == SMALL_ROWS
    assert events.ts_ns.tolist() == [START] * 3 + [START + 5] * 2 + [START + 6, START + 7]
    assert events.metadata() == {
        "source": "dbn", "instrument": "ESH4", "tick_size": 0.25, "time_zone": "UTC",
        "instrument_id": ESH4, "date": "2023-12-25"}


def test_excerpt_matches_databento_dbns_own_decoder():
    decoder = dbn.DBNDecoder(upgrade_policy=dbn.VersionUpgradePolicy.AS_IS)
    with EXCERPT.open("rb") as fh:
        decoder.write(zstandard.ZstdDecompressor().stream_reader(fh, read_across_frames=True).read())
    records = decoder.decode()[1:]
    events = mbosim.read_dbn(EXCERPT)
    assert len(events) == len(records) == 12000
    assert events.tick_size == 0.25
    assert events.ts_ns.tolist() == [r.ts_recv for r in records]
    assert events.ts_event.tolist() == [r.ts_event for r in records]
    assert events.price_ticks.tolist() == [r.price // (PX // 4) for r in records]
    assert rows_of(events) == [
        (str(r.action), str(r.side), r.price // (PX // 4), r.size, r.order_id,
         r.flags & (Flag.LAST | Flag.SNAPSHOT) | (Flag.LAST if i == SNAPSHOT_ROWS - 1 else 0))
        for i, r in enumerate(records)
    ]
    # The snapshot: received at midnight, sent the day before; one event.
    assert records[0].ts_event < START == events.ts_ns[0]
    snapshot = (events.flags & Flag.SNAPSHOT) != 0
    assert snapshot[:SNAPSHOT_ROWS].all() and not snapshot[SNAPSHOT_ROWS:].any()
    assert np.flatnonzero(events.flags[:SNAPSHOT_ROWS] & Flag.LAST).tolist() == [SNAPSHOT_ROWS - 1]


def test_excerpt_keeps_every_record_and_the_book_columns_only_adds_cancels_modifies():
    events = mbosim.read_dbn(EXCERPT)
    counts = collections.Counter(zip(events.action.tobytes().decode(), events.side.tobytes().decode()))
    assert counts == {
        ("A", "B"): 5982, ("A", "A"): 4239, ("C", "A"): 539, ("C", "B"): 290, ("M", "A"): 328,
        ("M", "B"): 300, ("F", "A"): 87, ("F", "B"): 78, ("F", "N"): 35, ("T", "B"): 62,
        ("T", "A"): 59, ("T", "N"): 1,
    }
    columns = events.engine_columns()
    assert len(columns.ts_ns) == 5982 + 4239 + 539 + 290 + 328 + 300
    assert set(columns.action.tobytes()) == set(b"ACM")


def test_tick_size_is_given_the_contracts_or_the_largest_common_step(tmp_path):
    path = tmp_path / "small.dbn"
    path.write_bytes(dbn_bytes(SMALL))
    assert mbosim.read_dbn(path, tick_size=0.05).price_ticks[1:3].tolist() == [96000, 96005]
    assert mbosim.read_dbn(path).tick_size == 0.25
    # Only whole-point prices: ESH4's tick all the same; of an unknown symbol, a point.
    whole_points = SMALL[:2] + [mbo(START + 9, "A", "A", 4801 * PX, 1, 14)]
    path.write_bytes(dbn_bytes(whole_points))
    events = mbosim.read_dbn(path)
    assert (events.tick_size, events.price_ticks[1:].tolist()) == (0.25, [19200, 19204])
    path.write_bytes(dbn_bytes(whole_points, symbols=(("XYZ", ESH4),)))
    events = mbosim.read_dbn(path)
    assert (events.tick_size, events.price_ticks[1:].tolist()) == (1.0, [4800, 4801])
    # Prices off the contract's tick (here all of them): the common step.
    path.write_bytes(dbn_bytes([mbo(START, "A", "B", 4800 * PX + PX // 10, 1, 1),
                                mbo(START, "A", "B", 4800 * PX + PX // 5, 1, 2)]))
    assert mbosim.read_dbn(path).tick_size == 0.1


@pytest.mark.parametrize("symbol, contract", [
    ("ESH4", ("ES", 50, 0.25)), ("ESH24", ("ES", 50, 0.25)), ("MNQZ3", ("MNQ", 2, 0.25)),
    ("6EM5", ("6E", 125000, 0.00005)), ("ZNU4", ("ZN", 1000, 1 / 64)), ("M2KZ24", ("M2K", 5, 0.1)),
    ("ESH4-ESM4", None), ("ESH4 C4800", None), ("ES.FUT", None), ("ES", None), ("QQQH4", None), ("esh4", None),
])
def test_contracts_of_cme_outright_symbols(symbol, contract):
    found = contract_for(symbol)
    assert (found and (found.root, found.multiplier, found.tick_size)) == contract


def test_the_esh4_files_keep_their_quarter_point_tick(data_dir):
    for name in (STREAM, SNAPSHOT):
        path = shared_file(data_dir, name)
        found, given = mbosim.read_dbn(path), mbosim.read_dbn(path, tick_size=0.25)
        assert found.tick_size == given.tick_size == 0.25
        assert all(np.array_equal(a, b) for a, b in zip(found.columns().values(), given.columns().values()))


def excerpt_with(prices, symbol="ESH4"):
    """The 12,000-record excerpt as a plain file, with ``{record number: price}``
    changed, under ``symbol``."""
    raw = zstandard.ZstdDecompressor().stream_reader(EXCERPT.read_bytes(), read_across_frames=True).read()
    body_at = 8 + int.from_bytes(raw[4:8], "little")
    records = np.frombuffer(raw, np.uint8, offset=body_at).reshape(-1, 56).copy()
    for number, price in prices.items():
        records[number - 1, 24:32] = np.array([round(price * PX)], "<i8").view(np.uint8)
    return dbn_bytes([records.tobytes()], symbols=((symbol, ESH4),))


# Records 1 and 12000 are the first and the last.
STRAYS = {
    "one record 0.01 off, a known contract": (
        {5001: 4801.26}, "ESH4", "1 of 12,000 prices are off the 0.25 grid that all the others share: "
                                 "record 5001 (4801.26); pass tick_size= if it is real"),
    "the same, an unknown symbol": (
        {5001: 4801.26}, "XYZ", "1 of 12,000 prices are off the 0.25 grid that all the others share: "
                                "record 5001 (4801.26); pass tick_size= if it is real"),
    "the first and the last priced records": (
        {1: 4790.01, 12000: 4801.02}, "XYZ",
        "2 of 12,000 prices are off the 0.25 grid that all the others share: record 1 (4790.01), "
        "record 12000 (4801.02); pass tick_size= if they are real"),
    "seven records, five named": (
        {n: 4801.01 for n in range(3000, 10000, 1000)}, "ESH4",
        "7 of 12,000 prices are off the 0.25 grid that all the others share: record 3000 (4801.01), "
        "record 4000 (4801.01), record 5000 (4801.01), record 6000 (4801.01), record 7000 (4801.01) "
        "and 2 more; pass tick_size= if they are real"),
}


@pytest.mark.parametrize("prices, symbol, message", STRAYS.values(), ids=STRAYS.keys())
def test_a_few_prices_off_the_grid_of_all_others_are_refused(tmp_path, prices, symbol, message):
    path = tmp_path / "strays.dbn"
    path.write_bytes(excerpt_with(prices, symbol))
    with pytest.raises(ValueError) as error:
        mbosim.read_dbn(path)
    assert str(error.value) == f"{path}: {message}"
    events = mbosim.read_dbn(path, tick_size=0.01)
    assert events.tick_size == 0.01
    assert [events.price_ticks[n - 1] for n in prices] == [round(p * 100) for p in prices.values()]


def test_prices_off_the_grid_in_numbers_make_the_tick_finer(tmp_path):
    # 12 strays are 0.1% of the prices: no longer a handful.
    path = tmp_path / "finer.dbn"
    path.write_bytes(excerpt_with({n: 4801.01 for n in range(1000, 13000, 1000)}, "XYZ"))
    assert mbosim.read_dbn(path).tick_size == 0.01


def test_several_instruments_need_one_picked_by_id_or_symbol(tmp_path):
    path = tmp_path / "two.dbn"
    path.write_bytes(dbn_bytes(
        [mbo(START, "A", "B", 4800 * PX, 1, 1), mbo(START + 1, "A", "B", 4850 * PX, 2, 2, instrument=ESM4),
         mbo(START + 2, "C", "B", 4800 * PX, 1, 1)],
        symbols=(("ESH4", ESH4), ("ESM4", ESM4))))
    with pytest.raises(ValueError, match=re.escape(
            f"{path}: holds 2 instruments: ESH4 (17077), ESM4 (17078); pick one with instrument=")):
        mbosim.read_dbn(path)
    for pick in (ESM4, "ESM4", "17078"):
        events = mbosim.read_dbn(path, instrument=pick)
        assert (events.instrument, events.instrument_id, events.order_id.tolist()) == ("ESM4", ESM4, [2])
    assert mbosim.read_dbn(path, instrument="ESH4").order_id.tolist() == [1, 1]
    # Records are numbered in the file, whichever instrument's rows are kept.
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: record 2: price 4850 is not a multiple "
                                                         "of tick_size 64")):
        mbosim.read_dbn(path, instrument="ESM4", tick_size=64)
    with pytest.raises(ValueError, match=re.escape(
            f"{path}: no instrument 'NQH4' in the file; it holds ESH4 (17077), ESM4 (17078)")):
        mbosim.read_dbn(path, instrument="NQH4")


def test_control_records_between_mbo_records_are_stepped_over(tmp_path):
    system = bytes([80 // 4, 0x17]) + bytes(78)  # a system message (heartbeat) of a live session
    path = tmp_path / "live.dbn"
    path.write_bytes(dbn_bytes(SMALL[:3] + [system] + SMALL[3:] + [system]))
    assert rows_of(mbosim.read_dbn(path)) == SMALL_ROWS


@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "zstd"])
def test_records_and_control_records_across_the_readers_chunks(tmp_path, compressed):
    # 100,000 records, more than three chunks; a heartbeat after every 997th, so
    # that chunk ends cut MBO and control records at every offset.
    system = bytes([80 // 4, 0x17]) + bytes(78)
    body = np.frombuffer(b"".join(SMALL[1:3]), np.uint8).reshape(2, 56)[np.arange(100_000) % 2].copy()
    body[:, 16:24] = np.arange(100_000, dtype="<u8").view(np.uint8).reshape(-1, 8)  # order ids
    records = [body[i:i + 997].tobytes() + system for i in range(0, 100_000, 997)]
    data = dbn_bytes(records)
    path = tmp_path / ("long.dbn.zst" if compressed else "long.dbn")
    path.write_bytes(zstandard.ZstdCompressor().compress(data) if compressed else data)
    events = mbosim.read_dbn(path)
    assert events.order_id.tolist() == list(range(100_000))
    assert events.price_ticks.tolist() == [19200, 19201] * 50_000
    assert events.action.tobytes() == b"A" * 100_000
    # All of one snapshot: LAST on its last row only, though the file leaves it off.
    assert np.flatnonzero(events.flags & Flag.LAST).tolist() == [99_999]
    assert (events.flags & Flag.SNAPSHOT).all()


def _cut(data, size):
    return data[:size]


def _corrupt_rtype(data):
    at = len(data) - 3 * 56
    return data[:at + 1] + bytes([0x01]) + data[at + 2:]


def _error_cases():
    plain = dbn_bytes(SMALL)
    meta_end = len(dbn_bytes([]))
    packed = zstandard.ZstdCompressor().compress(plain)
    return {
        "truncated record": (_cut(plain, len(plain) - 10),
                             f"truncated: the record at byte {len(plain) - 56} is cut short (46 of 56 bytes)"),
        "truncated zstd": (packed[:len(packed) // 2], "truncated: the zstd data ends inside a frame"),
        "truncated metadata": (_cut(plain, meta_end - 5), "truncated: the metadata header is cut short"),
        "corrupt zstd": (packed[:8] + bytes(len(packed) - 8), "corrupt zstd data"),
        "not MBO records": (_corrupt_rtype(plain),
                            f"the record at byte {len(plain) - 3 * 56} has type 0x01 (MBP_1), not MBO; "
                            "read_dbn reads MBO files"),
        "mbp-10 file": (dbn_bytes([], schema=dbn.Schema.MBP_10),
                        "holds MBP-10 (level-2, market-by-price) records, not MBO; read it with "
                        "mbosim.read_l2 for a level-2 backtest with a queue model"),
        "trades file": (dbn_bytes([], schema=dbn.Schema.TRADES),
                        "holds trades records, not MBO; read_dbn reads MBO files"),
        "not DBN": (b"Time,Type\r\n1,2\r\n", "not a DBN file (it starts with b'Time')"),
        "version 9": (b"DBN\x09" + plain[4:], "DBN version 9 is not supported (1, 2 and 3 are)"),
        "time backwards": (dbn_bytes(SMALL[:4] + [mbo(START + 1, "C", "A", 4800 * PX, 1, 12)]),
                           "record 5: ts_recv goes back in time"),
        "unknown action": (dbn_bytes(SMALL[:1]) + SMALL[1][:38] + b"X" + SMALL[1][39:],
                           "record 2: unknown action"),
        "no common step": (dbn_bytes([mbo(START, "A", "B", 4800 * PX + 1, 1, 1),
                                      mbo(START, "A", "B", 4800 * PX + 2, 1, 2)]),
                           "prices share no step above 1e-09 to find the tick size from; pass tick_size="),
    }


ERRORS = _error_cases()


@pytest.mark.parametrize("data, message", ERRORS.values(), ids=ERRORS.keys())
def test_bad_files_raise_one_error_naming_the_file(tmp_path, data, message):
    path = tmp_path / "bad.dbn"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="^" + re.escape(f"{path}: {message}")):
        mbosim.read_dbn(path)


def test_missing_file_and_a_tick_size_that_does_not_fit(tmp_path):
    with pytest.raises(FileNotFoundError, match="nothing.dbn"):
        mbosim.read_dbn(tmp_path / "nothing.dbn")
    path = tmp_path / "small.dbn"
    path.write_bytes(dbn_bytes(SMALL))
    with pytest.raises(ValueError, match="^" + re.escape(
            f"{path}: record 3: price 4800.25 is not a multiple of tick_size 0.5")):
        mbosim.read_dbn(path, tick_size=0.5)
    for tick_size in (1e-10, float("inf"), float("nan"), 1e7):
        with pytest.raises(ValueError, match="^" + re.escape(
                f"tick_size must be a number from 1e-09 to 1e+06, not {tick_size!r}") + "$"):
            mbosim.read_dbn(path, tick_size=tick_size)
    with pytest.raises(ValueError, match="^" + re.escape(
            "tick_size 1.5e-09 is not a positive whole number of the file's price unit (1e-09)") + "$"):
        mbosim.read_dbn(path, tick_size=1.5e-9)


# ---- the recorded ESH4 files ------------------------------------------------

class DictBook:
    """Independent book: a dict of live orders and the size at each price per side."""

    def __init__(self):
        self.orders = {}
        self.levels = {"B": {}, "A": {}}

    def _change(self, side, price, size):
        level = self.levels[side]
        level[price] = level.get(price, 0) + size
        if not level[price]:
            del level[price]

    def apply(self, action, side, price, size, order_id):
        if action not in "ACM" or side == "N":
            return
        old = self.orders.pop(order_id, None)
        if old is not None:
            self._change(old[0], old[1], -old[2])
        if action == "C":
            if old is None:
                return
            side, price, size = old[0], old[1], old[2] - size
        if size > 0:
            self.orders[order_id] = (side, price, size)
            self._change(side, price, size)

    def depth(self):
        bids, asks = self.levels["B"], self.levels["A"]
        return sorted(bids.items(), reverse=True), sorted(asks.items())


def replay_every_boundary(events):
    """Replays the book columns event by event; yields (row, engine, builder)."""
    columns = events.engine_columns()
    ends = np.searchsorted(events.engine_rows(), np.flatnonzero(events.flags & Flag.LAST),
                           side="right")
    engine, builder = mec.MatchingEngineCpp(), DictBook()
    rows = zip(events.action.tobytes().decode(), events.side.tobytes().decode(),
               events.price_ticks.tolist(), events.size.tolist(), events.order_id.tolist())
    start = row = 0
    for boundary, end in zip(np.flatnonzero(events.flags & Flag.LAST).tolist(), ends.tolist()):
        engine.apply_events_batch(*(c[start:end] for c in columns))
        start = end
        while row <= boundary:
            builder.apply(*next(rows))
            row += 1
        yield boundary, engine, builder


def test_stream_file_book_equals_an_independent_book_at_every_event_boundary(data_dir):
    events = mbosim.read_dbn(shared_file(data_dir, STREAM))
    assert len(events) == 68792
    checked = 0
    for boundary, engine, builder in replay_every_boundary(events):
        bids, asks = engine.book_depth(100_000)
        # Level for level: the engine's levels come best first, the dicts are keyed by price.
        assert dict(bids) == builder.levels["B"] and dict(asks) == builder.levels["A"], boundary
        checked += 1
    assert checked == 47023
    assert engine.book_depth(100_000) == builder.depth()


def test_snapshot_is_applied_once_even_when_a_second_copy_follows(data_dir):
    first = mbosim.read_dbn(shared_file(data_dir, SNAPSHOT))
    stream = mbosim.read_dbn(shared_file(data_dir, STREAM))[:SNAPSHOT_ROWS]
    assert len(first) == SNAPSHOT_ROWS and first.flags[-1] == Flag.SNAPSHOT | Flag.LAST
    # The 12-25 file opens with the same snapshot, without an R before it.
    assert np.array_equal(first.order_id, stream.order_id)
    both = Events(**{name: np.concatenate((a, b)) for (name, a), b in
                     zip(first.columns().items(), stream.columns().values())},
                  **first.metadata())
    books = []
    for events in (first, both):
        engine = mec.MatchingEngineCpp()
        engine.apply_events_batch(*events.engine_columns())
        books.append(engine.book_depth(100_000))
    builder = DictBook()
    for row in zip(first.action.tobytes().decode(), first.side.tobytes().decode(),
                   first.price_ticks.tolist(), first.size.tolist(), first.order_id.tolist()):
        builder.apply(*row)
    assert books[0] == books[1] == builder.depth()
    assert sum(q for _, q in books[1][0] + books[1][1]) == int(first.size.sum())


# ---- the promises every reader keeps ------------------------------------------------

# Record 8, after the seven of SMALL: rows that cannot be the book change they say
# they are, refused by their number in the file.
ADD_20 = mbo(START + 9, "A", "B", 4800 * PX, 1, 20)
REFUSED = {
    "an add without a side": (mbo(START + 9, "A", "N", 4800 * PX, 1, 20),
                              "an add, cancel or modify needs side B or A, not 'N'"),
    "a cancel without a side": (mbo(START + 9, "C", "N", 4800 * PX, 1, 11),
                                "an add, cancel or modify needs side B or A, not 'N'"),
    "an add of nothing": (mbo(START + 9, "A", "B", 4800 * PX, 0, 20), "size 0 is not positive"),
    "a cancel of nothing": (mbo(START + 9, "C", "B", 4800 * PX, 0, 11), "size 0 is not positive"),
    "a trade of nothing": (mbo(START + 9, "T", "A", 4800 * PX, 0, 0), "size 0 is not positive"),
    "an add at the undefined price": (mbo(START + 9, "A", "B", dbn.UNDEF_PRICE, 1, 20),
                                      "an add, cancel or modify without a price"),
    "a modify at the undefined price": (mbo(START + 9, "M", "A", dbn.UNDEF_PRICE, 1, 12),
                                        "an add, cancel or modify without a price"),
    "an unknown side": (ADD_20[:39] + b"X" + ADD_20[40:], "unknown side 'X'"),
}


@pytest.mark.parametrize("record, message", REFUSED.values(), ids=REFUSED.keys())
@pytest.mark.parametrize("compressed", [False, True], ids=["plain", "zstd"])
def test_rows_that_cannot_be_book_changes_are_refused_by_record(tmp_path, record, message, compressed):
    data = dbn_bytes(SMALL + [record, mbo(START + 10, "C", "B", 4800 * PX, 3, 11)])
    path = tmp_path / ("bad.dbn.zst" if compressed else "bad.dbn")
    path.write_bytes(zstandard.ZstdCompressor().compress(data) if compressed else data)
    with pytest.raises(ValueError) as error:
        mbosim.read_dbn(path)
    assert str(error.value) == f"{path}: record 8: {message}"


def test_rows_without_side_or_price_that_change_no_book_are_kept_and_read_back(tmp_path):
    # DBN's meaning: a trade with no aggressor side, a fill that names no side, a
    # clear; a modify to 0 (the order's new total) takes the order out.
    records = SMALL + [mbo(START + 9, "T", "N", dbn.UNDEF_PRICE, 2, 0, 0), mbo(START + 9, "F", "N", 4800 * PX, 2, 11),
                       mbo(START + 10, "M", "B", 4800 * PX, 0, 11), mbo(START + 11, "R", "N", dbn.UNDEF_PRICE, 0, 0)]
    path = tmp_path / "kept.dbn"
    path.write_bytes(dbn_bytes(records))
    events = mbosim.read_dbn(path)
    assert rows_of(events)[7:] == [("T", "N", NO_PRICE, 2, 0, 0), ("F", "N", 19200, 2, 11, Flag.LAST),
                                   ("M", "B", 19200, 0, 11, Flag.LAST), ("R", "N", NO_PRICE, 0, 0, Flag.LAST)]
    events.to_parquet(tmp_path / "kept.parquet")
    back = mbosim.read_parquet(tmp_path / "kept.parquet")
    assert rows_of(back) == rows_of(events) and back.metadata() == events.metadata()


@pytest.mark.parametrize("prices, message", [
    ([0, 0], "no prices to find the tick size from; pass tick_size="),
    ([2**62, 2**62], "the prices' common step 4.61169e+09 is beyond the largest tick size mbosim takes (1e+06); "
                     "pass tick_size="),
])
def test_prices_that_give_no_tick_size_are_refused(tmp_path, prices, message):
    # An ESH4 file once took the contract's tick from prices that were all 0.
    path = tmp_path / "odd.dbn"
    path.write_bytes(dbn_bytes([mbo(START, "A", "B", price, 1, i + 1) for i, price in enumerate(prices)]))
    with pytest.raises(ValueError) as error:
        mbosim.read_dbn(path)
    assert str(error.value) == f"{path}: {message}"


def test_a_price_beyond_2_53_ticks_is_refused_by_record(tmp_path):
    path = tmp_path / "far.dbn"
    path.write_bytes(dbn_bytes(SMALL[:3] + [mbo(START + 9, "A", "B", 4_000_000_000 * PX, 1, 20)]))
    with pytest.raises(ValueError) as error:
        mbosim.read_dbn(path, tick_size=1e-9)
    assert str(error.value) == (f"{path}: record 4: a price of 4,000,000,000,000,000,000 ticks is beyond ±2**53, "
                                "where a double no longer holds every tick")
    assert mbosim.read_dbn(path, tick_size=0.25).price_ticks[3] == 16_000_000_000


INVALID = {  # the mutated ESH4 files of the data folder, each with one bad record
    "esh4_mutated_a6007_00120.dbn.zst": "record 1774: size 0 is not positive",
    "esh4_mutated_c5007_00246.dbn.zst": "record 1630: an add, cancel or modify needs side B or A, not 'N'",
    "esh4_mutated_c5007_00597.dbn.zst": "record 1775: size 0 is not positive",
    "esh4_mutated_c5007_00965.dbn.zst": "record 5109: an add, cancel or modify without a price",
}


@pytest.mark.parametrize("name, message", INVALID.items(), ids=INVALID.keys())
def test_the_mutated_esh4_files_are_refused_by_record_on_the_command_line(data_dir, tmp_path, capsys, name,
                                                                            message):
    path = shared_file(data_dir, f"invalid/{name}")
    for argv in (["convert", path, "-o", tmp_path / "out.parquet"], ["book", path, "--at", "23:00"]):
        assert main([str(a) for a in argv]) == 2
        assert capsys.readouterr() == ("", f"mbosim: error: {path}: {message}\n")
    assert list(tmp_path.iterdir()) == []
