"""Databento's CSV and JSON-lines exports of MBO records read as the DBN files they
were exported from; made here by databento-dbn's own encoder (its Transcoder)."""

import io

import databento_dbn as dbn
import numpy as np
import pytest
import zstandard

import mbosim
from mbosim.cli import main

from conftest import FIXTURES
from test_read_dbn import ESH4, ESM4, PX, SMALL, START, dbn_bytes, mbo

EXCERPT = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_first12000.mbo.dbn.zst"
CSV, JSON = dbn.Encoding.CSV, dbn.Encoding.JSON


def export(data, encoding, *, pretty_px=True, pretty_ts=True, map_symbols=None, compressed=False):
    """DBN bytes as databento-dbn's encoder exports them (its defaults: decimal
    prices, ISO times, a symbol column), compressed as a batch download is."""
    out = io.BytesIO()
    transcoder = dbn.Transcoder(out, encoding, dbn.Compression.NONE, pretty_px=pretty_px, pretty_ts=pretty_ts,
                                map_symbols=map_symbols)
    transcoder.write(data)
    transcoder.flush()
    return zstandard.ZstdCompressor().compress(out.getvalue()) if compressed else out.getvalue()


def excerpt_bytes():
    return zstandard.ZstdDecompressor().stream_reader(EXCERPT.read_bytes(), read_across_frames=True).read()


def assert_same(events, expected):
    assert events.metadata() == expected.metadata()
    for name, column in expected.columns().items():
        np.testing.assert_array_equal(events.columns()[name], column, err_msg=name)


@pytest.mark.parametrize("encoding", [CSV, JSON], ids=["csv", "json"])
@pytest.mark.parametrize("pretty_px, pretty_ts, compressed", [
    (True, True, False), (False, False, False), (True, False, False), (False, True, True),
], ids=["defaults", "integers", "decimal prices, integer times", "integer prices, iso times, zstd"])
def test_an_export_of_the_excerpt_reads_as_the_dbn_file(tmp_path, encoding, pretty_px, pretty_ts, compressed):
    path = tmp_path / f"esh4.{encoding.name.lower()}{'.zst' if compressed else ''}"
    path.write_bytes(export(excerpt_bytes(), encoding, pretty_px=pretty_px, pretty_ts=pretty_ts,
                            compressed=compressed))
    assert_same(mbosim.read_events(path), mbosim.read_dbn(EXCERPT))


@pytest.mark.parametrize("encoding", [CSV, JSON], ids=["csv", "json"])
def test_an_export_without_symbols_names_the_instrument_by_its_id(tmp_path, encoding):
    path = tmp_path / "esh4.txt"
    path.write_bytes(export(excerpt_bytes(), encoding, map_symbols=False))
    events, expected = mbosim.read_dbn_export(path), mbosim.read_dbn(EXCERPT)
    assert events.metadata() == {**expected.metadata(), "instrument": str(ESH4)}
    assert all(np.array_equal(a, b) for a, b in zip(events.columns().values(), expected.columns().values()))


def test_clears_undefined_prices_and_several_instruments_read_as_in_dbn(tmp_path):
    records = SMALL + [mbo(START + 8, "A", "B", 4850 * PX, 2, 30, instrument=ESM4)]
    data = dbn_bytes(records, symbols=(("ESH4", ESH4), ("ESM4", ESM4)))
    (tmp_path / "two.dbn").write_bytes(data)
    for encoding in (CSV, JSON):
        path = tmp_path / "two.txt"
        path.write_bytes(export(data, encoding))
        if encoding == CSV:  # an undefined price is an empty field
            assert b",R,N,,0," in path.read_bytes()
        with pytest.raises(ValueError) as error:
            mbosim.read_events(path)
        assert str(error.value) == (f"{path}: holds 2 instruments: ESH4 (17077), ESM4 (17078); "
                                    "pick one with instrument=")
        for pick in ("ESH4", ESM4):
            assert_same(mbosim.read_events(path, instrument=pick),
                        mbosim.read_dbn(tmp_path / "two.dbn", instrument=pick))


def test_convert_of_an_export_writes_what_reads_back(tmp_path, capsys):
    path = tmp_path / "esh4.csv"
    path.write_bytes(export(excerpt_bytes(), CSV))
    out = tmp_path / "esh4.parquet"
    assert main(["convert", str(path), "-o", str(out)]) == 0
    assert capsys.readouterr() == (f"wrote 12000 rows (dbn, ESH4, tick 0.25) to {out}\n", "")
    assert_same(mbosim.read_parquet(out), mbosim.read_dbn(EXCERPT))


def small_csv(**changes):
    """The CSV export of SMALL (header and seven records), with ``{line: (column, value)}`` changed."""
    lines = export(dbn_bytes(SMALL), CSV).decode().splitlines()
    header = lines[0].split(",")
    for number, (column, value) in changes.items():
        fields = lines[int(number) - 1].split(",")
        fields[header.index(column)] = value
        lines[int(number) - 1] = ",".join(fields)
    return ("\n".join(lines) + "\n").encode()


MBP1 = bytes(dbn.MBP1Msg(1, ESH4, START, 4800 * PX, 1, dbn.Action("A"), dbn.Side("B"), 0, START,
                         levels=dbn.BidAskPair(4800 * PX, 4801 * PX, 1, 2, 1, 1)))
BAD = {
    "an add without a side": (small_csv(**{"3": ("side", "N")}),
                              "line 3: an add, cancel or modify needs side B or A, not 'N'"),
    "a cancel of nothing": (small_csv(**{"8": ("size", "0")}), "line 8: size 0 is not positive"),
    "a modify at no price": (small_csv(**{"7": ("price", "")}), "line 7: an add, cancel or modify without a price"),
    "time going back": (small_csv(**{"5": ("ts_recv", "2023-12-24T23:59:59.000000000Z")}),
                        "line 5: ts_recv goes back in time"),
    "two letters": (small_csv(**{"4": ("action", "AA")}), "line 4: action 'AA' is not one character"),
    "another record type": (small_csv(**{"6": ("rtype", "1")}),
                            "line 6: a record of rtype 1, not MBO (160); mbosim reads MBO records"),
    "a size beyond 32 bits": (small_csv(**{"2": ("size", "4294967295")}), "line 2: size does not fit 32 bits"),
    "a price of ten decimals": (small_csv(**{"3": ("price", "4800.0000000001")}),
                                "a price is not a number of at most 9 decimals (Rescaling Decimal value would "
                                "cause data loss)"),
    "mixed times": (small_csv(**{"3": ("ts_recv", "1703462400000000000")}),
                    "ts_recv is not all ISO 8601 times in UTC (or out of range: Failed to parse string: "
                    "'1703462400000000000' as a scalar of type timestamp[ns, tz=UTC]: expected a zone offset. If "
                    "these timestamps are in local time, cast to timestamp without timezone, then call "
                    "assume_timezone.)"),
    "a column renamed": (small_csv().replace(b"order_id", b"orderid", 1),
                         "line 1: not the columns of Databento's MBO CSV (ts_recv, ts_event, rtype, publisher_id, "
                         "instrument_id, action, side, price, size, channel_id, order_id, flags, ts_in_delta, "
                         "sequence[, symbol]): ts_recv, ts_event, rtype, publisher_id, instrument_id, action, side, "
                         "price, size, channel_id, orderid, flags, ts_in_delta, sequence, symbol"),
    "an MBP-1 export": (export(dbn_bytes([MBP1], schema=dbn.Schema.MBP_1), CSV),
                        "a Databento CSV export of other records than MBO (its columns: ts_recv, ts_event, rtype, "
                        "publisher_id, instrument_id, action, side, depth, price, size, flags, ts_in_delta, "
                        "sequence, bid_px_00, ask_px_00, bid_sz_00, ask_sz_00, bid_ct_00, ask_ct_00, symbol); "
                        "mbosim reads MBO records"),
}


@pytest.mark.parametrize("data, message", BAD.values(), ids=BAD.keys())
def test_bad_exports_are_refused_in_one_line_naming_file_and_line(tmp_path, data, message):
    path = tmp_path / "bad.csv"
    path.write_bytes(data)
    with pytest.raises(ValueError) as error:
        mbosim.read_events(path)
    assert str(error.value) == f"{path}: {message}"


def test_a_json_export_of_other_records_is_refused(tmp_path):
    path = tmp_path / "mbp1.json"
    path.write_bytes(export(dbn_bytes([MBP1], schema=dbn.Schema.MBP_1), JSON))
    with pytest.raises(ValueError) as error:
        mbosim.read_events(path)
    assert str(error.value).startswith(f"{path}: not a readable Databento MBO JSON export (")
    assert "\n" not in str(error.value)


def test_an_export_without_its_header_row_or_given_to_read_dbn_is_refused_saying_what_it_is(tmp_path):
    path = tmp_path / "esh4.csv"
    path.write_bytes(b"".join(small_csv().splitlines(keepends=True)[1:]))
    with pytest.raises(ValueError) as error:
        mbosim.read_events(path)
    assert str(error.value) == (f"{path}: looks like a Databento MBO CSV export without its header row; export it "
                                "with the header (the default), or as DBN")
    path.write_bytes(small_csv())
    with pytest.raises(ValueError) as error:
        mbosim.read_dbn(path)
    assert str(error.value) == f"{path}: a Databento CSV or JSON export, not DBN; read it with read_events or " \
                               "read_dbn_export"
