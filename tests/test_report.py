"""Result: table types, times in UTC, files written and read back, and the picture."""

import hashlib
import importlib.metadata
import json
import math
import os
import shutil

import numpy as np
import pandas as pd
import pyarrow.parquet as pq
import pytest
from matplotlib import image

import mbosim
from mbosim import MarketMaker, Result

from conftest import FIXTURES

LOBSTER = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
FILL_TYPES = {"time": "datetime64[ns, UTC]", "ts_ns": "int64", "ts_event_ns": "int64", "order_id": "int64",
              "side": "category", "price": "float64", "price_ticks": "int64", "size": "int64", "maker": "bool",
              "kind": "category", "size_ahead": "Int64", "mid": "float64", "fee": "float64", "row": "int64",
              "position": "int64", "told_ns": "int64", "markout_100ms": "float64", "markout_1s": "float64",
              "markout_10s": "float64", "markout_60s": "float64"}
EQUITY_TYPES = {"time": "datetime64[ns, UTC]", "ts_ns": "int64", "bid": "float64", "ask": "float64",
                "mid": "float64", "bid_size": "int64", "ask_size": "int64", "own_bid": "float64",
                "own_ask": "float64", "position": "int64", "cash": "float64", "fees": "float64", "pnl": "float64"}
ORDER_TYPES = {"order_id": "int64", "side": "category", "type": "category", "tif": "category", "price": "float64",
               "price_ticks": "Int64", "size": "int64", "sent_ns": "int64", "active_ns": "Int64",
               "active_event_ns": "Int64", "state": "category", "reason": "category", "rested": "bool",
               "rested_ns": "Int64", "ahead_at_activation": "Int64", "orders_ahead_at_activation": "Int64",
               "level_size_at_activation": "Int64", "spread_at_activation": "Int64", "ahead_at_cancel": "Int64", "filled": "int64",
               "fills": "int64", "first_fill_ns": "Int64", "last_fill_ns": "Int64", "cancel_sent_ns": "Int64",
               "cancelled_ns": "Int64", "cancelled_event_ns": "Int64", "end_ns": "Int64", "end_event_ns": "Int64",
               "time_in_queue_ns": "Int64", "cancels": "int64", "modifies": "int64"}


@pytest.fixture(scope="module")
def result():
    events = mbosim.read_events(LOBSTER)
    return mbosim.backtest(events, MarketMaker(size=100), fees=mbosim.Fees(maker_per_unit=-0.002),
                           latency=mbosim.Latency(entry_samples_ns=[30_000, 90_000]), progress=False,
                           allow_crossed_book=True)  # a level-1 file: the mechanics only


def types(frame):
    return {name: str(dtype) for name, dtype in frame.dtypes.items()}


def test_tables_have_explicit_types_and_times_in_utc(result):
    assert types(result.fills) == FILL_TYPES
    assert types(result.equity) == EQUITY_TYPES
    assert types(result.orders) == ORDER_TYPES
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
                                                        "orders.parquet", "summary.json"]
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


# ---- whole results: the manifest -----------------------------------------------------------

@pytest.fixture(scope="module")
def other(result):
    """A second result that differs from `result` in every table."""
    return mbosim.backtest(mbosim.read_events(LOBSTER), MarketMaker(size=200), progress=False,
                           allow_crossed_book=True)


def test_save_writes_a_manifest_that_load_exposes(result, tmp_path):
    result.save(tmp_path / "out", inputs=[LOBSTER])
    written = json.loads((tmp_path / "out" / "manifest.json").read_text())
    assert result.manifest == written
    assert list(written) == ["kind", "run_id", "created", "mbosim_version", "strategy", "strategy_code", "params",
                             "settings", "inputs", "files"]
    assert written["strategy_code"] == {"class": "mbosim.simulation.strategies.MarketMaker", "sources": [],
                                        "source_sha256": None}  # mbosim's own: its version says which
    assert (written["kind"], written["strategy"], written["params"]) == (
        "backtest", "market_maker", {"size": 100, "max_lots": 5, "skew_steps": 1.0})
    assert written["mbosim_version"] == importlib.metadata.version("mbosim")
    assert written["settings"]["latency"]["entry_samples_ns"] == [30_000, 90_000]
    assert written["inputs"] == [{"path": str(LOBSTER), "bytes": LOBSTER.stat().st_size,
                                  "mtime_ns": LOBSTER.stat().st_mtime_ns,
                                  "sha256": hashlib.sha256(LOBSTER.read_bytes()).hexdigest()}]
    assert sorted(written["files"]) == ["equity.parquet", "fills.parquet", "orders.parquet", "summary.json"]
    assert written["files"]["fills.parquet"]["bytes"] == (tmp_path / "out" / "fills.parquet").stat().st_size
    assert Result.load(tmp_path / "out").manifest == written
    run = written["run_id"]
    assert json.loads((tmp_path / "out" / "summary.json").read_text())["run_id"] == run
    assert pq.read_schema(tmp_path / "out" / "equity.parquet").metadata[b"mbosim.run_id"] == run.encode()
    result.save(tmp_path / "out")
    assert result.manifest["run_id"] != run  # every save is a run of its own


def test_a_folder_saved_before_manifests_still_loads(result, tmp_path):
    result.fills.to_parquet(tmp_path / "fills.parquet", index=False)
    result.equity.to_parquet(tmp_path / "equity.parquet", index=False)
    document = {"strategy": result.strategy, "params": result.params, "summary": result.summary,
                "metadata": result.metadata, "settings": result.settings}
    (tmp_path / "summary.json").write_text(json.dumps(document).replace("NaN", "null"))
    loaded = Result.load(tmp_path)
    assert loaded.manifest is None
    pd.testing.assert_frame_equal(loaded.fills, result.fills)


@pytest.mark.parametrize("spoil, message", [
    ("fills.parquet from the other", "{folder}: fills.parquet is not the file its manifest.json lists; "
                                     "the folder does not hold one whole result"),
    ("report.png from the other", "{folder}: report.png is not the file its manifest.json lists; "
                                  "the folder does not hold one whole result"),
    ("equity.parquet removed", "{folder}: equity.parquet is missing; the folder does not hold one whole result"),
    ("fills.parquet from the other, no manifest", "{folder}: its files come from different runs; the folder "
                                                  "does not hold one whole result"),
])
def test_load_refuses_a_folder_that_mixes_two_results(result, other, tmp_path, monkeypatch, spoil, message):
    # A stand-in picture: drawing the real one takes seconds.
    monkeypatch.setattr(Result, "plot", lambda self, path: path.write_bytes(repr(self).encode()))
    folder, donor = tmp_path / "one", tmp_path / "two"
    result.save(folder, plot=True)
    other.save(donor, plot=True)
    name = spoil.split()[0]
    if spoil.endswith("removed"):
        (folder / name).unlink()
    else:
        shutil.copy(donor / name, folder / name)
    if spoil.endswith("no manifest"):
        (folder / "manifest.json").unlink()
    with pytest.raises(ValueError) as raised:
        Result.load(folder)
    assert str(raised.value) == message.format(folder=folder)


def test_save_replaces_a_result_unless_told_not_to_and_never_other_files(result, other, tmp_path):
    folder = tmp_path / "out"
    result.save(folder)
    run = result.manifest["run_id"]
    with pytest.raises(FileExistsError) as raised:
        other.save(folder, overwrite=False)
    assert str(raised.value) == (f"{folder} holds a result already (equity.parquet, fills.parquet, manifest.json, "
                                 "orders.parquet, summary.json); pass overwrite=True to replace it")
    assert Result.load(folder).manifest["run_id"] == run
    other.save(folder)
    assert Result.load(folder).params["size"] == 200
    (folder / "notes.txt").write_text("mine")
    with pytest.raises(FileExistsError) as raised:
        result.save(folder)
    assert str(raised.value) == f"{folder} holds files that are not part of a result (notes.txt); " \
                                "give a new or empty folder"
    assert (folder / "notes.txt").read_text() == "mine" and Result.load(folder).params["size"] == 200
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out"]


# ---- the pictures over a whole session, and the queue picture ---------------------------

def test_report_labels_prices_and_money_in_the_data_currency(result):
    from test_analytics import queue_result

    for shown, price, money in ((result, "price (USD)", "PnL (USD)"),
                                (queue_result(), "price (quote units)", "PnL (currency)")):
        figure = shown.figure()
        price_axes, _, pnl_axes, zoom_axes = figure.axes[:4]
        assert (price_axes.get_ylabel(), pnl_axes.get_ylabel(), zoom_axes.get_ylabel()) == (price, money, price)


def test_equity_curves_are_drawn_as_steps(result):
    figure = result.figure()
    lines = [line for axes in figure.axes[:4] for line in axes.get_lines() if len(line.get_xdata()) > 2]
    assert lines and {line.get_drawstyle() for line in lines} == {"steps-post"}


def test_busiest_minute_is_the_minute_with_most_fills(result):
    figure = result.figure()
    local = result.fills["time"].dt.tz_convert(result.metadata["time_zone"]).dt.floor("1min")
    minute, count = local.value_counts().index[0], int(local.value_counts().iloc[0])
    assert figure.axes[3].get_title(loc="left").startswith(f"the busiest minute, {minute:%H:%M}: {count:,} fills")


def test_many_fills_are_summed_per_time_bin_at_their_volume_weighted_price():
    from mbosim.report.session import binned_fills

    fills = pd.DataFrame({"side": pd.Categorical(["B", "B", "A", "B"], categories=["B", "A"]),
                          "maker": [True, True, True, False], "price": [10.0, 11.0, 12.0, 13.0],
                          "size": np.array([1, 3, 2, 5], np.int64)})
    times = pd.to_datetime(["2024-01-02 10:00:01", "2024-01-02 10:00:20", "2024-01-02 10:00:25",
                            "2024-01-02 10:00:40"]).to_numpy()
    table = binned_fills(fills, times, 30)
    assert table[["side", "maker", "price", "units", "fills"]].values.tolist() == [
        ["A", True, 12.0, 2, 1], ["B", True, 10.75, 4, 2], ["B", False, 13.0, 5, 1]]
    assert table["time"].dt.strftime("%H:%M:%S").tolist() == ["10:00:15", "10:00:15", "10:00:45"]


def test_whole_session_report_sums_fills_when_they_are_many():
    events = mbosim.read_events(FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst")
    busy = mbosim.backtest(events, MarketMaker(), multiplier=50, progress=False)
    assert busy.summary["fills"] > 200
    price = busy.figure().axes[0]
    assert " summed per " in price.get_title(loc="left")
    # One marker per bin, side and maker/taker: far fewer than the fills.
    markers = sum(len(c.get_offsets()) for c in price.collections)
    assert 0 < markers < busy.summary["fills"] / 2


def test_plot_queue_writes_one_png_of_the_stated_size(tmp_path):
    from test_analytics import queue_result

    path = queue_result().plot_queue(tmp_path / "queue.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert image.imread(path).shape[:2] == (1450, 1500)


@pytest.mark.parametrize("case, notes", [
    ("no order log", {"no resting orders"}),
    ("no fills", {"no fills", "no maker fills"}),
    ("saved before the queue columns", {"no touch sizes in this result", "no fill kinds in this result",
                                        "no mids at the fills in this result"}),
])
def test_queue_figure_says_what_it_lacks_instead_of_failing(case, notes):
    from test_analytics import queue_result

    shown = {"no order log": lambda: queue_result(orders=False), "no fills": lambda: queue_result(fills=[]),
             "saved before the queue columns": lambda: queue_result(new_columns=False)}[case]()
    figure = shown.queue_figure()
    assert notes <= {text.get_text() for axes in figure.axes for text in axes.texts}


# ---- strings are text, and a picture that fails costs only itself ---------------------------

MATH = "$\\frac{1}{$x^"  # mathtext would read it as a formula, and fail on it


def with_strings(result, text):
    """`result` whose strategy, parameters and data name carry `text`."""
    metadata = {**result.metadata, "source": "dbn", "instrument": f"ES {text}", "currency": f"USD {text}"}
    return Result(result.fills, result.equity, result.summary, strategy=f"mine {text}",
                  params={**result.params, "note": text}, metadata=metadata, settings=result.settings,
                  orders=result.orders)


@pytest.mark.parametrize("text", [MATH + "$", "$a$ and $b", "cost $5, \\$6"])
def test_pictures_show_a_users_strings_as_they_are(result, tmp_path, text):
    from test_analytics import queue_result

    for shown in (with_strings(result, text), with_strings(queue_result(), text)):
        for figure, path in ((shown.figure(), tmp_path / "report.png"), (shown.queue_figure(), tmp_path / "q.png")):
            from mbosim.report import write_png

            write_png(figure, path)  # drawn without a formula parser's error
            titles = [figure.get_suptitle()] + [axes.get_ylabel() for axes in figure.axes]
            assert any(f"mine {text}" in title and f"note={text}" in title for title in titles)
            assert any(f"(USD {text}" in title for title in titles)
            texts = figure.findobj(lambda artist: hasattr(artist, "get_parse_math") and "$" in artist.get_text())
            assert texts and not any(t.get_parse_math() or t.get_usetex() for t in texts)


def test_the_heat_map_shows_text_parameters_as_they_are(tmp_path):
    rows = [{"input": "a", "note": note, "max_lots": lots, **{name: 1.0 for name in mbosim.SUMMARY_FIELDS},
             "run_seconds": 0.1, "worker": "w", "error": None}
            for note in (MATH + "$", "$y$") for lots in (1, 2)]
    table = pd.DataFrame(rows).astype({"input": "string", "note": "string", "worker": "string", "error": "string"})
    figure = mbosim.sweep_figure(table)
    mbosim.sweep_heatmap(table, tmp_path / "heatmap.png")
    assert [label.get_text() for label in figure.axes[0].get_yticklabels()] == [MATH + "$", "$y$"]


@pytest.mark.parametrize("failing", ["report.png", "queue.png", "report.html"])
def test_a_picture_that_fails_is_left_out_with_a_warning_and_the_rest_is_written(result, tmp_path, monkeypatch,
                                                                                  failing):
    import mbosim.report

    def fail(*args):
        raise ValueError("no axis can show\n this")

    name = {"report.png": "report_figure", "queue.png": "queue_figure", "report.html": "write_html"}[failing]
    monkeypatch.setattr(mbosim.report, name, fail)
    monkeypatch.setattr(mbosim.report, "write_png", lambda figure, path: path.write_bytes(b"\x89PNG stand-in"))
    with pytest.warns(mbosim.PictureWarning) as warned:
        result.save(tmp_path / "out", plot=True, html=True)
    assert [str(w.message) for w in warned] == [f"{failing} was not drawn: no axis can show this"]
    written = {"equity.parquet", "fills.parquet", "orders.parquet", "summary.json", "report.png", "queue.png",
               "report.html"} - {failing}
    assert set(os.listdir(tmp_path / "out")) == written | {"manifest.json"}
    loaded = Result.load(tmp_path / "out")
    assert set(loaded.manifest["files"]) == written
    assert loaded.manifest["not_drawn"] == {failing: "no axis can show this"}
    pd.testing.assert_frame_equal(loaded.fills, result.fills)


# ---- drawing only what shows: steps per pixel column, prices on the tick grid ------------------

def test_step_curves_keep_per_pixel_column_what_shows():
    from mbosim.report.session import step_samples

    rng = np.random.default_rng(5)
    count, columns = 200_000, 700
    times = np.cumsum(rng.integers(1, 2_000, count)).astype("datetime64[ns]")
    walk = np.cumsum(rng.choice([-1.0, 0.0, 0.0, 1.0], size=(count, 2)), axis=0)
    walk[50_000:50_003, 1] = np.nan  # a gap of three samples, and one of one
    walk[120_000, 0] = np.nan
    start, end = 1_000, count - 1
    kept = step_samples(times, walk, start, end, columns)
    assert kept[0] == start and kept[-1] == end and np.all(np.diff(kept) > 0)
    assert len(kept) < 8 * columns
    # Per column: the same first and last value and the same extremes as all samples.
    stamps = times.view(np.int64)[start:end + 1]
    column = ((stamps - stamps[0]) * (columns / (stamps[-1] - stamps[0]))).astype(np.int64).clip(0, columns - 1)
    every = pd.DataFrame(walk[start:end + 1], columns=["a", "b"]).assign(column=column)
    some = every.loc[kept - start]
    for grouped in (every.groupby("column"), some.groupby("column")):
        assert len(grouped) == columns
    for how in ("first", "last", "min", "max"):
        pd.testing.assert_frame_equal(getattr(every.groupby("column"), how)(), getattr(some.groupby("column"), how)())
    for curve in range(2):  # every gap starts and ends where it did
        changes = start + np.flatnonzero(np.diff(np.isnan(walk[start:end + 1, curve]))) + 1
        assert set(changes) <= set(kept)
    assert step_samples(times, walk, 10, 400, columns).tolist() == list(range(10, 401))  # few: all of them


@pytest.mark.parametrize("tick, steps, decimals", [
    (0.25, [0.25, 0.5, 1, 2, 2.5, 5, 10], 2),
    (0.01, [0.01, 0.02, 0.05, 0.1, 0.2, 0.25, 0.5], 2),
    (0.005, [0.005, 0.01, 0.02, 0.025, 0.05, 0.1], 3),
    (1 / 32, [1 / 32, 1 / 16, 1 / 8, 1 / 4, 0.5, 1, 2], 5),
    (5.0, [5, 10, 20, 25, 50, 100], 0),
])
def test_price_gridlines_fall_on_multiples_of_the_tick_that_read_well(tick, steps, decimals):
    from mbosim.report.style import price_steps, tick_decimals

    assert price_steps(tick)[:len(steps)] == pytest.approx(steps)
    assert tick_decimals(tick) == decimals


@pytest.mark.parametrize("low, high", [(4802.0, 4802.6), (5214.05, 5214.4), (4700.0, 4900.0)])
def test_the_report_labels_prices_on_the_tick_grid_without_an_offset(low, high):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    from test_analytics import queue_result

    figure = queue_result().figure()  # an ES-like result: tick 0.25
    price = figure.axes[0]
    price.set_ylim(low, high)
    FigureCanvasAgg(figure).draw()
    ticks = [value for value in price.get_yticks() if low <= value <= high]
    assert 1 <= len(ticks) <= 7  # 5214.05 to 5214.4 holds one tick only
    assert all(abs(value / 0.25 - round(value / 0.25)) < 1e-9 for value in ticks)
    labels = [label.get_text() for label in price.get_yticklabels() if low <= label.get_position()[1] <= high]
    assert labels == [f"{value:,.2f}" for value in ticks]
    assert price.yaxis.get_offset_text().get_text() == ""
