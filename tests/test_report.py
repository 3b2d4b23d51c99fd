"""Result: table types, times in UTC, files written and read back, and the picture."""

import json
import math

import numpy as np
import pandas as pd
import pytest
from matplotlib import image

import mbosim
from mbosim import MarketMaker, Result

from conftest import FIXTURES

LOBSTER = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
FILL_TYPES = {"time": "datetime64[ns, UTC]", "ts_ns": "int64", "order_id": "int64", "side": "category",
              "price": "float64", "price_ticks": "int64", "size": "int64", "maker": "bool", "fee": "float64",
              "row": "int64", "position": "int64", "markout_100ms": "float64", "markout_1s": "float64",
              "markout_10s": "float64", "markout_60s": "float64"}
EQUITY_TYPES = {"time": "datetime64[ns, UTC]", "ts_ns": "int64", "bid": "float64", "ask": "float64",
                "mid": "float64", "own_bid": "float64", "own_ask": "float64", "position": "int64",
                "cash": "float64", "fees": "float64", "pnl": "float64"}


@pytest.fixture(scope="module")
def result():
    events = mbosim.read_events(LOBSTER)
    return mbosim.backtest(events, MarketMaker(size=100), fees=mbosim.Fees(maker_per_unit=-0.002),
                           latency=mbosim.Latency(entry_samples_ns=[30_000, 90_000]), progress=False)


def types(frame):
    return {name: str(dtype) for name, dtype in frame.dtypes.items()}


def test_tables_have_explicit_types_and_times_in_utc(result):
    assert types(result.fills) == FILL_TYPES
    assert types(result.equity) == EQUITY_TYPES
    # LOBSTER counts ns after midnight in New York (UTC-4 in June).
    first = result.equity.iloc[0]
    assert first["time"] == pd.Timestamp("2012-06-21 09:30", tz="America/New_York") + pd.Timedelta(first["ts_ns"] - 34_200 * 10**9)
    assert list(result.summary) == list(mbosim.SUMMARY_FIELDS)
    assert all(type(v) in (int, float) for v in result.summary.values())
    assert list(result.markouts["horizon"]) == list(mbosim.MARKOUT_HORIZONS_NS)


def equal(a, b):
    return all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y)) for x, y in zip(a, b)) \
        and len(a) == len(b)


def test_save_writes_parquet_and_json_that_load_reads_back(result, tmp_path):
    folder = result.save(tmp_path / "out")
    assert sorted(p.name for p in folder.iterdir()) == ["equity.parquet", "fills.parquet", "manifest.json",
                                                        "summary.json"]
    document = json.loads((folder / "summary.json").read_text())
    assert document["strategy"] == "market_maker"
    assert document["params"] == {"size": 100, "max_lots": 5, "skew_steps": 1.0}
    assert document["metadata"]["instrument"] == "AMZN"
    assert document["settings"]["fees"]["maker_per_unit"] == -0.002
    assert document["summary"]["markout_taker_1s"] is None  # NaN is written as null
    loaded = Result.load(folder)
    pd.testing.assert_frame_equal(loaded.fills, result.fills)
    pd.testing.assert_frame_equal(loaded.equity, result.equity)
    assert list(loaded.summary) == list(result.summary)
    assert equal(list(loaded.summary.values()), list(result.summary.values()))
    assert (loaded.strategy, loaded.params, loaded.settings) == (result.strategy, result.params, result.settings)


def test_load_names_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError, match=f"^{tmp_path / 'fills.parquet'}: no such file$"):
        Result.load(tmp_path)


def test_plot_writes_one_png_of_the_stated_size(result, tmp_path):
    path = result.plot(tmp_path / "report.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert image.imread(path).shape[:2] == (1000, 1500)


def test_plot_without_fills(tmp_path):
    events = mbosim.read_events(LOBSTER)
    quiet = mbosim.backtest(events[:50], mbosim.ImbalanceTaker(threshold=0.99), progress=False)
    assert quiet.summary["fills"] == 0 and math.isnan(quiet.summary["maker_share"])
    assert image.imread(quiet.plot(tmp_path / "none.png")).shape[:2] == (1000, 1500)
    assert np.isnan(quiet.markouts[["maker", "taker"]].to_numpy()).all()
