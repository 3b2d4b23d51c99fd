"""Compiled strategies: the same loop as interpreted ones, so the same results;
refusals that stop the run with the strategy, the callback, the time and the
reason; numba's own messages when a callback does not compile; a disk cache that
a second process reuses."""

import dataclasses
import math
import subprocess
import sys
from typing import ClassVar

import numpy as np
import pytest

import mbosim
from mbosim import Latency, compiled as cs
from mbosim.compiled import CompiledStrategy, CompileError

from conftest import AAPL, FIXTURES, check_accounts, partial_book, shared_file
from test_backtest import BOOK, stream

ESH4_EXCERPT = FIXTURES / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
AMZN_EXCERPT = FIXTURES / "lobster_AMZN_2012-06-21_message_1_first2000.csv"
PAIRS = [("market_maker", {}), ("market_maker", {"size": 2, "skew_steps": 0.75, "max_lots": 3}),
         ("imbalance_taker", {"levels": 3, "threshold": 0.5, "hold_ns": 500_000_000})]
LATENCIES = [Latency(), Latency(entry_ns=100_000, feed_ns=50_000),
             Latency(entry_samples_ns=[50_000, 200_000], feed_ns=20_000, response_ns=30_000)]


def assert_same(interpreted, compiled):
    assert compiled.fills.equals(interpreted.fills)
    assert compiled.orders.equals(interpreted.orders)
    assert compiled.equity.equals(interpreted.equity)
    assert list(compiled.summary) == list(interpreted.summary)
    for key, value in interpreted.summary.items():
        other = compiled.summary[key]
        assert other == value or (math.isnan(other) and math.isnan(value)), key


def both_ways(events, name, params, latency, multiplier):
    fees = mbosim.Fees(maker_per_unit=0.1, taker_bps=1.0)
    results = [mbosim.backtest(events, mbosim.make_strategy(kind, params), latency=latency, fees=fees,
                               multiplier=multiplier, progress=False, seed=3, allow_crossed_book=True)
               for kind in (name, f"{name}_compiled")]
    check_accounts(results[1], events, multiplier)
    return results


@pytest.mark.parametrize("name, params", PAIRS)
@pytest.mark.parametrize("path, multiplier", [(ESH4_EXCERPT, 50.0), (AMZN_EXCERPT, 1.0)])
def test_each_example_gives_the_same_results_compiled(path, multiplier, name, params):
    events = mbosim.read_events(path)
    for latency in LATENCIES:
        interpreted, compiled = both_ways(events, name, params, latency, multiplier)
        assert interpreted.summary["fills"] > 0
        assert_same(interpreted, compiled)


@pytest.mark.parametrize("name, params", PAIRS[::2])
@pytest.mark.parametrize("file, multiplier", [("glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst", 50.0),
                                              (AAPL, 1.0)])
def test_each_example_gives_the_same_results_compiled_on_whole_files(data_dir, file, multiplier, name, params):
    with partial_book(file == AAPL):
        events = mbosim.read_events(shared_file(data_dir, file))
    for latency in LATENCIES[:2]:
        assert_same(*both_ways(events, name, params, latency, multiplier))


def test_the_equity_clock_only_samples(data_dir):
    """A finer clock stops the replay at other places; what happens must not change.
    (Stopped at another place, a cancel sent without latency once overtook the
    order it cancelled, which was still waiting for rows the venue had first.)"""
    events = mbosim.read_events(shared_file(data_dir, "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"))
    coarse, fine = (mbosim.backtest(events, mbosim.make_strategy("market_maker_compiled", {}), multiplier=50,
                                    progress=False, equity_interval_ns=interval) for interval in (10**9, 10**3))
    assert len(fine.equity) > 10 * len(coarse.equity)
    assert fine.fills.equals(coarse.fills)
    assert fine.orders.equals(coarse.orders)
    assert fine.summary["pnl"] == coarse.summary["pnl"]


def test_the_state_record_holds_the_parameters_and_is_kept_after_the_run():
    strategy = mbosim.make_strategy("market_maker_compiled", {"size": 3, "skew_steps": "0.5"})
    assert strategy.state_dtype().names == ("size", "max_lots", "skew_steps", "bid_id", "bid_price", "ask_id",
                                            "ask_price")
    assert strategy.state_dtype().isalignedstruct
    result = mbosim.backtest(mbosim.read_events(ESH4_EXCERPT), strategy, multiplier=50, progress=False)
    state = strategy.final_state[0]
    assert (state["size"], state["skew_steps"]) == (3, 0.5)
    assert 0 < state["bid_id"] <= result.summary["orders"] and 0 < state["ask_id"] <= result.summary["orders"]


# ---- refusals and errors ---------------------------------------------------------------------

@cs.callback
def _misbehave(ctx, state):
    if ctx.now_ns < 20:
        return 0
    if state.mode == 1:
        cs.place(ctx, cs.BID, 100, 0, cs.GTC)
    elif state.mode == 2:
        cs.place(ctx, 83, 100, 1, cs.GTC)
    elif state.mode == 3:
        cs.cancel(ctx, 999)
    elif state.mode == 4:
        for _ in range(20_000):
            cs.place(ctx, cs.BID, 90, 1, cs.GTC)
    elif state.mode == 5:
        return -3
    elif state.mode == 6:
        cs.set_timer(ctx, ctx.now_ns)
    elif state.mode == 7:
        state.order = cs.place(ctx, cs.BID, 105, 1, cs.POST_ONLY)  # would take: rejected, no error
        state.known = cs.order_state(ctx, state.order)
    # After a refusal nothing more happens in this call.
    state.after = cs.place(ctx, cs.BID, 90, 1, cs.GTC)
    return 0


@dataclasses.dataclass
class Misbehaving(CompiledStrategy):
    name: ClassVar[str] = "misbehaving"
    state_fields: ClassVar[dict] = {"order": np.int64, "known": np.int64, "after": np.int64}
    mode: int = 0
    on_book = _misbehave


@pytest.mark.parametrize("mode, error, reason", [
    (1, ValueError, "size must be at least 1, not 0"),
    (2, ValueError, "side must be 'B' (66) or 'A' (65), not 83"),
    (3, ValueError, "no order of ours has id 999"),
    (4, ValueError, "more than 10000 actions in one call"),
    (5, RuntimeError, "the callback returned -3"),
    (6, ValueError, "timer time 20 must be after now (20)"),
])
def test_a_refused_action_stops_the_run_naming_the_strategy_callback_time_and_reason(mode, error, reason):
    with pytest.raises(error) as raised:
        mbosim.backtest(stream(BOOK), Misbehaving(mode=mode), progress=False)
    assert str(raised.value) == f"misbehaving.on_book at 1970-01-01T00:00:00.000000020Z: {reason}"


def test_a_post_only_order_that_would_take_is_rejected_as_for_an_interpreted_strategy():
    strategy = Misbehaving(mode=7)
    result = mbosim.backtest(stream(BOOK), strategy, progress=False)
    state = strategy.final_state[0]
    assert state["known"] == mbosim.OrderState.REJECTED and state["after"] == state["order"] + 1
    assert result.orders["reason"].tolist()[:1] == ["would_take"]


@cs.callback
def _uncompilable(ctx, state):
    cs.place(ctx, cs.BID, "100", 1, cs.GTC)
    return 0


@dataclasses.dataclass
class Uncompilable(CompiledStrategy):
    name: ClassVar[str] = "uncompilable"
    on_book = _uncompilable


def test_a_callback_numba_cannot_compile_gets_its_message_and_which_one_failed():
    with pytest.raises(CompileError) as raised:
        mbosim.backtest(stream(BOOK), Uncompilable(), progress=False)
    message = str(raised.value)
    assert "No implementation of function" in message or "Cannot" in message  # numba's own words
    assert message.splitlines()[-1] == ("compiled strategy uncompilable: on_book did not compile (a callback takes "
                                        "(ctx, state) and returns 0, or a negative number to stop)")


def test_parameters_must_fit_in_the_state_record():
    @dataclasses.dataclass
    class Named(CompiledStrategy):
        label: str = "x"

    with pytest.raises(TypeError, match="parameter label must be int, float or bool to live in the state record"):
        Named.state_dtype()


# ---- the cache ---------------------------------------------------------------------------------

CACHED_RUN = f"""
import mbosim
events = mbosim.read_events({str(ESH4_EXCERPT)!r})
result = mbosim.backtest(events, mbosim.make_strategy("imbalance_taker_compiled"), multiplier=50, progress=False)
print(result.summary["fills"])
"""


def test_a_second_process_takes_the_compiled_code_from_the_cache(tmp_path):
    runs = [subprocess.run([sys.executable, "-c", CACHED_RUN], capture_output=True, text=True, timeout=300,
                           env={**__import__("os").environ, "NUMBA_CACHE_DIR": str(tmp_path)})
            for _ in range(2)]
    assert [run.returncode for run in runs] == [0, 0], runs[0].stderr
    assert "compiling strategy imbalance_taker_compiled" in runs[0].stderr
    assert "compiling" not in runs[1].stderr
    assert runs[0].stdout == runs[1].stdout


def test_a_cache_that_cannot_be_written_only_costs_a_compile(monkeypatch):
    import numba

    from mbosim.simulation import compiled

    real = numba.cfunc

    def no_cache(signature, cache=False, **options):
        if cache:
            raise RuntimeError("cannot cache function 'x': no locator available for file 'y'")
        return real(signature, **options)

    monkeypatch.setattr(numba, "cfunc", no_cache)
    monkeypatch.setattr(compiled, "_KERNELS", {})
    result = mbosim.backtest(stream(BOOK), Misbehaving(mode=0), progress=False)
    assert result.summary["orders"] == 1
