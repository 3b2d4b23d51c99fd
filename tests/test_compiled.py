"""Compiled strategies: the same loop as interpreted ones, so the same results;
refusals that stop the run with the strategy, the callback, the time and the
reason; numba's own messages when a callback does not compile; a disk cache that
a second process reuses."""

import dataclasses
import math
import os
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
    (1, ValueError, "size must be between 1 and 2147483647, not 0"),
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


def test_a_callback_numba_cannot_compile_gets_its_file_line_and_cause_in_a_few_lines():
    with pytest.raises(CompileError) as raised:
        mbosim.backtest(stream(BOOK), Uncompilable(), progress=False)
    line = _uncompilable.function.__code__.co_firstlineno + 2  # the decorator's line, then the def
    assert str(raised.value).splitlines() == [
        f"{__file__}:{line}: uncompilable.on_book: price_ticks must be an integer, not Literal[str](100)",
        '    cs.place(ctx, cs.BID, "100", 1, cs.GTC)',
        "(numba's whole message: set MBOSIM_COMPILE_DETAILS=1)"]


@dataclasses.dataclass
class Faulty(CompiledStrategy):
    """One callback with a fault (its source in `fault`) per instance class."""

    name: ClassVar[str] = "faulty"
    state_fields: ClassVar[dict] = {"order": np.int64, "count": np.int64}


def _faulty(body, folder):
    """A Faulty subclass whose on_book runs `body` (source text of one statement
    block), written to a file in `folder` so that numba can show its line."""
    namespace = {}
    source = "def on_book(ctx, state):\n" + "".join(f"    {line}\n" for line in body.splitlines()) + "    return 0\n"
    file = folder / "faulty.py"
    file.write_text("from mbosim import compiled as cs\n" + source)
    code = compile(file.read_text(), str(file), "exec")
    exec(code, namespace)  # noqa: S102 - the test's own source
    return type("Faulty", (Faulty,), {"on_book": cs.callback(namespace["on_book"])}), file


@pytest.mark.parametrize("body, cause", [
    ("state.ordr = 1", "the state has no field 'ordr' (its fields: order, count)"),
    ("cs.place(ctx, cs.BID, 100)", "missing a required argument: 'size'"),
    ("ctx.now_ns = 5", "ctx is read only: ctx.now_ns cannot be set (keep what changes in state)"),
    ("orders = cs.own_orders(ctx)\norders[0] = orders[1]", "Cannot modify readonly array"),
    ("return 0.5", "returns float64; a callback returns an integer: 0, or a negative number to stop"),
])
def test_compile_errors_name_the_file_line_callback_and_cause(body, cause, tmp_path):
    strategy, file = _faulty(body, tmp_path)
    with pytest.raises(CompileError) as raised:
        mbosim.backtest(stream(BOOK), strategy(), progress=False)
    first = str(raised.value).splitlines()[0]
    assert first.startswith(f"{file}:") and "faulty.on_book: " in first
    assert cause in first
    assert len(str(raised.value).splitlines()) <= 3


@cs.callback
def _raises(ctx, state):
    if ctx.now_ns >= 20:
        state.order = 10 // state.count  # count is 0: ZeroDivisionError
        state.order = 1
    return 0


@cs.callback
def _reads_past(ctx, state):
    levels = cs.depth(ctx, cs.BID, 1)
    state.count = levels[state.order + 5].size  # past the one level
    return 0


@dataclasses.dataclass
class Raises(CompiledStrategy):
    name: ClassVar[str] = "raises"
    state_fields: ClassVar[dict] = {"order": np.int64, "count": np.int64}
    on_book = _raises


@dataclasses.dataclass
class ReadsPast(CompiledStrategy):
    name: ClassVar[str] = "reads_past"
    state_fields: ClassVar[dict] = {"order": np.int64, "count": np.int64}
    on_book = _reads_past


def test_an_exception_in_a_compiled_callback_stops_the_run_naming_where_and_why():
    strategy = Raises()
    with pytest.raises(RuntimeError) as raised:
        mbosim.backtest(stream(BOOK), strategy, progress=False)
    assert str(raised.value) == ("raises.on_book at 1970-01-01T00:00:00.000000020Z: raised ZeroDivisionError: "
                                 "integer division by zero")
    assert isinstance(raised.value.__cause__, ZeroDivisionError)


def test_a_checked_build_raises_on_an_index_out_of_bounds_and_is_compiled_apart():
    mbosim.backtest(stream(BOOK), ReadsPast(), progress=False)  # unchecked: reads past, no error
    with pytest.raises(RuntimeError, match=r"^reads_past.on_book at .*: raised IndexError: index is out of bounds$"):
        mbosim.backtest(stream(BOOK), ReadsPast(), progress=False, debug=True)
    plain, checked = ReadsPast.compiled_callbacks(), ReadsPast.compiled_callbacks(debug=True)
    assert plain.addresses[1] != checked.addresses[1]


@cs.callback
def _bad_arguments(ctx, state):
    if state.order == 1:
        cs.place(ctx, cs.BID, 100, 2**32 + 1)
    elif state.order == 2:
        cs.place(ctx, cs.BID, 19200.9, 1)
    elif state.order == 3:
        cs.place(ctx, cs.BID, 100, True)
    elif state.order == 4:
        cs.place(ctx, cs.BID + 2**32, 100, 1)
    elif state.order == 5:
        cs.place(ctx, cs.BID, 100, 1, cs.POST_ONLY + 2**32)
    elif state.order == 6:
        cs.cancel(ctx, 1.0)
    elif state.order == 7:
        cs.set_timer(ctx, ctx.now_ns + 0.5)
    return 0


@dataclasses.dataclass
class BadArguments(CompiledStrategy):
    name: ClassVar[str] = "bad_arguments"
    state_fields: ClassVar[dict] = {"count": np.int64}
    order: int = 0
    on_start = _bad_arguments


@pytest.mark.parametrize("case, interpreted, reason", [
    (1, lambda ctx: ctx.place("B", 100, 2**32 + 1), "size must be between 1 and 2147483647, not 4294967297"),
    (2, lambda ctx: ctx.place("B", 19200.9, 1), "price_ticks must be an integer, not 19200.9"),
    (3, lambda ctx: ctx.place("B", 100, True), "size must be an integer, not True"),
    (4, None, "side must be 'B' (66) or 'A' (65), not 4294967362"),
    (5, None, "tif must be 0 (GTC), 1 (IOC), 2 (FOK) or 3 (POST_ONLY), not 4294967299"),
    (6, lambda ctx: ctx.cancel(1.0), "no order of ours has id 1.0"),
    (7, lambda ctx: ctx.set_timer(ctx.now_ns + 0.5), "timer time must be an integer number of ns, not 10.5"),
])
def test_helpers_refuse_bad_arguments_with_the_interpreted_words(case, interpreted, reason):
    where = "bad_arguments.on_start at 1970-01-01T00:00:00.000000010Z"
    with pytest.raises(ValueError) as raised:
        mbosim.backtest(stream(BOOK), BadArguments(order=case), progress=False)
    assert str(raised.value) == f"{where}: {reason}"
    if interpreted is not None:
        class Interpreted(mbosim.Strategy):
            def on_start(self, ctx):
                interpreted(ctx)

        with pytest.raises(ValueError) as raised:
            mbosim.backtest(stream(BOOK), Interpreted(), progress=False)
        assert str(raised.value) == reason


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

    real = numba.njit

    def no_cache(*args, cache=False, **options):
        if cache:
            raise RuntimeError("cannot cache function 'x': no locator available for file 'y'")
        return real(*args, **options)

    monkeypatch.setattr(numba, "njit", no_cache)
    monkeypatch.setattr(compiled, "_KERNELS", {})
    monkeypatch.setattr(_misbehave, "dispatchers", {})
    result = mbosim.backtest(stream(BOOK), Misbehaving(mode=0), progress=False)
    assert result.summary["orders"] == 1


DOCS_STRATEGY = """
import dataclasses
import numpy as np
from mbosim import compiled as cs


@dataclasses.dataclass
class JoinTheBid(cs.CompiledStrategy):
    name = "join_the_bid"
    state_fields = {"order": np.int64}
    size: int = 1

    @cs.callback
    def on_book(ctx, state):
        if ctx.best_bid > 0 and state.order == 0:
            state.order = cs.place(ctx, cs.BID, ctx.best_bid, state.size, cs.POST_ONLY)
        return 0
"""
BY_IMPORT = f"""
import sys
sys.path.insert(0, sys.argv[1])
import mbosim, join_the_bid
events = mbosim.read_events({str(ESH4_EXCERPT)!r})
print(mbosim.backtest(events, join_the_bid.JoinTheBid(), multiplier=50, progress=False).summary["orders"])
"""


def test_a_strategy_file_works_by_every_route_in_any_order_and_a_damaged_cache_is_compiled_again(tmp_path):
    (tmp_path / "join_the_bid.py").write_text(DOCS_STRATEGY)
    environment = {**os.environ, "NUMBA_CACHE_DIR": str(tmp_path / "cache")}

    def by_import():
        return subprocess.run([sys.executable, "-c", BY_IMPORT, str(tmp_path)], capture_output=True, text=True,
                              timeout=300, env=environment)

    def by_file(out):
        return subprocess.run([sys.executable, "-m", "mbosim", "backtest", str(ESH4_EXCERPT), "--strategy",
                               f"{tmp_path / 'join_the_bid.py'}:JoinTheBid", "--no-progress", "--out",
                               str(tmp_path / out)], capture_output=True, text=True, timeout=300, env=environment)

    runs = [by_import(), by_file("a"), by_import(), by_file("b")]
    assert [run.returncode for run in runs] == [0] * 4, [run.stderr for run in runs]
    assert ["compiling strategy" in run.stderr for run in runs] == [True, True, False, False]
    for entry in (tmp_path / "cache").rglob("*.nbc"):
        entry.write_bytes(b"not what numba wrote")
    damaged = by_import()
    assert damaged.returncode == 0, damaged.stderr
    assert "could not be loaded" in damaged.stderr and "compiling it again" in damaged.stderr
    assert damaged.stdout == runs[0].stdout
