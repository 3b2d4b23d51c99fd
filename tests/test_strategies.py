"""The example strategies and the registry: parameters from text, quoting and taking
on small streams, and both strategies on the recorded files, twice."""

import math

import numpy as np
import pytest

import mbosim
from mbosim import Fees, ImbalanceTaker, MarketMaker, make_strategy

from conftest import AAPL, check_accounts, partial_book, shared_file
from test_backtest import stream

ESH4 = "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"


# ---- the registry ------------------------------------------------------------------

@pytest.mark.parametrize("name, params, expected", [
    ("market_maker", {}, MarketMaker()),
    ("market_maker", {"size": "100", "skew_steps": "0.5", "max_lots": 3}, MarketMaker(100, 3, 0.5)),
    ("imbalance_taker", {"hold_ns": "1e9", "levels": "2_0", "threshold": 0.25},
     ImbalanceTaker(levels=20, threshold=0.25, hold_ns=1_000_000_000)),
])
def test_make_strategy_converts_text(name, params, expected):
    strategy = make_strategy(name, params)
    assert strategy == expected
    assert strategy.params() == expected.params()


@pytest.mark.parametrize("name, params, message", [
    ("mm", {}, "unknown strategy 'mm'; known: market_maker, imbalance_taker, market_maker_compiled, "
              "imbalance_taker_compiled, queue_probe, or FILE.py:CLASS or MODULE:CLASS for one of "
              "your own"),
    ("market_maker", {"siz": "1"}, "market_maker: unknown parameter 'siz'; its parameters: size, max_lots, skew_steps"),
    ("market_maker", {"size": "ten"}, "market_maker: parameter size must be an integer, not 'ten'"),
    ("market_maker", {"size": "1.5"}, "market_maker: parameter size must be an integer, not '1.5'"),
    ("market_maker", {"size": True}, "market_maker: parameter size must be an integer, not True"),
    ("market_maker", {"skew_steps": "nan"}, "market_maker: parameter skew_steps must be a finite number, not 'nan'"),
    ("market_maker", {"size": "0"}, "market_maker: size must be an integer of at least 1, not 0"),
    ("market_maker", {"skew_steps": "-1"}, "market_maker: skew_steps must be a number of at least 0, not -1.0"),
    ("imbalance_taker", {"threshold": "1"}, "imbalance_taker: threshold must be a number from 0 to below 1, not 1.0"),
    ("imbalance_taker", {"hold_ns": "0"}, "imbalance_taker: hold_ns must be an integer of at least 1, not 0"),
])
def test_make_strategy_refuses_bad_names_and_values(name, params, message):
    with pytest.raises(ValueError) as error:
        make_strategy(name, params)
    assert str(error.value) == message


# ---- the market maker ---------------------------------------------------------------

# The touch moves up at 30 and our bid joins it; at 35 another bid queues behind
# ours, and at 40 a sell fills 1 of that one: it passed through ours first.
MM_ROWS = [(10, "A", "B", 100, 5, 1), (20, "A", "A", 103, 5, 2), (30, "A", "B", 101, 2, 3),
           (35, "A", "B", 101, 3, 6), (40, "F", "B", 101, 1, 6), (40, "C", "B", 101, 1, 6),
           (60, "A", "B", 99, 1, 5)]


def quotes_at(result, *times):
    """Our quotes at each time: those of the last equity sample at or before it."""
    equity = result.equity
    rows = np.searchsorted(equity["ts_ns"].to_numpy(), times, side="right") - 1
    return [tuple(None if math.isnan(v) else round(v / 0.01) for v in equity.iloc[r][["own_bid", "own_ask"]])
            for r in rows]


@pytest.mark.parametrize("strategy, after_fill", [
    (MarketMaker(), (100, 102)),                  # long 1: both quotes one step lower
    (MarketMaker(skew_steps=0.0), (101, 103)),    # no skew: at the touch
    (MarketMaker(max_lots=1), (None, 102)),       # at the limit: no bid
    (MarketMaker(skew_steps=2.0), (99, 102)),     # the ask never goes below the bid + 1 step
])
def test_the_market_maker_quotes_the_touch_with_a_skew(strategy, after_fill):
    events = stream(MM_ROWS)
    result = mbosim.backtest(events, strategy, equity_interval_ns=5, progress=False)
    check_accounts(result, events)
    assert quotes_at(result, 15, 25, 35, 40, 50) == [(None, None), (100, 103), (101, 103), after_fill, after_fill]
    assert result.fills[["ts_ns", "side", "price_ticks", "size", "maker"]].values.tolist() == [[40, "B", 101, 1, True]]


def test_the_market_maker_only_makes_liquidity():
    events = mbosim.read_events("tests/data/glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst")
    result = mbosim.backtest(events, MarketMaker(), latency=mbosim.Latency(entry_ns=300_000),
                             fees=Fees(maker_per_unit=-0.002, taker_per_unit=0.003), progress=False)
    check_accounts(result, events, multiplier=50)  # the ES contract's, from the symbol
    assert result.summary["fills"] > 0 and result.summary["maker_share"] == 1.0
    assert max(result.summary["max_position"], -result.summary["min_position"]) <= 5 + 1


# ---- the imbalance taker --------------------------------------------------------------

# At 20 the touch is 10 bid against 1 offered; the next ask level holds 9.
TAKER_ROWS = [(10, "A", "B", 100, 10, 1), (15, "A", "A", 102, 9, 2), (20, "A", "A", 101, 1, 3),
              (30, "A", "B", 99, 5, 4), (55, "A", "B", 98, 1, 5)]


@pytest.mark.parametrize("strategy, expected", [
    (ImbalanceTaker(hold_ns=20), [(20, "B", 101, False), (40, "A", 100, False)]),   # imbalance 0.82
    (ImbalanceTaker(hold_ns=20, threshold=0.9), []),
    (ImbalanceTaker(hold_ns=20, levels=2), []),                                      # 10 against 10
])
def test_the_imbalance_taker_takes_holds_and_closes(strategy, expected):
    events = stream(TAKER_ROWS)
    result = mbosim.backtest(events, strategy, fees=Fees(taker_per_unit=0.5), progress=False)
    check_accounts(result, events)
    assert result.fills[["ts_ns", "side", "price_ticks", "maker"]].values.tolist() == [list(e) for e in expected]
    assert result.summary["fees"] == 0.5 * len(expected)


def test_the_imbalance_taker_stays_out_of_a_crossed_book():
    crossed = [(10, "A", "B", 100, 10, 1), (20, "A", "A", 99, 1, 2), (30, "A", "A", 103, 5, 3)]
    events = stream(crossed)
    result = mbosim.backtest(events, ImbalanceTaker(hold_ns=20), progress=False)
    check_accounts(result, events)
    assert result.summary["fills"] == 0 and result.summary["orders"] == 0


# ---- the recorded files -------------------------------------------------------------------

@pytest.mark.parametrize("name, multiplier, fees", [
    (AAPL, 1.0, Fees(maker_per_unit=-0.002, taker_per_unit=0.003)),
    (ESH4, 50.0, Fees(maker_per_unit=0.20, taker_per_unit=0.50)),
])
@pytest.mark.parametrize("strategy_name", ["market_maker", "imbalance_taker"])
def test_the_examples_on_recorded_files_give_the_same_result_twice(data_dir, name, multiplier, fees, strategy_name):
    with partial_book(name == AAPL):
        events = mbosim.read_events(shared_file(data_dir, name))
    size = "100" if name == AAPL else "1"
    latency = mbosim.Latency(entry_samples_ns=[50_000, 120_000, 400_000], feed_ns=20_000)
    results = [mbosim.backtest(events, make_strategy(strategy_name, {"size": size}), latency=latency, fees=fees,
                               multiplier=multiplier, seed=11, progress=False) for _ in range(2)]
    first, second = results
    assert first.fills.equals(second.fills) and first.equity.equals(second.equity)
    assert np.array_equal(np.array(list(first.summary.values()), float),
                          np.array(list(second.summary.values()), float), equal_nan=True)
    check_accounts(first, events, multiplier)
    summary = first.summary
    assert summary["fills"] > 0
    assert summary["maker_share"] == (1.0 if strategy_name == "market_maker" else 0.0)


# ---- strategies of one's own, from a file or a module -------------------------------------------

OWN = '''
import dataclasses
import mbosim


@dataclasses.dataclass
class JoinBid(mbosim.Strategy):
    """Joins the best bid once."""

    size: int = dataclasses.field(default=1, metadata={"help": "units to bid"})

    def on_start(self, ctx):
        ctx.place("B", ctx.book_top()[0], self.size)


class Unrelated:
    pass
'''


@pytest.fixture
def own_file(tmp_path):
    path = tmp_path / "mine.py"
    path.write_text(OWN)
    return path


def test_a_strategy_of_ones_own_is_named_by_file_or_module(own_file, monkeypatch):
    strategy = make_strategy(f"{own_file}:JoinBid", {"size": "3"})
    assert (type(strategy).__name__, strategy.size, strategy.strategy_name()) == ("JoinBid", 3, "JoinBid")
    assert type(make_strategy(f"{own_file}:JoinBid")) is type(strategy)  # loaded once
    assert mbosim.simulation.registry.parameter_help(f"{own_file}:JoinBid") == ["size: units to bid (int, default 1)"]
    monkeypatch.syspath_prepend(str(own_file.parent))
    assert make_strategy("mine:JoinBid", {"size": 2}).size == 2
    assert isinstance(make_strategy("mbosim.simulation.strategies:MarketMaker"), MarketMaker)
    monkeypatch.chdir(own_file.parent)
    assert mbosim.simulation.strategy_reference("mine.py:JoinBid") == f"{own_file}:JoinBid"


@pytest.mark.parametrize("reference, message", [
    ("{dir}/none.py:JoinBid", "strategy '{dir}/none.py:JoinBid': no file {dir}/none.py"),
    ("{dir}/mine.py:Missing", "strategy '{dir}/mine.py:Missing': {dir}/mine.py has nothing by the name Missing, "
                              "not a Strategy class"),
    ("{dir}/mine.py:Unrelated", "strategy '{dir}/mine.py:Unrelated': {dir}/mine.py has <class "
                                "'mbosim_strategy_{key}.Unrelated'> by the name Unrelated, not a Strategy class"),
    ("no_such_module_here:X", "strategy 'no_such_module_here:X': ModuleNotFoundError: No module named "
                              "'no_such_module_here'"),
    ("{dir}/mine.py:", "strategy '{dir}/mine.py:': give FILE.py:CLASS or MODULE:CLASS"),
    ("{dir}/broken.py:X", "strategy '{dir}/broken.py:X': ValueError: boom"),  # raised by the file itself
])
def test_a_strategy_that_cannot_be_loaded_says_why(own_file, reference, message):
    import hashlib

    key = hashlib.sha256(str(own_file).encode()).hexdigest()[:16]
    folder = str(own_file.parent)
    (own_file.parent / "broken.py").write_text("raise ValueError('boom')\n")
    with pytest.raises(ValueError) as raised:
        make_strategy(reference.format(dir=folder))
    assert str(raised.value) == message.format(dir=folder, key=key)
