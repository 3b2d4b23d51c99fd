"""Level-2 backtests: the same strategies, routes and results as on MBO data, with
the queue estimated by a queue model; grading against the exact replay and
calibration on a short real excerpt."""

import dataclasses

import numpy as np
import pytest

import mbosim
from mbosim import L2Events, Latency, QueueModel, to_l2
from mbosim.compiled.examples import CompiledMarketMaker
from mbosim.simulation.calibration import calibrate
from mbosim.simulation.grading import grade

from conftest import FIXTURES

ESH4 = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"


@pytest.fixture(scope="module")
def esh4():
    return mbosim.read_events(ESH4)


@pytest.fixture(scope="module")
def esh4_l2(esh4):
    return to_l2(esh4, 10)


def signed(fills):
    return np.where(fills["side"] == "B", fills["size"], -fills["size"])


@pytest.mark.parametrize("model", ["risk_averse", "power3:3", "cancel_curve:-0.8"])
def test_interpreted_and_compiled_strategies_agree_at_the_level2_venue(esh4_l2, model):
    latency = Latency(entry_ns=100_000)
    interpreted = mbosim.backtest(esh4_l2, mbosim.MarketMaker(), queue_model=model, latency=latency, progress=False)
    compiled = mbosim.backtest(esh4_l2, CompiledMarketMaker(), queue_model=model, latency=latency, progress=False)
    assert interpreted.summary["fills"] > 100
    for name in ("fills", "orders"):
        left, right = getattr(interpreted, name), getattr(compiled, name)
        assert left.drop(columns=["told_ns"], errors="ignore").equals(right.drop(columns=["told_ns"], errors="ignore"))
    for key in ("pnl", "fills", "volume", "cancels", "final_position"):
        assert interpreted.summary[key] == compiled.summary[key]
    assert interpreted.settings["queue_model"] == model
    assert interpreted.metadata["levels"] == 10


def test_a_level2_backtest_keeps_its_accounts(esh4_l2):
    result = mbosim.backtest(esh4_l2, mbosim.MarketMaker(), queue_model="power3:3", multiplier=50,
                             fees=mbosim.Fees(maker_per_unit=0.2), progress=False)
    fills, summary = result.fills, result.summary
    position = int(signed(fills).sum())
    assert summary["final_position"] == position == result.equity["position"].iloc[-1]
    cash = -float(np.dot(signed(fills), fills["price_ticks"])) * 0.25 * 50 - fills["fee"].sum()
    assert result.equity["cash"].iloc[-1] == pytest.approx(cash)
    assert summary["pnl"] == pytest.approx(result.equity["pnl"].iloc[-1])
    # Every passive fill is a print at or through our price, or new size crossing it.
    assert set(fills["kind"].astype(str)) <= {"front", "through", "crossing"}
    assert result.orders["orders_ahead_at_activation"].isna().all()  # level-2 data does not count orders
    assert (result.orders["ahead_at_activation"].dropna() >= 0).all()


def test_the_strategy_sees_the_estimate_ahead():
    seen = []

    @dataclasses.dataclass
    class Join(mbosim.Strategy):
        def on_start(self, ctx):
            ctx.place("B", 100, 1)

        def on_book(self, ctx):
            seen.append([(o.size_ahead, o.orders_ahead) for o in ctx.own_orders()])

    events = L2Events.from_rows([(1, "U", "B", 100, 10), (1, "U", "A", 101, 5), (2, "U", "B", 100, 14),
                                 (3, "U", "B", 99, 1), (3, "U", "B", 100, 11), (4, "U", "A", 102, 1),
                                 (4, "U", "A", 101, 0)])
    mbosim.backtest(events, Join(), queue_model="cancel_curve:0", progress=False)
    assert seen == [[(round(10 - 3 * 10 / 14), -1)]]


def test_queue_models_belong_to_level2_data(esh4):
    with pytest.raises(ValueError, match=r"^queue_model applies to level-2 data; these events are MBO, whose queues "
                                         r"are exact \(mbosim.to_l2\(events\) gives their level-2 view\)$"):
        mbosim.backtest(esh4, mbosim.MarketMaker(), queue_model="log")
    with pytest.raises(ValueError, match="queue model 'fifo' does not exist"):
        mbosim.backtest(to_l2(esh4[:2000], 5), mbosim.MarketMaker(), queue_model="fifo")


# ---- grading ------------------------------------------------------------------------


@dataclasses.dataclass
class JoinAtStart(mbosim.Strategy):
    """Joins the bid at 100 with one lot at the start and waits."""

    def on_start(self, ctx):
        ctx.place("B", 100, 1)


# Our bid joins behind 10 lots; 4 join behind it; 3 of the 10 ahead are cancelled.
QUEUE = mbosim.Events.from_rows([
    (1, "A", "B", 100, 10, 1), (1, "A", "A", 101, 5, 2),
    (2, "A", "B", 100, 4, 3),
    (3, "C", "B", 100, 3, 1),
    (13, "A", "A", 102, 1, 4),
])


def test_grading_a_hand_worked_queue():
    result = grade(QUEUE, JoinAtStart(), ["risk_averse", "cancel_curve:0"], levels=5)
    paired = result.paired.set_index("model")
    # Exact: 10 ahead, then 7 from t=3 to the end at 13. Risk-averse keeps 10; the
    # uniform cancel curve takes 3 x 10/14 from ahead.
    assert paired.loc["risk_averse", "ahead_mae"] == pytest.approx(3 * 10 / 12)
    assert paired.loc["risk_averse", "ahead_bias"] == pytest.approx(3 * 10 / 12)
    assert paired.loc["cancel_curve:0", "ahead_mae"] == pytest.approx((10 - 30 / 14 - 7) * 10 / 12)
    orders = result.orders
    assert orders["exact_ahead"].tolist() == [10, 10] and orders["model_ahead"].tolist() == [10, 10]
    table = result.table()
    assert list(table["model"]) == ["risk_averse", "cancel_curve:0"] and (table["fills"] == 0).all()


def test_grading_a_real_excerpt(esh4, tmp_path):
    result = grade(esh4, mbosim.MarketMaker(), ["risk_averse", "power3:3"], latency=Latency(entry_ns=100_000))
    runs = result.runs.set_index("model")
    assert list(runs.index) == ["exact", "risk_averse", "power3:3"]
    exact = runs.loc["exact"]
    assert exact["fills"] == mbosim.backtest(esh4, mbosim.MarketMaker(), latency=Latency(entry_ns=100_000),
                                             progress=False).summary["fills"]
    paired = result.paired.set_index("model")
    # The exact run's orders replayed without reacting fill as the run did, or nearly.
    assert abs(paired["exact_filled_orders"].iloc[0] / exact["fills"] - 1) < 0.02
    assert (paired["paired"] > 1000).all() and (paired["ahead_mae"] > 0).all()
    # Risk-averse never moves an order forward on a cancel: it errs towards the back.
    assert paired.loc["risk_averse", "ahead_bias"] > 0
    assert paired.loc["power3:3", "ahead_bias"] < paired.loc["risk_averse", "ahead_bias"]
    path = result.plot(tmp_path / "grade.png")
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("call, error, message", [
    (lambda e: grade(to_l2(e, 5), mbosim.MarketMaker()), TypeError, "grading needs MBO events"),
    (lambda e: grade(e, mbosim.MarketMaker(), ["nope"]), ValueError, "queue model 'nope' does not exist"),
    (lambda e: grade(e, mbosim.MarketMaker(), []), ValueError, "give at least one queue model to grade"),
    (lambda e: grade(e, mbosim.MarketMaker(), latency=Latency(entry_samples_ns=[1, 2])), ValueError,
     "grading replays orders with one entry latency"),
])
def test_grading_refusals(esh4, call, error, message):
    with pytest.raises(error, match=message):
        call(esh4[:3000])


# ---- calibration -----------------------------------------------------------------------


def test_calibration_on_a_real_excerpt(esh4, tmp_path):
    probe = mbosim.STRATEGIES["queue_probe"](every_ns=2_000_000_000, hold_ns=20_000_000_000,
                                             start_ns=int(esh4.ts_ns[-1]) - 1_200_000_000_000)
    result = calibrate(esh4, "cancel_curve", split=0.5, strategy=probe)
    assert result.model.name == "cancel_curve" and -1 < result.model.param < 1
    table = result.table.set_index(["sample", "model"])
    assert set(result.table["file"]) == {"ESH4 2023-12-25 [dbn]"}
    fitted = str(result.model)
    assert set(table.index) == {("in sample", "risk_averse"), ("in sample", fitted), ("out of sample", "risk_averse"),
                                ("out of sample", fitted)}
    # Fitted in sample, it does at least as well there as the risk-averse model (cancel_curve near -1).
    assert table.loc[("in sample", fitted), "ahead_mae"] <= table.loc[("in sample", "risk_averse"), "ahead_mae"]
    assert result.curve["ahead_mae"].min() == pytest.approx(table.loc[("in sample", fitted), "ahead_mae"])
    path = result.save(tmp_path / "fitted.json")
    loaded = mbosim.queue_model(str(path))
    assert loaded == result.model and loaded.fitted["split"] == 0.5
    backtest = mbosim.backtest(to_l2(esh4, 10), mbosim.MarketMaker(), queue_model=str(path), progress=False)
    assert backtest.settings["queue_model"] == str(result.model)


@pytest.mark.parametrize("family, message", [
    ("log", "queue model log has no parameter to fit; fit one of power, power2, power3, cancel_curve"),
    ("fifo", "queue model 'fifo' does not exist; fit one of power, power2, power3, cancel_curve"),
])
def test_calibration_refusals(esh4, family, message):
    with pytest.raises(ValueError, match=message):
        calibrate(esh4[:1000], family)
    with pytest.raises(ValueError, match="split must be a number between 0 and 1, not 1.5"):
        calibrate(esh4[:1000], "power3", split=1.5)
    assert QueueModel("power3", 2.0).param == 2.0
