"""Backtest throughput against the simulator's raw replay, and where the time goes.

For each workload it prints rows per second of

- the raw replay: ``Simulator.run(stop_on_fill=False, stop_on_top=False)`` with no
  orders, the floor of any backtest on the same rows;
- ``mbosim.backtest`` with the market maker (and with a strategy that never asks
  for book changes, for the loop's own cost),

and splits the backtest's time into the C++ replay (the raw replay's time), the
strategy's callbacks, the backtest loop's own Python, and building the result
tables. Every run's accounting is checked (position, cash and final PnL against
the fills and an independent replay of the recorded book), so a fast wrong answer
fails.

Workloads: the seeded benchmark stream of bench/mbo_stream.py (3 million rows,
seed 1, cached in bench/.cache/; its trades fill our orders from the front, and
the overlay book is changed only by adds, cancels and modifies), and the LOBSTER
AAPL 50-level hour from $MBOSIM_DATA (default ../shared/data), skipped when absent.

    python bench/backtest_bench.py [--events N] [--seed S] [--repeat R]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from collections import deque
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec
import mbosim

sys.path.insert(0, str(Path(__file__).resolve().parent))
import replay_bench  # noqa: E402
from replay_bench import check  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
AAPL = "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"
AIM = 0.5  # of the raw replay's rows per second
STREAM_CACHE = Path(__file__).resolve().parent / ".cache"
ADD, CANCEL, MODIFY, TRADE, FILL = (ord(c) for c in "ACMTF")


class Passive(mbosim.Strategy):
    """Sends nothing and hears of nothing: the loop's own stops only."""


def touch_changes(events: mbosim.Events) -> int:
    """How often the simulator's book changes its best bid or ask after the first row."""
    sim = mbosim.Simulator(events)
    sim.run(int(events.ts_ns[0]), stop_on_fill=False, stop_on_top=False)
    count = 0
    while sim.run(stop_on_fill=False) is mbosim.StopReason.TOP:
        count += 1
    return count


def stream_events(n: int, seed: int) -> tuple[mbosim.Events, str, int]:
    """The stream as Events, where it came from, and how often the generator's touch moves."""
    cols, tops, _, origin = replay_bench.load_stream(n, seed)
    moves = int(np.count_nonzero((np.diff(tops.best_bid) != 0) | (np.diff(tops.best_ask) != 0)))
    events = mbosim.Events(
        ts_ns=cols.ts_ns.view(np.int64), action=cols.action, side=cols.side,
        price_ticks=cols.price_ticks.view(np.int64), size=cols.size, order_id=cols.order_id.view(np.int64),
        flags=np.zeros(len(cols.ts_ns), np.uint8), source="synthetic", instrument="BENCH", tick_size=0.01,
        time_zone="UTC")
    return events, origin, moves


def trades_as_fills(events: mbosim.Events) -> mbosim.Events:
    """The stream with each trade written as the venue's fill records: for every
    order the trade used up at the front of its level (the generator's queues), a
    fill naming it and the cancel that takes the filled size off, as one event.
    The overlay book then follows the generator's book, touch moves and all."""
    path = STREAM_CACHE / f"fills_of_{len(events)}_{int(events.ts_ns[-1])}.npz"
    if path.exists():
        with np.load(path) as z:
            return mbosim.Events(**{k: z[k] for k in z.files}, source="synthetic", instrument="BENCH-F",
                                 tick_size=0.01, time_zone="UTC")
    queues: dict[tuple[int, int], deque[list[int]]] = {}
    orders: dict[int, list[int]] = {}  # id -> [side, price, size, id]; size 0: gone
    out: list[tuple[int, int, int, int, int, int, int]] = []
    last = int(mbosim.Flag.LAST)
    for ts, action, side, price, size, oid in zip(*(c.tolist() for c in (
            events.ts_ns, events.action, events.side, events.price_ticks, events.size, events.order_id))):
        if action == ADD or (action == MODIFY and orders[oid][:2] != [side, price]):
            if action == MODIFY:
                orders[oid][2] = 0
            record = orders[oid] = [side, price, size, oid]
            queues.setdefault((side, price), deque()).append(record)
        elif action == MODIFY:
            orders[oid][2] = size
        elif action == CANCEL:
            orders[oid][2] -= size
        if action != TRADE:
            out.append((ts, action, side, price, size, oid, last))
            continue
        queue, left = queues[(side, price)], size
        while left:
            record = queue[0]
            take = min(record[2], left)
            if take:
                out.append((ts, FILL, side, price, take, record[3], 0))
                out.append((ts, CANCEL, side, price, take, record[3], 0))
                record[2] -= take
                left -= take
            if record[2] == 0:
                queue.popleft()
        out[-1] = out[-1][:6] + (last,)
    columns = dict(zip(("ts_ns", "action", "side", "price_ticks", "size", "order_id", "flags"), zip(*out)))
    dtypes = {"ts_ns": np.int64, "action": np.uint8, "side": np.uint8, "price_ticks": np.int64,
              "size": np.int32, "order_id": np.int64, "flags": np.uint8}
    arrays = {k: np.array(v, dtypes[k]) for k, v in columns.items()}
    STREAM_CACHE.mkdir(exist_ok=True)
    np.savez(path, **arrays)
    return mbosim.Events(**arrays, source="synthetic", instrument="BENCH-F", tick_size=0.01, time_zone="UTC")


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
    last = equity.iloc[-1]
    check((round(last["bid"] / events.tick_size), round(last["ask"] / events.tick_size)) == top,
          f"{label}: the recorded book is not the recording")


def best(repeat: int, run):
    """The fastest of `repeat` runs: (seconds, its value)."""
    runs = []
    for _ in range(repeat):
        start = time.perf_counter()
        value = run()
        runs.append((time.perf_counter() - start, value))
    return min(runs, key=lambda r: r[0])


def raw_replay(events: mbosim.Events, repeat: int) -> float:
    def run() -> tuple[int, int]:
        sim = mbosim.Simulator(events)
        start = time.perf_counter()
        sim.run(stop_on_fill=False, stop_on_top=False)
        took = time.perf_counter() - start
        check(sim.done, "raw replay: rows left")
        return took, sim.book_hash()

    runs = [run() for _ in range(repeat)]
    check(len({h for _, h in runs}) == 1, "raw replay: the book differs between runs")
    return min(t for t, _ in runs)


def measure(label: str, events: mbosim.Events, size: int, repeat: int) -> None:
    rows = len(events)
    top = final_top(events)
    raw = raw_replay(events, repeat)
    print(f"\n{label}: {rows:,} rows")
    print(f"  {'run':34s} {'rows/s':>12s} {'of raw':>7s} {'stops':>8s} {'calls':>8s}")
    print(f"  {'raw replay (no orders, no stops)':34s} {rows / raw:12,.0f} {1:7.0%}")
    for name, make in (("backtest, strategy hears nothing", Passive),
                       ("backtest, market maker", lambda: mbosim.MarketMaker(size=size))):
        took, result = best(repeat, lambda: mbosim.backtest(
            events, make(), fees=mbosim.Fees(maker_per_unit=-0.002, taker_per_unit=0.003), progress=False))
        check_accounts(result, events, top, f"{label}, {name}")
        info = result.run_info
        print(f"  {name:34s} {rows / took:12,.0f} {raw / took:7.1%} {info['stops']:8,} "
              f"{result.summary['callbacks']:8,}")
    sim, callbacks, setup, tables = info["sim_s"], info["callback_s"], info["setup_s"], info["tables_s"]
    python = max(0.0, info["loop_s"] - sim - callbacks)
    print(f"  market maker's time: simulator (C++) {sim / took:.0%}, strategy callbacks {callbacks / took:.0%}, "
          f"backtest loop (Python) {python / took:.0%}, setup {setup / took:.0%}, result tables {tables / took:.0%}")
    print(f"  per stop: {python / info['stops'] * 1e6:.1f} us in the loop; per strategy call "
          f"{callbacks / max(1, result.summary['callbacks']) * 1e6:.1f} us; {result.summary['fills']:,} fills, "
          f"{result.summary['orders']:,} orders")
    verdict = "meets" if raw / took >= AIM else "misses"
    print(f"  the market maker runs at {raw / took:.1%} of the raw replay: {verdict} the aim of {AIM:.0%}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--events", type=int, default=3_000_000, help="rows of the generated stream")
    parser.add_argument("--seed", type=int, default=1, help="seed of the generated stream")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each measurement; the fastest counts")
    args = parser.parse_args(argv)

    events, origin, moves = stream_events(args.events, args.seed)
    print(f"benchmark stream: seed {args.seed}, {origin}")
    print(f"  the generator's touch moves {moves:,} times; the overlay's, which trades do not change, "
          f"{touch_changes(events):,} times")
    measure(f"benchmark stream (seed {args.seed}), trades filling from the front", events, 1, args.repeat)
    with_fills = trades_as_fills(events)
    check(touch_changes(with_fills) == moves, "trades as fills: the overlay's touch does not follow the generator's")
    print(f"\nwith each trade written as fills and cancels the overlay's touch moves as the generator's: "
          f"{moves:,} times")
    measure(f"benchmark stream (seed {args.seed}), trades written as fills and cancels", with_fills, 1, args.repeat)

    data = Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data")
    if (data / AAPL).is_file():
        measure("LOBSTER AAPL 2012-06-21 09:30-10:30, 50 levels", mbosim.read_events(data / AAPL), 100, args.repeat)
    else:
        print(f"\n{AAPL} is not in {data}: skipped (set MBOSIM_DATA)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
