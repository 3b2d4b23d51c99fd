"""The backtest's speed against the simulator's raw replay and against the peer,
and what an idle framework costs.

For each workload (the CME ESH4 day, the LOBSTER AAPL 50-level hour, and the
seeded benchmark stream with its trades written as fills) it prints the median
of ``--runs`` runs of

- the raw replay: ``Simulator.run`` with no orders and no stops, the floor;
- the touch quoter (the market maker with ``max_lots=10**9, skew_steps=0``: one
  post-only quote at each side of the touch, requoted when the touch moves or a
  quote fills; no latency, no fees) compiled, then interpreted: the whole
  ``mbosim.backtest`` (summary included, tables built on first use), and the
  same with the fills, orders and equity tables built;
- the peer, hftbacktest's L3 FIFO backtester running the same quoter as a
  numba-compiled loop (bench/peer.py; compile time excluded), on the two files,
  with its fills beside ours (they differ by rule: that is expected).

Then: a compiled strategy's first backtest in a fresh process, its code taken
from numba's cache, against a warm one; 100,000 one-lot bids resting far from the
touch; the equity curve's peak memory on the 24-hour ESH4 day at clocks of 1 s,
10 ms and 1 ms; and where the compiled quoter's time goes.

Every run is checked: the compiled and the interpreted quoter give the same
summary, every backtest's accounts balance (position, cash and final PnL against
the fills and an independent replay of the recorded book), and the peer checks
its own book and fills.

    python bench/backtest_bench.py [--runs N] [--events N] [--seed S] [--no-peer]
"""

from __future__ import annotations

import argparse
import math
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec
import mbosim

sys.path.insert(0, str(Path(__file__).resolve().parent))
from replay_bench import check  # noqa: E402
from stream_fills import stream_with_fills  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data")
ESH4 = "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"
AAPL = "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"
EXCERPT = ROOT / "tests" / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
QUOTER = {"max_lots": 10**9, "skew_steps": 0}
AIM_OF_RAW = 1 / 1.5  # the compiled quoter's speed against the raw replay's
AIM_OF_PEER = 1.5  # ... and against the peer's


def final_top(events: mbosim.Events) -> tuple[int, int]:
    """The recorded book's best bid and ask at the end, replayed by the plain engine."""
    engine = mec.MatchingEngineCpp()
    engine.apply_events_batch(*events.engine_columns())
    return engine.book_top()


def check_accounts(result: mbosim.Result, events: mbosim.Events, top: tuple[int, int], label: str) -> None:
    fills, equity, summary = result.fills, result.equity, result.summary
    signed = np.where(fills["side"] == "B", fills["size"], -fills["size"]).astype(np.int64)
    position = int(signed.sum())
    tick_value = events.tick_size * result.settings["multiplier"]
    cash = -float(np.dot(signed, fills["price_ticks"])) * tick_value - float(fills["fee"].sum())
    mid = (top[0] + top[1]) / 2 * tick_value
    check(summary["final_position"] == int(equity["position"].iloc[-1]) == position, f"{label}: position")
    check(abs(float(equity["cash"].iloc[-1]) - cash) <= 1e-6 * max(1.0, abs(cash)), f"{label}: cash")
    check(abs(summary["pnl"] - (cash + position * mid)) <= 1e-6 * max(1.0, abs(cash)), f"{label}: final PnL")


def same_summary(a: dict, b: dict) -> bool:
    return list(a) == list(b) and all(x == y or (isinstance(x, float) and math.isnan(x) and math.isnan(y))
                                      for x, y in zip(a.values(), b.values()))


def median_time(runs: int, work) -> tuple[float, object]:
    """The median seconds of `runs` calls of `work` (after one untimed call), and its last value."""
    value = work()
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        value = work()
        times.append(time.perf_counter() - started)
    return float(np.median(times)), value


def raw_replay(events: mbosim.Events, runs: int) -> float:
    def once() -> float:
        sim = mbosim.Simulator(events)
        started = time.perf_counter()
        sim.run(stop_on_fill=False, stop_on_top=False)
        took = time.perf_counter() - started
        check(sim.done, "raw replay: rows left")
        return took

    once()
    return float(np.median([once() for _ in range(runs)]))


def quoter(kind: str) -> mbosim.Strategy:
    return mbosim.make_strategy("market_maker" if kind == "interpreted" else "market_maker_compiled", QUOTER)


def with_tables(result: mbosim.Result) -> mbosim.Result:
    for table in (result.fills, result.orders, result.equity):
        check(len(table.columns) > 0, "a table without columns")
    return result


def measure(label: str, events: mbosim.Events, runs: int, peer: dict | None) -> dict[str, float]:
    rows = len(events)
    top = final_top(events)
    raw = raw_replay(events, runs)
    print(f"\n{label}: {rows:,} rows")
    print(f"  {'run':44s} {'ms':>8s} {'rows/s':>12s} {'of raw':>7s} {'fills':>7s}")
    print(f"  {'raw replay (no orders, no stops)':44s} {raw * 1e3:8.1f} {rows / raw:12,.0f} {1:7.0%}")
    figures = {"raw": raw}
    summaries = {}
    for kind in ("compiled", "interpreted"):
        for tables in (False, True):
            name = f"touch quoter, {kind}" + (", with the tables" if tables else "")
            took, result = median_time(runs, lambda: (with_tables if tables else (lambda r: r))(
                mbosim.backtest(events, quoter(kind), progress=False)))
            check_accounts(result, events, top, f"{label}, {name}")
            summaries[kind] = result.summary
            figures[name] = took
            print(f"  {name:44s} {took * 1e3:8.1f} {rows / took:12,.0f} {raw / took:7.1%} "
                  f"{result.summary['fills']:7,}")
    check(same_summary(summaries["compiled"], summaries["interpreted"]),
          f"{label}: the compiled and the interpreted quoter differ")
    if peer is not None:
        name = "peer: hftbacktest L3 FIFO, numba loop"
        figures["peer"] = peer["median_s"]
        print(f"  {name:44s} {peer['median_s'] * 1e3:8.1f} {rows / peer['median_s']:12,.0f} "
              f"{raw / peer['median_s']:7.1%} {peer['fills']:7,}  (compile {peer['compile_run_s']:.1f} s)")
    compiled = figures["touch quoter, compiled"]
    verdict = "meets" if raw / compiled >= AIM_OF_RAW else "misses"
    print(f"  compiled quoter, summary included, {compiled / raw:.2f}x the raw replay's time: {verdict} the aim "
          f"of {1 / AIM_OF_RAW:.1f}x")
    if peer is not None:
        ratio = peer["median_s"] / compiled
        verdict = "meets" if ratio >= AIM_OF_PEER else "misses"
        print(f"  compiled quoter with its tables {ratio:.2f}x as fast as the peer: {verdict} the aim of "
              f"{AIM_OF_PEER}x")
    return figures


# ---- listening ---------------------------------------------------------------------------------

_CLASSES: dict = {}  # made once: a new class would be compiled (or loaded) again


def _listening_quoter():
    """The touch quoter compiled, hearing every event end and its own queues (it
    decides as at a book change: the same decisions, made at every event)."""
    if "quoter" in _CLASSES:
        return _CLASSES["quoter"](**QUOTER)
    import dataclasses

    from mbosim import Listen
    from mbosim.compiled.examples import CompiledMarketMaker

    @dataclasses.dataclass
    class EveryEventQuoter(CompiledMarketMaker):
        name = "every_event_quoter"
        listen = Listen.EVERY_EVENT | Listen.QUEUE
        on_queue = CompiledMarketMaker.on_book

    _CLASSES["quoter"] = EveryEventQuoter
    return EveryEventQuoter(**QUOTER)


def _silent(listen):
    """Compiled strategies that do nothing but hear: per-call cost."""
    if "silent" in _CLASSES:
        strategy = _CLASSES["silent"]()
        strategy.listen = listen
        return strategy
    import dataclasses

    from mbosim import Listen, compiled as cs

    @cs.callback
    def nothing(ctx, state):
        return 0

    @dataclasses.dataclass
    class Silent(cs.CompiledStrategy):
        name = "silent"
        on_book = nothing

    _CLASSES["silent"] = Silent
    strategy = Silent()
    strategy.listen = Listen(listen)
    return strategy


class _InterpretedSilent(mbosim.Strategy):
    def __init__(self, listen):
        self.listen = listen

    def on_book(self, ctx):
        pass


def listening(label: str, events: mbosim.Events, runs: int, peer: dict | None) -> None:
    """A strategy that hears every event end and its queues against the peer's
    loop that wakes at every feed event; what one call costs, both routes."""
    from mbosim import Listen

    rows = len(events)
    print(f"\n{label}: listening")
    took, result = median_time(runs, lambda: mbosim.backtest(events, _listening_quoter(), progress=False))
    calls = result.summary["callbacks"]
    line = f"  touch quoter hearing every event end and its queues: {took * 1e3:.1f} ms, {calls:,} calls, " \
           f"{result.summary['fills']:,} fills"
    if peer is not None:
        ratio = peer["median_s"] / took
        line += f"; the peer's wait_next_feed loop {peer['median_s'] * 1e3:.1f} ms ({ratio:.2f}x ours: " \
                f"{'meets' if ratio >= AIM_OF_PEER else 'misses'} the aim of {AIM_OF_PEER}x; its compile " \
                f"{peer['compile_run_s']:.1f} s)"
    print(line)
    for kind, make in (("compiled", _silent), ("interpreted", _InterpretedSilent)):
        base, _ = median_time(runs, lambda: mbosim.backtest(events, make(Listen.NONE), progress=False))
        every, heard = median_time(runs, lambda: mbosim.backtest(events, make(Listen.EVERY_EVENT), progress=False))
        count = heard.summary["callbacks"]
        print(f"  {kind} strategy that only hears every event end: {every * 1e3:.1f} ms against {base * 1e3:.1f} ms "
              f"hearing nothing, {count:,} calls: {(every - base) / max(count, 1) * 1e9:.0f} ns a call "
              f"({rows:,} rows)")


# ---- beyond speed ------------------------------------------------------------------------------

FRESH = """
import sys, time
started = time.perf_counter()
import mbosim
imported = time.perf_counter()
events = mbosim.read_events(sys.argv[1])
read = time.perf_counter()
result = mbosim.backtest(events, mbosim.make_strategy("market_maker_compiled", {}), progress=False)
first = time.perf_counter()
mbosim.backtest(events, mbosim.make_strategy("market_maker_compiled", {}), progress=False)
warm = time.perf_counter()
print(imported - started, read - imported, first - read, warm - first, result.summary["fills"])
"""


def fresh_process(path: Path, runs: int) -> None:
    """The first backtest in a new process with the compiled code in numba's cache."""
    subprocess.run([sys.executable, "-c", FRESH, str(path)], check=True, capture_output=True)  # fills the cache
    figures = []
    for _ in range(max(3, runs // 3)):
        done = subprocess.run([sys.executable, "-c", FRESH, str(path)], check=True, capture_output=True,
                              text=True)
        check("compiling" not in done.stderr, "a fresh process compiled the strategy again")
        figures.append([float(v) for v in done.stdout.split()])
    imported, read, first, warm, _ = np.median(np.array(figures), axis=0)
    print(f"\na fresh process, compiled market maker from numba's cache, on {path.name} (medians):")
    print(f"  import mbosim {imported:.2f} s, read {read:.2f} s, first backtest {first:.3f} s "
          f"(numba loaded and the code from the cache), warm backtest {warm:.3f} s: the first is "
          f"{first - warm:.2f} s slower")


class Wall(mbosim.Strategy):
    """Rests 100,000 one-lot bids far below the touch, 5,000 a call, then waits."""

    def on_start(self, ctx):
        self.start = ctx.now_ns
        self.sent = 0
        ctx.set_timer(ctx.now_ns + 1)

    def on_timer(self, ctx):
        bid = ctx.book_top()[0]
        base = (bid if bid > 0 else 20_000) - 2_000
        for k in range(5_000):
            ctx.place("B", base - (self.sent + k) % 1_000, 1)
        self.sent += 5_000
        if self.sent < 100_000:
            ctx.set_timer(ctx.now_ns + 1)


def resting_wall(runs: int) -> None:
    events = mbosim.read_events(EXCERPT)
    plain, _ = median_time(max(1, runs // 3), lambda: mbosim.backtest(events, mbosim.Strategy(), progress=False))
    took, result = median_time(max(1, runs // 3), lambda: mbosim.backtest(events, Wall(), progress=False))
    resting = int((result.orders["state"] == "RESTING").sum())
    check(resting == 100_000, f"the wall: {resting} bids rest")
    print(f"\n100,000 one-lot bids resting far from the touch, on {EXCERPT.name} ({len(events):,} rows, "
          f"1 s equity clock):")
    print(f"  without them {plain:.2f} s, with them {took:.2f} s ({result.summary['callbacks']} calls, "
          f"{len(result.equity):,} equity samples)")


MEMORY = """
import sys
import mbosim
from replay_bench import proc_status_kb
events = mbosim.read_events(sys.argv[1])
before = proc_status_kb("VmHWM")  # this process's own peak (ru_maxrss would count the parent's)
result = mbosim.backtest(events, mbosim.make_strategy("market_maker_compiled", {}), progress=False,
                         equity_interval_ns=int(sys.argv[2]))
rows = len(result.equity)
after = proc_status_kb("VmHWM")
print(before, after, rows, result.summary["pnl"])
"""


def equity_memory(path: Path) -> None:
    print(f"\nthe equity clock on {path.name} (its records span 24 hours), compiled market maker:")
    print(f"  {'clock':>8s} {'samples':>9s} {'peak RSS':>10s} {'of which the backtest':>22s}")
    pnls = set()
    for label, interval in (("1 s", 10**9), ("10 ms", 10**7), ("1 ms", 10**6), ("1 us", 10**3)):
        done = subprocess.run([sys.executable, "-c", MEMORY, str(path), str(interval)], check=True,
                              capture_output=True, text=True, cwd=Path(__file__).resolve().parent)
        before, after, samples, pnl = done.stdout.split()
        pnls.add(pnl)
        print(f"  {label:>8s} {int(samples):9,} {int(after) / 1024:8.0f} MiB "
              f"{(int(after) - int(before)) / 1024:20.0f} MiB")
    check(len(pnls) == 1, "the equity clock changed the PnL")


def profile(events: mbosim.Events, runs: int) -> None:
    """Where the compiled quoter's time goes."""
    infos = []
    for _ in range(runs):
        started = time.perf_counter()
        result = with_tables(mbosim.backtest(events, quoter("compiled"), progress=False))
        infos.append({**result.run_info, "total_s": time.perf_counter() - started})
    info = {key: float(np.median([i[key] for i in infos])) for key in ("setup_s", "loop_s", "tables_s", "total_s")}
    tables = info["total_s"] - info["setup_s"] - info["loop_s"]
    print(f"\nwhere the compiled quoter's time goes on {events.instrument} (medians, ms): setup (checks, "
          f"simulator) {info['setup_s'] * 1e3:.1f}, the loop in C++ with the callbacks {info['loop_s'] * 1e3:.1f} "
          f"({int(infos[-1]['stops']):,} stops, {result.summary['callbacks']:,} calls), summary "
          f"{info['tables_s'] * 1e3:.1f}, tables built {max(0.0, tables - info['tables_s']) * 1e3:.1f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=9, help="timed runs of each measurement; the median counts")
    parser.add_argument("--events", type=int, default=3_000_000, help="rows of the generated stream")
    parser.add_argument("--seed", type=int, default=1, help="seed of the generated stream")
    parser.add_argument("--no-peer", action="store_true", help="leave out the peer (hftbacktest)")
    args = parser.parse_args(argv)

    files = [(name, DATA / name) for name in (ESH4, AAPL) if (DATA / name).is_file()]
    for name in (ESH4, AAPL):
        if not (DATA / name).is_file():
            print(f"{name} is not in {DATA}: skipped (set MBOSIM_DATA)")
    peers = {}
    if not args.no_peer and files:
        import peer

        peers = {name: peer.run_peer(path, runs=args.runs) for name, path in files}
    for name, path in files:
        events = mbosim.read_events(path)
        label = f"{events.instrument} {events.date} ({name})"
        measure(label, events, args.runs, peers.get(name))
        listening(label, events, args.runs, peers.get(name))
    events = stream_with_fills(args.events, args.seed)
    measure(f"benchmark stream (seed {args.seed}), trades written as fills", events, max(3, args.runs // 3), None)

    fresh_process(DATA / ESH4 if (DATA / ESH4).is_file() else EXCERPT, args.runs)
    resting_wall(args.runs)
    if (DATA / ESH4).is_file():
        equity_memory(DATA / ESH4)
    if (DATA / AAPL).is_file():
        profile(mbosim.read_events(DATA / AAPL), args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
