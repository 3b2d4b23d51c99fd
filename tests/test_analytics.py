"""Queue analytics: fill probability by place in the queue, times, markouts by
tercile and fill kind, volume by kind and the PnL split, on a hand-made result
whose every figure is worked out below, on older results without the new
columns, and on a real backtest."""

import math

import numpy as np
import pandas as pd
import pytest

import mbosim
from mbosim import Result
from mbosim.analysis import ORDER_TYPES, QUEUE_SUMMARY_FIELDS, empty_orders, queue_stats, queue_summary

from conftest import FIXTURES

S = 1_000_000_000
START = 1_703_545_200 * S  # 2023-12-25 23:00 UTC
MULTIPLIER = 2.0
NAN = math.nan

# (seconds, order_id, side, price, size, maker, kind, mid, markout_100ms, markout_60s)
FILLS = [
    (1.5, 1, "B", 100.00, 2, True, "behind", 100.25, 1.0, NAN),
    (1.8, 1, "B", 100.00, 1, True, "front", 100.25, 4.0, 3.0),
    (4.0, 2, "A", 100.50, 1, True, "through", 100.25, -2.0, 1.0),
    (7.0, 5, "B", 99.75, 1, True, "crossing", 100.00, 3.0, NAN),
    (9.0, 6, "B", 100.50, 1, False, "taking", 100.25, -1.0, -1.0),
]
FEE_PER_UNIT = {True: 0.1, False: 0.5}
# (order_id, side, ahead_at_activation, active s, state, reason, cancelled s)
RESTED = [
    (1, "B", 0, 1.0, "FILLED", "filled", None),
    (2, "A", 3, 2.0, "FILLED", "filled", None),
    (3, "B", 3, 2.0, "CANCELLED", "cancelled_by_us", 11.0),
    (4, "A", 8, 3.0, "RESTING", "accepted", None),
    (5, "B", 30, 5.0, "FILLED", "filled", None),
]
# (seconds, bid, ask, bid_size, ask_size): a bid of 40 stands 7.2 s of 12, a bid of
# 5 in 4 of the 7 samples, so the time-weighted median is 40 and the plain one 5.
BOOK = [(0.0, 100.0, 100.5, 5, 8), (1.5, 100.0, 100.5, 5, 8), (1.8, 100.0, 100.5, 40, 8),
        (4.0, 100.0, 100.5, 40, 8), (7.0, 100.0, 100.5, 40, 8), (9.0, 100.25, 100.75, 5, 8),
        (12.0, 100.25, 100.75, 5, 8)]


def fills_table(rows, *, new_columns=True):
    frame = pd.DataFrame(rows, columns=["s", "order_id", "side", "price", "size", "maker", "kind", "mid",
                                        "markout_100ms", "markout_60s"])
    ts = (START + frame["s"] * S).astype(np.int64)
    signed = np.where(frame["side"] == "B", frame["size"], -frame["size"])
    table = pd.DataFrame({
        "time": pd.to_datetime(ts, unit="ns", utc=True),
        "ts_ns": ts,
        "order_id": frame["order_id"].astype(np.int64),
        "side": pd.Categorical(frame["side"], categories=["B", "A"]),
        "price": frame["price"].astype(np.float64),
        "price_ticks": (frame["price"] / 0.25).round().astype(np.int64),
        "size": frame["size"].astype(np.int64),
        "maker": frame["maker"].astype(bool),
        "fee": frame["maker"].map(FEE_PER_UNIT).astype(np.float64) * frame["size"],
        "row": np.where(frame["maker"], 7, -1).astype(np.int64),
        "position": np.cumsum(signed).astype(np.int64),
        "markout_100ms": frame["markout_100ms"].astype(np.float64),
        "markout_1s": np.nan,
        "markout_10s": np.nan,
        "markout_60s": frame["markout_60s"].astype(np.float64),
    })
    if new_columns:
        table["ts_event_ns"] = ts - 1000
        table["size_ahead"] = pd.array([0 if m else pd.NA for m in frame["maker"]], dtype="Int64")
        table["kind"] = pd.Categorical(frame["kind"], categories=list(mbosim.analysis.FILL_KINDS))
        table["mid"] = frame["mid"].astype(np.float64)
    return table


def orders_table(rested=RESTED):
    filled = {1: (3, 2), 2: (1, 1), 5: (1, 1)}
    rows = []
    for order_id, side, ahead, active, state, reason, cancelled in rested:
        units, count = filled.get(order_id, (0, 0))
        rows.append({"order_id": order_id, "side": side, "type": "limit", "tif": "POST_ONLY",
                     "price": 100.0, "price_ticks": 400, "size": 3, "sent_ns": START + int(active * S) - 1000,
                     # In effect 0.1 s before it rested: times count from resting.
                     "active_ns": START + int(active * S) - S // 10, "rested_ns": START + int(active * S),
                     "active_event_ns": START + int(active * S) - S // 10,
                     "state": state, "reason": reason, "rested": True, "ahead_at_activation": ahead,
                     "orders_ahead_at_activation": 1, "level_size_at_activation": ahead,
                     "ahead_at_cancel": 1 if cancelled else None, "filled": units, "fills": count,
                     "cancelled_ns": START + int(cancelled * S) if cancelled else None,
                     "cancels": 1 if cancelled else 0, "modifies": 0})
    rows.append({"order_id": 6, "side": "B", "type": "market", "tif": "IOC", "price": NAN, "size": 1,
                 "sent_ns": START + 9 * S, "state": "FILLED", "reason": "filled", "rested": False,
                 "filled": 1, "fills": 1, "cancels": 0, "modifies": 0})
    rows.append({"order_id": 7, "side": "A", "type": "limit", "tif": "POST_ONLY", "price": 100.0, "size": 1,
                 "sent_ns": START + 10 * S, "state": "REJECTED", "reason": "would_take", "rested": False,
                 "filled": 0, "fills": 0, "cancels": 0, "modifies": 0})
    return pd.DataFrame({name: pd.Series([row.get(name) for row in rows], dtype=dtype)
                         for name, dtype in ORDER_TYPES.items()})


def equity_table(fills, *, new_columns=True):
    book = pd.DataFrame(BOOK, columns=["s", "bid", "ask", "bid_size", "ask_size"])
    ts = (START + book["s"] * S).astype(np.int64)
    mid = (book["bid"] + book["ask"]) / 2
    signed = np.where(fills["side"] == "B", fills["size"], -fills["size"])
    done = fills["ts_ns"].to_numpy()[None, :] <= ts.to_numpy()[:, None]
    position = done @ signed
    cash = -(done @ (signed * fills["price"].to_numpy())) * MULTIPLIER - done @ fills["fee"].to_numpy()
    table = pd.DataFrame({
        "time": pd.to_datetime(ts, unit="ns", utc=True), "ts_ns": ts, "bid": book["bid"], "ask": book["ask"],
        "mid": mid, "own_bid": 100.0, "own_ask": 100.5, "position": position.astype(np.int64), "cash": cash,
        "fees": done @ fills["fee"].to_numpy(), "pnl": cash + position * mid * MULTIPLIER})
    if new_columns:
        table["bid_size"] = book["bid_size"].astype(np.int64)
        table["ask_size"] = book["ask_size"].astype(np.int64)
    return table


def queue_result(*, new_columns=True, fills=FILLS, orders=True):
    """A small Result with every table filled by hand; the figures are worked out
    in the tests. `new_columns=False` makes one saved before fills had ``kind`` and
    ``mid``, the equity table ``bid_size``/``ask_size`` and orders ``rested_ns``."""
    fill_table = fills_table(fills, new_columns=new_columns)
    equity = equity_table(fill_table, new_columns=new_columns)
    settings = {"latency": {"entry_ns": 1000, "feed_ns": 0, "entry_samples_ns": None},
                "fees": {"maker_per_unit": 0.1, "taker_per_unit": 0.5, "maker_bps": 0.0, "taker_bps": 0.0},
                "multiplier": MULTIPLIER, "equity_interval_ns": S, "seed": 0}
    summary = {name: 0 for name in mbosim.SUMMARY_FIELDS}
    summary.update(pnl=float(equity["pnl"].iloc[-1]), fills=len(fill_table), volume=int(fill_table["size"].sum()),
                   fees=float(fill_table["fee"].sum()), maker_share=NAN, max_drawdown=0.0, sharpe_per_minute=NAN)
    for kind in ("maker", "taker"):
        for name in mbosim.MARKOUT_HORIZONS_NS:
            chosen = fill_table[fill_table["maker"] == (kind == "maker")].dropna(subset=[f"markout_{name}"])
            units = chosen["size"].sum()
            summary[f"markout_{kind}_{name}"] = float((chosen[f"markout_{name}"] * chosen["size"]).sum() / units) \
                if units else NAN
    order_log = orders_table() if orders else None
    if order_log is not None and not new_columns:
        order_log = order_log.drop(columns=["rested_ns"])
    return Result(fill_table, equity, summary, strategy="hand_made", params={"size": 1},
                  metadata={"source": "dbn", "instrument": "ESH4", "tick_size": 0.25, "time_zone": "UTC",
                            "date": "2023-12-25"},
                  settings=settings, orders=order_log)


@pytest.fixture(scope="module")
def stats():
    return queue_stats(queue_result())


def test_typical_touch_size_is_the_time_weighted_median(stats):
    assert (stats.typical_bid_size, stats.typical_ask_size) == (40.0, 8.0)
    resting = stats.resting.set_index("order_id")
    assert resting["relative_ahead"].to_dict() == {1: 0.0, 2: 3 / 8, 3: 3 / 40, 4: 1.0, 5: 30 / 40}


@pytest.mark.parametrize("scale", [1, 10**9])  # small whole sizes take a histogram, large ones a sort
def test_typical_touch_size_leaves_out_empty_sides(scale):
    result = queue_result()
    equity = result.equity
    equity["bid_size"] *= scale
    equity.loc[6, "bid"] = NAN  # the last sample has no weight anyway
    equity.loc[[2, 3], "bid"] = NAN  # no bid for 5.2 s: its stale size of 40 does not count, so 5 weighs more
    assert queue_stats(result).typical_bid_size == 5 * scale


def test_terciles_cut_by_size_ahead_and_ties_go_to_the_nearer_front(stats):
    # Sizes ahead 0, 3, 3, 8, 30: the cuts are the second and fourth (3 and 8);
    # order 3 ties with the first cut and joins the front, so no range overlaps.
    assert stats.resting.set_index("order_id")["tercile"].astype(str).to_dict() == \
        {1: "front", 2: "front", 3: "front", 4: "middle", 5: "back"}
    table = stats.fill_prob_by_tercile
    assert table[["orders", "filled"]].values.tolist() == [[3, 2], [1, 0], [1, 1]]
    assert table["fill_prob"].tolist() == pytest.approx([2 / 3, 0.0, 1.0])
    assert table[["ahead_min", "ahead_max"]].astype(int).values.tolist() == [[0, 3], [8, 8], [30, 30]]


@pytest.mark.parametrize("ahead, expected", [
    ([], []),
    ([7], [0]),
    ([4, 1], [1, 0]),
    ([0, 1, 2], [0, 1, 2]),
    ([1, 2, 3, 4], [0, 0, 1, 2]),                 # thirds of 4: 2, 1, 1
    ([0, 0, 0, 1, 2, 3, 4, 5, 6], [0, 0, 0, 1, 1, 1, 2, 2, 2]),
    ([0, 0, 0, 0, 2, 3, 4, 5, 6], [0, 0, 0, 0, 1, 1, 2, 2, 2]),  # a tie at the first cut: the front takes it
    ([5, 5, 5, 5], [0, 0, 0, 0]),                 # all tied: one tercile, the others empty
    ([3, 1, 2, 9, 9, 9, 9, 0, 0], [1, 0, 1, 1, 1, 1, 1, 0, 0]),  # a tie at the second cut: no back third
])
def test_terciles_by_hand(ahead, expected):
    from mbosim.analysis.queue_figures import terciles

    assert terciles(np.array(ahead, np.int64)).tolist() == expected


@pytest.mark.parametrize("table, rows", [
    ("fill_prob_by_ahead", [("0", 0, 0, 1, 1), ("3-5", 3, 5, 2, 1), ("6-10", 6, 10, 1, 0),
                            ("21-50", 21, 50, 1, 1)]),
    ("fill_prob_by_relative_ahead", [("0", 0, 0, 1, 1), ("0-0.25", 0, 0.25, 1, 0), ("0.25-0.5", 0.25, 0.5, 1, 1),
                                     ("0.5-1", 0.5, 1, 2, 1)]),
])
def test_fill_probability_by_size_ahead_leaves_out_empty_bins(stats, table, rows):
    frame = getattr(stats, table)
    assert [tuple(row) for row in frame[["bin", "lo", "hi", "orders", "filled"]].itertuples(index=False)] == rows
    assert frame["fill_prob"].tolist() == [filled / orders for *_, orders, filled in rows]


@pytest.mark.parametrize("largest, label", [
    (1, "1-2"), (2, "1-2"), (3, "3-5"), (100, "51-100"), (101, "101-200"), (1000, "501-1,000"),
    (1001, "1,001-10,000"), (15_000, "10,001-100,000"),
])
def test_size_ahead_bins_grow_in_1_2_5_steps_then_decades(largest, label):
    # 1-2-5 steps up to 1,000 make 10 bins with the 0 bin; beyond, decades.
    result = queue_result()
    orders = result.orders
    orders["ahead_at_activation"] = orders["ahead_at_activation"].where(orders["order_id"] != 5, largest)
    orders["ahead_at_activation"] = orders["ahead_at_activation"].where(orders["order_id"] >= 5, 0)
    ahead = queue_stats(result).fill_prob_by_ahead
    assert ahead["bin"].tolist() == ["0", label]
    assert ahead["orders"].tolist() == [4, 1]


def test_times_to_first_fill_and_to_cancel(stats):
    resting = stats.resting.set_index("order_id")
    assert resting["time_to_first_fill_s"].dropna().to_dict() == {1: 0.5, 2: 2.0, 5: 2.0}
    assert resting["time_to_cancel_s"].dropna().to_dict() == {3: 9.0}
    median = stats.time_quantiles.set_index("quantile").loc[0.5]
    assert (median["time_to_first_fill_s"], median["time_to_cancel_s"]) == (2.0, 9.0)
    counts = stats.time_histogram.set_index("bin")
    assert counts["time_to_first_fill"].to_dict() == {"<1 ms": 0, "1-10 ms": 0, "10-100 ms": 0, "0.1-1 s": 1,
                                                      "1-10 s": 2, "10-60 s": 0, "1-10 min": 0, ">10 min": 0}
    assert counts["time_to_cancel"].sum() == counts.loc["1-10 s", "time_to_cancel"] == 1


def test_markouts_by_tercile_and_kind_are_size_weighted_over_known_values(stats):
    by_tercile = stats.markouts_by_tercile.set_index(["tercile", "horizon"])
    # front: orders 1 (2 @ +1.0, 1 @ +4.0) and 2 (1 @ -2.0); at 60 s the first is unknown.
    assert tuple(by_tercile.loc[("front", "100ms")]) == (100_000_000, 1.0, 4)
    assert tuple(by_tercile.loc[("front", "60s")]) == (60_000_000_000, 2.0, 2)
    assert math.isnan(by_tercile.loc[("middle", "100ms"), "markout"]) and by_tercile.loc[("middle", "1s"), "units"] == 0
    assert tuple(by_tercile.loc[("back", "100ms")]) == (100_000_000, 3.0, 1)
    by_kind = stats.markouts_by_kind.set_index(["kind", "horizon"])["markout"]
    assert [by_kind[(kind, "100ms")] for kind in mbosim.analysis.FILL_KINDS] == [1.0, -2.0, 3.0, 4.0, -1.0]


def test_volume_by_kind(stats):
    table = stats.volume_by_kind
    assert table["kind"].astype(str).tolist() == list(mbosim.analysis.FILL_KINDS)
    assert table["units"].tolist() == [2, 1, 1, 1, 1] and table["fills"].tolist() == [1, 1, 1, 1, 1]
    assert table["share"].tolist() == pytest.approx([2 / 6, 1 / 6, 1 / 6, 1 / 6, 1 / 6])


def test_pnl_splits_into_spread_capture_inventory_and_fees(stats):
    split = stats.pnl_split.set_index("component")["currency"]
    # spread: 2 x (2 x .25 + .25 + .25 + .25 - .25); inventory: 2 x (4 x 100.5 - 400.75); fees 1.0.
    assert split.to_dict() == pytest.approx({"spread_capture": 2.0, "inventory": 2.5, "fees": -1.0, "total": 3.5})
    assert split[["spread_capture", "inventory", "fees"]].sum() == pytest.approx(split["total"], abs=1e-6)


def test_queue_summary_names_every_figure():
    result = queue_result()
    summary = queue_summary(result.fills, result.orders, result.equity, MULTIPLIER)
    assert list(summary) == list(QUEUE_SUMMARY_FIELDS)
    assert summary == pytest.approx({
        "orders_rested": 5, "orders_rejected": 1, "mean_ahead_at_activation": 8.8,
        "fill_prob_front": 2 / 3, "fill_prob_middle": 0.0, "fill_prob_back": 1.0,
        "median_time_to_fill_s": 2.0, "median_time_to_cancel_s": 9.0, "median_time_to_fill_km_s": 2.0,
        "value_per_order_100ms": 1.3, "value_per_order_1s": 0.0, "value_per_order_10s": 0.0,
        "value_per_order_60s": 0.3,
        "volume_share_behind": 2 / 6, "volume_share_through": 1 / 6, "volume_share_crossing": 1 / 6,
        "volume_share_front": 1 / 6, "volume_share_taking": 1 / 6,
        "spread_capture": 2.0, "inventory_pnl": 2.5})
    assert type(summary["orders_rested"]) is int and type(summary["fill_prob_front"]) is float


def test_result_without_an_order_log_has_an_empty_typed_one():
    result = queue_result(orders=False)
    assert len(result.orders) == 0
    assert {name: str(dtype) for name, dtype in result.orders.dtypes.items()} == \
        {name: str(dtype) for name, dtype in empty_orders().dtypes.items()}
    stats = result.queue_stats()
    assert len(stats.resting) == len(stats.fill_prob_by_ahead) == 0
    assert stats.fill_prob_by_tercile["orders"].tolist() == [0, 0, 0]
    summary = queue_summary(result.fills, result.orders, result.equity, MULTIPLIER)
    assert summary["orders_rested"] == 0 and math.isnan(summary["fill_prob_front"])
    assert math.isnan(summary["mean_ahead_at_activation"]) and math.isnan(summary["median_time_to_fill_s"])
    assert summary["spread_capture"] == pytest.approx(2.0)  # fills alone make the split


def test_older_results_without_the_new_columns_give_nan_and_empty_tables():
    stats = queue_stats(queue_result(new_columns=False))
    assert math.isnan(stats.typical_bid_size) and len(stats.fill_prob_by_relative_ahead) == 0
    assert stats.resting["relative_ahead"].isna().all()
    assert len(stats.volume_by_kind) == len(stats.markouts_by_kind) == 0
    split = stats.pnl_split.set_index("component")["currency"]
    assert math.isnan(split["spread_capture"]) and math.isnan(split["inventory"])
    assert stats.fill_prob_by_tercile["fill_prob"].tolist() == pytest.approx([2 / 3, 0.0, 1.0])  # the order log alone
    # Without rested_ns, times count from when an order took effect, 0.1 s earlier here.
    assert stats.resting["time_to_first_fill_s"].dropna().tolist() == pytest.approx([0.6, 2.1, 2.1])


def test_no_fills_split_nothing():
    result = queue_result(fills=[])
    summary = queue_summary(result.fills, result.orders, result.equity, MULTIPLIER)
    assert (summary["spread_capture"], summary["inventory_pnl"]) == (0.0, 0.0)
    assert math.isnan(summary["volume_share_behind"]) and summary["fill_prob_front"] == 0.0


@pytest.mark.parametrize("table, column, message", [
    ("orders", "rested", "the order log has no column 'rested'"),
    ("fills", "maker", "the fills table has no column 'maker'"),
])
def test_a_table_missing_a_needed_column_is_refused(table, column, message):
    result = queue_result()
    setattr(result, table, getattr(result, table).drop(columns=[column]))
    with pytest.raises(ValueError, match=f"^{message}$"):
        result.queue_stats()


def test_a_real_backtest_without_an_order_log_yet():
    events = mbosim.read_events(FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst")
    result = mbosim.backtest(events, mbosim.MarketMaker(), multiplier=50, progress=False)
    stats = result.queue_stats()
    split = stats.pnl_split.set_index("component")["currency"]
    assert split["total"] == pytest.approx(result.summary["pnl"])
    assert split["fees"] == pytest.approx(-result.summary["fees"])
    if "mid" in result.fills:
        assert split[["spread_capture", "inventory", "fees"]].sum() == pytest.approx(split["total"], abs=1e-6)



# ---- uncertainty, survival and value ------------------------------------------------------

@pytest.mark.parametrize("filled, orders, low, high", [
    (0, 10, 0.0, 0.2775),     # the textbook cases: never 0 wide at 0 or 1
    (5, 10, 0.2366, 0.7634),
    (10, 10, 0.7225, 1.0),
    (1, 1, 0.2065, 1.0),
    (0, 0, NAN, NAN),
])
def test_wilson_interval_by_hand(filled, orders, low, high):
    from mbosim.analysis.queue_figures import wilson_interval

    lo, hi = wilson_interval(np.array([filled]), np.array([orders]))
    assert (lo[0], hi[0]) == pytest.approx((low, high), abs=5e-5, nan_ok=True)


def test_kaplan_meier_by_hand():
    """Filled at 1, 2 and 3 s; censored at 2 s (counted at risk then) and 4 s:
    unfilled 4/5 after 1 s, x 3/4 after 2 s, x 1/2 after 3 s."""
    from mbosim.analysis.queue_figures import filled_within, kaplan_meier, median_time_to_fill

    times, unfilled = kaplan_meier(np.array([1.0, 2, 2, 3, 4]), np.array([1, 0, 1, 1, 0], bool))
    assert times.tolist() == [1.0, 2.0, 3.0] and unfilled.tolist() == pytest.approx([0.8, 0.6, 0.3])
    assert median_time_to_fill(times, unfilled) == 3.0
    assert filled_within(times, unfilled, np.array([0.5, 1.0, 2.5, 10.0])).tolist() == \
        pytest.approx([0.0, 0.2, 0.4, 0.7])
    # Nobody filled: no median; nobody at all: empty.
    assert math.isnan(median_time_to_fill(*kaplan_meier(np.array([1.0, 2.0]), np.array([0, 0], bool))))
    assert [len(a) for a in kaplan_meier(np.zeros(0), np.zeros(0, bool))] == [0, 0]


def test_fill_curve_counts_cancels_and_the_end_of_data_as_censoring(stats):
    # Orders 1, 2 and 5 were filled 0.5, 2 and 2 s after resting; 3 was cancelled
    # after 9 s and 4 still rested 9 s later when the data ended: censored, not unfilled.
    resting = stats.resting.set_index("order_id")
    assert resting["time_watched_s"].tolist() == pytest.approx([0.5, 2.0, 9.0, 9.0, 2.0])
    curve = stats.fill_curve.set_index("bin")
    assert curve.loc["all", ["orders", "filled"]].tolist() == [5, 3]
    assert curve.loc["all", ["within_100ms", "within_1s", "within_10s"]].tolist() == pytest.approx([0.0, 0.2, 0.6])
    assert curve.loc["all", "median_time_to_fill_s"] == 2.0
    assert curve.loc["0", ["within_1s", "median_time_to_fill_s"]].tolist() == [1.0, 0.5]
    assert math.isnan(curve.loc["6-10", "median_time_to_fill_s"])  # order 4, never filled
    points = stats.fill_curve_points
    assert points[points["bin"] == "all"][["time_s", "filled"]].values.ravel().tolist() == \
        pytest.approx([0.5, 0.2, 2.0, 0.6])


def test_value_per_order_is_what_its_fills_earned_less_fees_over_every_order(stats):
    # At 100 ms: order 1 earned 2 x 1.0 + 1 x 4.0 - 0.3, order 2 -2.0 - 0.1, order 5
    # 3.0 - 0.1; orders 3 and 4 nothing. At 60 s, orders 1 and 5 have a fill whose
    # markout is unknown and are left out.
    resting = stats.resting.set_index("order_id")
    assert resting["value_100ms"].tolist() == pytest.approx([5.7, -2.1, 0.0, 0.0, 2.9])
    assert resting["value_60s"].isna().tolist() == [True, False, False, False, True]
    value = stats.value_by_ahead.set_index(["bin", "horizon"])
    assert value.loc[("all", "100ms"), ["orders", "value"]].tolist() == pytest.approx([5, 1.3])
    spread = np.std([5.7, -2.1, 0.0, 0.0, 2.9], ddof=1) / math.sqrt(5) * 1.959963984540054
    assert value.loc[("all", "100ms"), ["value_lo", "value_hi"]].tolist() == pytest.approx([1.3 - spread,
                                                                                          1.3 + spread])
    assert value.loc[("all", "60s"), ["orders", "value"]].tolist() == pytest.approx([3, 0.3])
    assert value.loc[("21-50", "100ms"), ["orders", "value", "value_lo", "value_hi"]].tolist() == \
        pytest.approx([1, 2.9, 2.9, 2.9])  # one order: no width


def test_breakdowns_by_side_hour_and_spread(stats):
    table = stats.breakdowns.set_index(["by", "group"])
    assert table.loc[("side", "B"), ["orders", "filled"]].tolist() == [3, 2]
    assert table.loc[("side", "A"), ["orders", "filled", "fill_prob"]].tolist() == [2, 1, 0.5]
    # 23:00 UTC is 17:00 at the venue (CME, Chicago); the orders say nothing of the spread.
    assert table.loc[("hour", "17:00"), "orders"] == 5 and table.loc[("spread", "n/a"), "orders"] == 5
    assert table.loc[("side", "A"), "value_1s"] == 0.0  # order 2's fill has no 1 s markout: order 4 alone
    low, high = table.loc[("side", "A"), ["fill_prob_lo", "fill_prob_hi"]]
    assert 0 < low < 0.5 < high < 1


def test_a_real_backtest_breaks_down_by_the_spread_when_it_rested():
    events = mbosim.read_events(FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst")
    result = mbosim.backtest(events[:20_000], mbosim.MarketMaker(), progress=False)
    orders = result.orders[result.orders["rested"]]
    assert orders["spread_at_activation"].notna().all() and (orders["spread_at_activation"] >= 1).all()
    table = result.queue_stats().breakdowns
    spread = table[table["by"] == "spread"].set_index("group")
    assert spread["orders"].sum() == len(orders) and set(spread.index) <= {"one step", "wider"}
    assert result.settings["price_step"] == 1
