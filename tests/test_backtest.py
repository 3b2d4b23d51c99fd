"""The backtest loop on small hand-made streams: when the strategy is called and
what it sees, latency and feed delay, fees, markouts, the equity curve, and the
accounting, which every test checks.

Rows are written (time, action, side, price, size, order_id); prices are ticks of
0.01 and every row ends its event unless flags say otherwise. Our orders get ids
1, 2, ... in the order they are sent.
"""

import dataclasses
import math
import sys

import numpy as np
import pandas as pd
import pytest

import mbosim
from mbosim import Events, Fees, Flag, Latency, OrderState, Strategy

from conftest import check_accounts

L = int(Flag.LAST)
TICK = 0.01


def stream(rows, flags=None, tick_size=TICK):
    """Events from (time, action, side, price, size, order_id) rows."""
    ts, action, side, price, size, order_id = zip(*rows)
    return Events(
        ts_ns=np.array(ts, np.int64), action=np.array([ord(a) for a in action], np.uint8),
        side=np.array([ord(s) for s in side], np.uint8), price_ticks=np.array(price, np.int64),
        size=np.array(size, np.int32), order_id=np.array(order_id, np.int64),
        flags=np.array(flags if flags is not None else [L] * len(rows), np.uint8),
        source="test", instrument="TEST", tick_size=tick_size, time_zone="UTC")


class Scripted(Strategy):
    """Runs the actions `script` lists for a time at its first call at that time,
    and records every call as (kind, now_ns, book_top, position)."""

    def __init__(self, script=None):
        self.script = dict(script or {})
        self.calls = []
        self.fills = []

    def _call(self, kind, ctx):
        self.calls.append((kind, ctx.now_ns, ctx.book_top(), ctx.position))
        for action in self.script.pop(ctx.now_ns, []):
            action(ctx)

    def on_start(self, ctx):
        self._call("start", ctx)

    def on_book(self, ctx):
        self._call("book", ctx)

    def on_fill(self, ctx, fill):
        self.fills.append((ctx.now_ns, fill))
        self._call("fill", ctx)

    def on_timer(self, ctx):
        self._call("timer", ctx)

    def on_end(self, ctx):
        self._call("end", ctx)


class Deaf(Scripted):
    """The same, without book updates."""

    on_book = Strategy.on_book


def run(rows, strategy, flags=None, multiplier=1.0, **options):
    events = stream(rows, flags)
    result = mbosim.backtest(events, strategy, multiplier=multiplier, progress=False, **options)
    check_accounts(result, events, multiplier)
    return result


def fills(result):
    return [(int(f.ts_ns), f.side, int(f.price_ticks), int(f.size), bool(f.maker), int(f.row))
            for f in result.fills.itertuples()]


def place(side, price, size, tif="GTC"):
    return lambda ctx: ctx.place(side, price, size, tif)


BOOK = [(10, "A", "B", 100, 5, 1), (20, "A", "A", 105, 5, 2)]


# ---- when the strategy is called ---------------------------------------------------

def test_calls_come_at_the_start_at_book_changes_and_at_the_end():
    strategy = Scripted()
    run(BOOK + [(30, "A", "B", 100, 2, 3), (40, "A", "A", 104, 1, 4), (50, "C", "A", 104, 1, 4)], strategy)
    assert strategy.calls == [
        ("start", 10, (100, -1), 0),
        ("book", 20, (100, 105), 0),
        ("book", 40, (100, 104), 0),  # the size change at 30 is no change of the touch
        ("book", 50, (100, 105), 0),
        ("end", 50, (100, 105), 0),
    ]


@pytest.mark.parametrize("later, flags, calls", [
    # One event: the bid leaves and comes back; the strategy never sees it gone.
    ([(30, "C", "B", 100, 5, 1), (31, "A", "B", 100, 5, 3)], [0, L], []),
    ([(30, "C", "B", 100, 5, 1), (31, "A", "B", 99, 5, 3)], [0, L], [("book", 31, (99, 105), 0)]),
    # Two events received in the same nanosecond are one packet.
    ([(30, "C", "B", 100, 5, 1), (30, "A", "B", 100, 5, 3)], [L, L], []),
])
def test_the_strategy_sees_the_book_only_between_events(later, flags, calls):
    strategy = Scripted()
    run(BOOK + later, strategy, flags=[L, L, *flags])
    assert [c for c in strategy.calls if c[0] == "book"][1:] == calls


def test_a_strategy_without_on_book_is_not_stopped_for_the_book():
    strategy = Deaf({10: [lambda ctx: ctx.set_timer(35)]})
    result = run(BOOK + [(30, "A", "B", 101, 1, 3), (40, "A", "B", 102, 1, 4)], strategy)
    assert strategy.calls == [("start", 10, (100, -1), 0), ("timer", 35, (101, 105), 0),
                              ("end", 40, (102, 105), 0)]
    assert result.summary["callbacks"] == 3


def test_fills_are_told_before_the_book_change_of_the_same_row():
    strategy = Scripted({20: [place("B", 104, 2)]})
    result = run(BOOK + [(30, "A", "A", 103, 4, 3)], strategy)
    assert fills(result) == [(30, "B", 104, 2, True, 2)]
    assert [c[:2] for c in strategy.calls[2:]] == [("fill", 30), ("book", 30), ("end", 30)]
    assert strategy.calls[2][3] == 2  # the position already counts the fill


def test_an_order_sent_without_latency_fills_and_is_told_at_once():
    strategy = Scripted({20: [place("B", 105, 1, "IOC")]})
    strategy.on_fill = lambda ctx, fill: (strategy.fills.append((ctx.now_ns, fill)),
                                          len(strategy.fills) == 1 and ctx.place("B", 105, 2, "IOC"))
    result = run(BOOK + [(30, "A", "B", 99, 1, 3)], strategy)
    assert fills(result) == [(20, "B", 105, 1, False, -1), (20, "B", 105, 2, False, -1)]
    assert [(told, fill.order_id) for told, fill in strategy.fills] == [(20, 1), (20, 2)]


@pytest.mark.parametrize("at, message", [
    (20, "timer time 20 must be after now (20)"),
    (19, "timer time 19 must be after now (20)"),
    (20.5, "timer time must be an integer number of ns, not 20.5"),
])
def test_bad_timers_are_refused(at, message):
    with pytest.raises(ValueError) as error:
        run(BOOK, Scripted({20: [lambda ctx: ctx.set_timer(at)]}))
    assert str(error.value) == message


def test_on_end_cannot_send_orders():
    class Late(Scripted):
        def on_end(self, ctx):
            ctx.place("B", 100, 1)

    with pytest.raises(RuntimeError) as raised:
        run(BOOK, Late())
    assert str(raised.value) == "the recording has ended; on_end cannot send orders or set timers"


# ---- latency and feed delay -----------------------------------------------------------

@pytest.mark.parametrize("entry_ns, expected", [
    (5, [(30, "B", 101, 2, True, 2)]),     # in effect at 25: the sell added at 30 fills it
    (15, [(35, "B", 101, 2, False, -1)]),  # in effect at 35: too late to be hit; it takes instead
])
def test_an_order_cannot_fill_on_an_event_before_its_entry_latency_is_over(entry_ns, expected):
    strategy = Scripted({20: [place("B", 101, 2)]})
    result = run(BOOK + [(30, "A", "A", 101, 3, 3), (40, "C", "A", 101, 1, 3)], strategy,
                 latency=Latency(entry_ns=entry_ns))
    assert fills(result) == expected


@pytest.mark.parametrize("entry_ns, expected, state", [
    (4, [], OrderState.CANCELLED),                           # cancel in effect at 44, fill at 45
    (10, [(45, "B", 100, 2, True, 3)], OrderState.FILLED),   # cancel in effect at 50: too late
])
def test_a_cancel_sent_just_before_a_fill_loses_the_race(entry_ns, expected, state):
    states = []
    strategy = Scripted({
        20: [place("B", 100, 2), lambda ctx: ctx.set_timer(40)],
        40: [lambda ctx: ctx.cancel(1)],
    })
    strategy.on_end = lambda ctx: states.append(ctx.order_state(1))
    # Order 3 joins the bid behind ours; its fill at 45 reaches ours first.
    result = run(BOOK + [(30, "A", "B", 100, 4, 3), (45, "F", "B", 100, 3, 3), (46, "C", "B", 100, 3, 3)],
                 strategy, latency=Latency(entry_ns=entry_ns))
    assert fills(result) == expected
    assert states == [state]
    assert result.summary["cancels"] == 1


def test_with_a_feed_delay_the_strategy_sees_the_book_as_it_was():
    strategy = Scripted()
    run(BOOK + [(22, "A", "B", 101, 1, 3), (40, "C", "B", 101, 1, 3), (60, "A", "A", 104, 1, 4)], strategy,
        latency=Latency(feed_ns=5))
    assert strategy.calls == [
        ("start", 10, (-1, -1), 0),        # nothing has reached it yet
        ("book", 15, (100, -1), 0),
        ("book", 25, (100, 105), 0),
        ("book", 27, (101, 105), 0),       # the book at 22, though the bid is 101 until 40
        ("book", 45, (100, 105), 0),
        ("end", 60, (100, 104), 0),        # what would come after the data is not told
    ]


@pytest.mark.parametrize("kind", [Scripted, Deaf])
def test_with_a_response_delay_fills_and_position_reach_the_strategy_late(kind):
    # A strategy that does not listen to the book still sees it as it was when told of a fill.
    strategy = kind({10: [lambda ctx: ctx.set_timer(25)], 25: [place("B", 100, 2)]})
    result = run(BOOK + [(30, "A", "B", 100, 4, 3), (45, "F", "B", 100, 3, 3), (45, "C", "B", 100, 3, 3),
                         (47, "A", "A", 104, 1, 4), (60, "A", "B", 99, 1, 5)], strategy,
                 latency=Latency(feed_ns=5, response_ns=5))
    assert fills(result) == [(45, "B", 100, 2, True, 3)]
    told, fill = strategy.fills[0]
    assert (told, fill.ts_ns, fill.size, fill.maker) == (50, 45, 2, True)
    expected = [
        ("fill", 50, (100, 105), 2),  # the book as it was at 45
        ("book", 52, (100, 104), 2),
        ("end", 60, (100, 104), 2),
    ]
    assert [call for call in strategy.calls if call[1] >= 50] == \
        [call for call in expected if kind is Scripted or call[0] != "book"]


def test_an_order_sent_on_hearing_of_a_fill_after_the_data_still_counts():
    # The fill at 25 is told at 30, after the last row: an order sent then without
    # entry latency still trades, and its fill is booked and told like any other.
    strategy = Scripted({25: [place("B", 105, 1, "IOC")]})

    def on_fill(ctx, fill):
        strategy.fills.append((ctx.now_ns, fill))
        if len(strategy.fills) == 1:
            ctx.place("A", 100, 1, "IOC")

    strategy.on_fill = on_fill
    result = run(BOOK + [(28, "A", "B", 99, 1, 3)], strategy, latency=Latency(feed_ns=5, response_ns=5))
    assert fills(result) == [(25, "B", 105, 1, False, -1), (28, "A", 100, 1, False, -1)]
    assert [fill.order_id for _, fill in strategy.fills] == [1, 2]
    assert result.summary["final_position"] == 0


def test_sampled_entry_latencies_are_drawn_with_the_seed():
    def outcome(seed):
        strategy = Scripted({20: [place("B", 101, 2)]})
        result = run(BOOK + [(30, "A", "A", 101, 3, 3), (40, "C", "A", 101, 1, 3)], strategy,
                     latency=Latency(entry_samples_ns=[5, 15]), seed=seed)
        return fills(result)[0][4]  # maker (in effect before 30) or taker

    outcomes = [outcome(seed) for seed in range(12)]
    assert set(outcomes) == {True, False}
    assert outcomes == [outcome(seed) for seed in range(12)]


@pytest.mark.parametrize("make, message", [
    (lambda: Latency(entry_ns=-1), "latency must not be negative: entry_ns=-1"),
    (lambda: Latency(feed_ns=-5), "latency must not be negative: feed_ns=-5"),
    (lambda: Latency(entry_samples_ns=[10, -2]), "latency must not be negative: entry_samples_ns holds -2"),
    (lambda: Latency(entry_ns=1.5), "Latency.entry_ns must be an integer number of ns, not 1.5"),
    (lambda: Latency(entry_samples_ns=[]), "Latency.entry_samples_ns must be a non-empty sequence of integer ns"),
    (lambda: Latency(entry_ns=3, entry_samples_ns=[1]), "Latency: give entry_ns or entry_samples_ns, not both"),
    (lambda: Fees(taker_bps=math.inf), "Fees.taker_bps must be a finite number, not inf"),
    (lambda: Fees(maker_per_unit="0.1"), "Fees.maker_per_unit must be a finite number, not '0.1'"),
])
def test_bad_models_are_refused(make, message):
    with pytest.raises(ValueError) as error:
        make()
    assert str(error.value) == message


@pytest.mark.parametrize("options, message", [
    ({"multiplier": 0}, "multiplier must be a positive number, not 0"),
    ({"multiplier": 1e308}, "multiplier must be at most 1e+09 (currency per price unit per unit held), not 1e+308"),
    ({"equity_interval_ns": 0}, "equity_interval_ns must be a positive integer, not 0"),
    ({"seed": -1}, "seed must be a non-negative integer, not -1"),
])
def test_bad_settings_are_refused(options, message):
    with pytest.raises(ValueError) as error:
        mbosim.backtest(stream(BOOK), Scripted(), progress=False, **options)
    assert str(error.value) == message


def test_bad_arguments_are_refused():
    with pytest.raises(ValueError, match="^events has no rows to replay$"):
        mbosim.backtest(stream(BOOK)[:0], Scripted())
    with pytest.raises(TypeError, match="^strategy must be a Strategy or a compiled strategy, not dict$"):
        mbosim.backtest(stream(BOOK), {})
    with pytest.raises(TypeError, match="^latency must be Latency, not int$"):
        mbosim.backtest(stream(BOOK), Scripted(), latency=100)


@pytest.mark.parametrize("progress, shown", [(True, True), (False, False), (None, False)])
def test_progress_shows_rows_per_second_only_when_asked_or_on_a_terminal(capsys, progress, shown):
    mbosim.backtest(stream(BOOK), Scripted(), progress=progress)
    assert ("rows/s" in capsys.readouterr().err) is shown  # captured output is no terminal


def test_a_strategy_error_comes_out_whole():
    def fail(ctx):
        raise KeyError("mine")

    with pytest.raises(KeyError, match="mine"):
        run(BOOK, Scripted({20: [fail]}))


def test_a_bad_action_is_refused_and_uses_no_latency_draw():
    def bad_then_good(ctx):
        with pytest.raises(ValueError, match="^side must be 'B' or 'A', not 'S'$"):
            ctx.place("S", 101, 1)
        with pytest.raises(ValueError, match="^no order of ours has id 9$"):
            ctx.cancel(9)
        ctx.place("B", 101, 2)

    rows = BOOK + [(30, "A", "A", 101, 3, 3), (40, "C", "A", 101, 1, 3)]
    for seed in range(6):
        plain = fills(run(rows, Scripted({20: [place("B", 101, 2)]}),
                          latency=Latency(entry_samples_ns=[5, 15]), seed=seed))
        after_bad = fills(run(rows, Scripted({20: [bad_then_good]}),
                              latency=Latency(entry_samples_ns=[5, 15]), seed=seed))
        assert after_bad == plain


# ---- money ------------------------------------------------------------------------------

# At 20 the strategy sells 1 into the bid at 100 (taker) and bids 2 at 101; the sell
# added at 30 fills that bid (maker). Tick 0.01 x multiplier 10: a tick is worth 0.1.
FEE_ROWS = BOOK + [(30, "A", "A", 101, 3, 3)]


@pytest.mark.parametrize("fees, maker_fee, taker_fee", [
    (Fees(), 0.0, 0.0),
    (Fees(maker_per_unit=-0.1, taker_per_unit=0.3), -0.2, 0.3),
    (Fees(maker_bps=-1.0, taker_bps=2.0), -20.2e-4, 10 * 2e-4),  # values 20.2 and 10
    (Fees(maker_per_unit=0.05, maker_bps=1.0, taker_per_unit=0.3, taker_bps=2.0), 0.1 + 20.2e-4, 0.3 + 20e-4),
])
def test_fees_per_unit_and_in_basis_points(fees, maker_fee, taker_fee):
    strategy = Scripted({20: [place("A", 100, 1), place("B", 101, 2)]})
    result = run(FEE_ROWS, strategy, fees=fees, multiplier=10)
    assert fills(result) == [(20, "A", 100, 1, False, -1), (30, "B", 101, 2, True, 2)]
    assert result.fills["fee"].tolist() == pytest.approx([taker_fee, maker_fee])
    summary = result.summary
    assert (summary["volume"], summary["fills"], summary["maker_fills"], summary["taker_fills"]) == (3, 2, 1, 1)
    assert summary["maker_share"] == pytest.approx(2 / 3)
    assert summary["gross_pnl"] == pytest.approx(10 - 20.2 + 1 * 100.5 * 0.1)  # marked at (100 + 101) / 2


def test_the_context_reports_position_cash_and_pnl():
    seen = []
    strategy = Scripted({20: [place("A", 100, 1), place("B", 101, 2)],
                         30: [lambda ctx: seen.append((ctx.position, ctx.cash, ctx.pnl, ctx.mid))]})
    run(FEE_ROWS, strategy, fees=Fees(maker_per_unit=-0.1, taker_per_unit=0.3), multiplier=10)
    position, cash, pnl, mid = seen[0]
    assert (position, mid) == (1, 100.5)
    assert cash == pytest.approx(10 - 20.2 - (0.3 - 0.2))
    assert pnl == pytest.approx(cash + 100.5 * 0.1)


# ---- markouts and the equity curve -----------------------------------------------------------

MS = 1_000_000
S = 1_000_000_000
T0 = 10 * S
# Our bid at 101 is filled at T0; the mid then moves: 102 at +50 ms, 103.5 at +500 ms,
# 102 at +5 s, 103 at +30 s, where we sell 1 into the bid at 102; 102.5 at +70 s.
MARK_ROWS = [
    (1 * S, "A", "B", 100, 5, 1), (2 * S, "A", "A", 104, 5, 2),
    (T0, "A", "A", 101, 1, 3), (T0 + 50 * MS, "C", "A", 101, 1, 3),
    (T0 + 500 * MS, "A", "B", 103, 1, 4), (T0 + 5 * S, "C", "B", 103, 1, 4),
    (T0 + 30 * S, "A", "B", 102, 2, 5), (T0 + 70 * S, "A", "A", 103, 1, 6),
]


def test_markouts_follow_the_mid_after_each_fill():
    strategy = Deaf({2 * S + 1: [place("B", 101, 1)], T0 + 30 * S: [lambda ctx: ctx.market("A", 1)]})
    strategy.script[1 * S] = [lambda ctx: ctx.set_timer(2 * S + 1)]
    strategy.script[2 * S + 1].append(lambda ctx: ctx.set_timer(T0 + 30 * S))
    result = run(MARK_ROWS, strategy)
    table = result.fills
    assert fills(result) == [(T0, "B", 101, 1, True, 2), (T0 + 30 * S, "A", 102, 1, False, -1)]
    mark = [f"markout_{h}" for h in ("100ms", "1s", "10s", "60s")]
    assert table.loc[0, mark].tolist() == pytest.approx([0.01, 0.025, 0.01, 0.02])
    assert table.loc[1, mark[:3]].tolist() == pytest.approx([-0.01, -0.01, -0.01])
    assert math.isnan(table.loc[1, "markout_60s"])  # the data ends first
    markouts = result.markouts
    assert markouts["maker"].tolist() == pytest.approx([0.01, 0.025, 0.01, 0.02])
    assert markouts["taker"].tolist()[:3] == pytest.approx([-0.01, -0.01, -0.01])
    assert math.isnan(result.summary["markout_taker_60s"])
    assert markouts["taker_units"].tolist() == [1, 1, 1, 0]


def test_the_equity_curve_is_sampled_on_the_clock_where_something_changed_and_at_the_end():
    strategy = Deaf({2 * S + 1: [place("B", 101, 1)], T0 + 30 * S: [lambda ctx: ctx.market("A", 1)]})
    strategy.script[1 * S] = [lambda ctx: ctx.set_timer(2 * S + 1)]
    strategy.script[2 * S + 1].append(lambda ctx: ctx.set_timer(T0 + 30 * S))
    result = run(MARK_ROWS, strategy, equity_interval_ns=10 * S)
    equity = result.equity
    # The start (after the first row), the ticks of the clock where something had
    # changed (not 30 s, 50 s, 60 s, 70 s), and the end (here on the clock).
    assert equity["ts_ns"].tolist() == [S * s for s in (1, 10, 20, 40, 80)]
    assert str(equity["time"].dtype) == "datetime64[ns, UTC]"
    assert equity["time"].iloc[1] == pd.Timestamp("1970-01-01 00:00:10", tz="UTC")
    assert equity["position"].tolist() == [0, 1, 1, 0, 0]
    # At 10 s the fill has happened (rows at a sample's time count): bid 100, ask 101.
    assert equity["mid"].tolist()[:3] == pytest.approx([math.nan, 1.005, 1.02], nan_ok=True)
    assert equity["own_bid"].isna().all()
    # Bought at 1.01, marked at 1.005, then 1.02; sold at 1.02 at 40 s.
    assert equity["pnl"].tolist() == pytest.approx([0.0, -0.005, 0.01, 0.01, 0.01])
    assert result.summary["max_drawdown"] == pytest.approx(0.005)  # on the samples
    # PnL at the end of minute 0 is 0.01 and stays so through minute 1: changes 0.01 and 0.
    assert result.summary["sharpe_per_minute"] == pytest.approx(0.005 / np.std([0.01, 0.0], ddof=1))


def test_own_quotes_are_sampled():
    strategy = Scripted({20: [place("B", 101, 2), place("A", 104, 3)]})
    equity = run(BOOK + [(3 * S, "A", "B", 100, 1, 3)], strategy).equity
    assert equity["ts_ns"].tolist() == [10, S, 3 * S]  # nothing changed from 1 s to 2 s
    assert equity[["own_bid", "own_ask"]].iloc[-1].tolist() == pytest.approx([1.01, 1.04])


# ---- recorded data as read --------------------------------------------------------------------

def test_fills_without_a_side_are_passed_over_and_rows_keep_their_numbers():
    """A DBN file keeps the opening auction's fills, which have no side; the replay
    drops them, and a fill's row still names the row of the events as read."""
    rows = BOOK + [(30, "T", "N", 102, 5, 0), (30, "F", "N", 102, 5, 1), (30, "F", "N", 102, 5, 2),
                   (40, "A", "B", 100, 4, 3), (45, "F", "B", 100, 3, 3), (45, "C", "B", 100, 3, 3)]
    strategy = Scripted({20: [place("B", 100, 2)]})
    result = run(rows, strategy, flags=[L, L, 0, 0, L, L, 0, L])
    assert fills(result) == [(45, "B", 100, 2, True, 6)]


def test_the_same_seed_gives_the_same_result():
    events = mbosim.read_events("tests/data/lobster_AMZN_2012-06-21_message_1_first2000.csv")
    latency = Latency(entry_samples_ns=[20_000, 150_000, 900_000], feed_ns=50_000)
    first, second = (mbosim.backtest(events, mbosim.MarketMaker(size=50), latency=latency, seed=7, progress=False,
                                     allow_crossed_book=True)
                     for _ in range(2))
    assert first.summary == second.summary or all(
        a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))
        for a, b in zip(first.summary.values(), second.summary.values()))
    assert first.fills.equals(second.fills)
    check_accounts(first, events)


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes came with Python 3.11")
def test_a_strategy_error_says_where_it_happened():
    def fail(ctx):
        ctx.place("B", 101, 0)

    with pytest.raises(ValueError) as raised:
        run(BOOK, Scripted({20: [fail]}))
    assert str(raised.value) == "size must be between 1 and 2147483647, not 0"
    assert raised.value.__notes__ == ["in Scripted.on_book at 1970-01-01T00:00:00.000000020Z"]


# ---- data that cannot carry a result -------------------------------------------------------------

def test_the_share_of_trading_time_with_a_crossed_book_is_measured_from_the_first_execution():
    rows = [(10, "A", "B", 100, 5, 1), (20, "A", "A", 101, 5, 2),
            (30, "F", "B", 100, 1, 1),    # trading starts: the book is 100 / 101
            (40, "A", "B", 102, 1, 3),    # crossed from 40 ...
            (60, "C", "B", 102, 1, 3),    # ... to 60
            (100, "A", "A", 103, 1, 4)]
    result = run(rows, Deaf())
    assert result.summary["book_crossed_share"] == pytest.approx(20 / 70)
    assert math.isnan(run(rows[:2], Deaf()).summary["book_crossed_share"])  # no execution: no trading time


def test_a_lobster_file_whose_book_is_crossed_most_of_the_time_is_refused_unless_allowed():
    events = mbosim.read_events("tests/data/lobster_AMZN_2012-06-21_message_1_first2000.csv")  # level 1
    with pytest.raises(ValueError) as raised:
        mbosim.backtest(events, mbosim.MarketMaker(size=100), progress=False)
    assert str(raised.value) == (
        "AMZN: the replayed book is locked or crossed 98.3% of continuous trading time, so the file cannot carry "
        "a backtest (a level-1 message file without its orderbook file, or a window too shallow); allow it with "
        "allow_crossed_book=True (--allow-crossed-book)")
    allowed = mbosim.backtest(events, mbosim.MarketMaker(size=100), progress=False, allow_crossed_book=True)
    assert allowed.summary["book_crossed_share"] == pytest.approx(0.983, abs=5e-4)


@pytest.mark.parametrize("instrument, multiplier, source", [
    ("ESH4", 50.0, "the ES contract"), ("MNQZ3", 2.0, "the MNQ contract"), ("ESH4-ESM4", 1.0, "default"),
    ("XYZ", 1.0, "default"),
])
def test_the_multiplier_comes_from_a_known_futures_contract(instrument, multiplier, source):
    events = dataclasses.replace(stream(BOOK + [(30, "A", "A", 101, 2, 3)]), instrument=instrument)
    result = mbosim.backtest(events, Scripted({20: [place("B", 101, 1)]}), progress=False)
    assert (result.settings["multiplier"], result.settings["multiplier_from"]) == (multiplier, source)
    check_accounts(result, events, multiplier)
    given = mbosim.backtest(events, Scripted(), multiplier=3, progress=False).settings
    assert (given["multiplier"], given["multiplier_from"]) == (3.0, "given")


def test_an_action_waiting_for_rows_the_venue_processed_first_does_not_stall_a_fine_equity_clock():
    # Received at 10, 20, 30, 60; the venue had row 2 at 14. Sent at 20 without latency,
    # the bid waits for row 2, while the equity clock ticks every nanosecond.
    events = dataclasses.replace(stream([(10, "A", "B", 100, 5, 1), (20, "A", "A", 105, 4, 2),
                                         (30, "A", "B", 100, 3, 3), (60, "A", "B", 99, 1, 4)]),
                                 ts_event=np.array([5, 12, 14, 55], np.int64))
    result = mbosim.backtest(events, Scripted({20: [place("B", 100, 2)]}), equity_interval_ns=1, progress=False)
    assert result.orders["active_ns"].tolist() == [30] and result.orders["ahead_at_activation"].tolist() == [8]
    assert result.equity.set_index("ts_ns")["own_bid"].dropna().index.tolist() == [30, 60]


def test_news_of_a_later_state_that_arrives_first_is_not_undone_by_the_earlier_news():
    # By the receive clock the bid rests at 20, news at 120; the venue timed the sell
    # that fills it at 12, so the fill's news comes at 112, first.
    states = []
    strategy = Scripted({20: [place("B", 101, 2), lambda ctx: ctx.set_timer(130)]})
    strategy.on_fill = lambda ctx, fill: states.append((ctx.now_ns, ctx.order_state(1)))
    strategy.on_timer = lambda ctx: states.append((ctx.now_ns, ctx.order_state(1)))
    events = dataclasses.replace(stream(BOOK + [(50, "A", "A", 101, 2, 3), (150, "A", "B", 99, 1, 4)]),
                                 ts_event=np.array([5, 10, 12, 140], np.int64))
    result = mbosim.backtest(events, strategy, clock="receive", latency=Latency(response_ns=100), progress=False)
    assert fills(result) == [(50, "B", 101, 2, True, 2)]
    assert states == [(112, OrderState.FILLED), (130, OrderState.FILLED)]
