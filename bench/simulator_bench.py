"""Replay cost of the order-overlay simulator against the engine's batch replay.

On the benchmark stream (seeded, cached in bench/.cache/ by replay_bench.py), as
generated and with its trades written as the fills and cancels of the orders they
used up (so that the simulator's touch moves as the generator's does; in the
simulator a trade changes no book), and on recorded files when they are present,
prints ns per row for:

- the engine's apply_events_batch of the same rows (the yardstick);
- the simulator with no orders of ours;
- the simulator with 10 orders of ours resting throughout (5 bids and 5 asks a
  few ticks behind the touch, put back after every fill);
- a stop-and-resume loop that stops at every change of the best bid or ask and
  reads the top there (what a quoting strategy does), with the same 10 orders.

Checks: the books of every run end equal to the engine's, and the position of
every run equals the signed sum of its fills.

    python bench/simulator_bench.py [--events N] [--seed S]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec
import mbosim
from mbosim import Events, Simulator, StopReason

sys.path.insert(0, str(Path(__file__).resolve().parent))
from stream_fills import stream_events, trades_as_fills  # noqa: E402
from replay_bench import check  # noqa: E402

DATA = Path(os.environ.get("MBOSIM_DATA") or Path(__file__).resolve().parents[2] / "shared" / "data")
ALL = 1 << 30
OWN_TICKS_BEHIND = (2, 3, 4, 5, 6)


def engine_batch(events: Events) -> tuple[float, tuple]:
    engine = mec.MatchingEngineCpp()
    cols = events.engine_columns()
    start = time.perf_counter()
    engine.apply_events_batch(*cols)
    return time.perf_counter() - start, engine.book_depth(ALL)


class Ladder:
    """10 resting orders a few ticks behind the touch, put back when filled."""

    def __init__(self, sim: Simulator, step: int):
        self.sim = sim
        self.step = step
        self.placed = 0

    def refill(self) -> None:
        bid, ask = self.sim.book_top()
        if bid < 0 or ask < 0:
            return
        have = {(o.side, o.price_ticks) for o in self.sim.own_orders()}
        if len(have) >= 2 * len(OWN_TICKS_BEHIND):
            return
        for k in OWN_TICKS_BEHIND:
            for side, price in (("B", bid - k * self.step), ("A", ask + k * self.step)):
                if (side, price) not in have and price > 0:
                    self.sim.place(side, price, 1)
                    self.placed += 1


def simulate(events: Events, step: int, mode: str) -> tuple[float, Simulator, int]:
    """mode: "bare" (no orders), "orders" (stops at fills only), "tops" (stops at every top change too)."""
    sim = Simulator(events)
    ladder = Ladder(sim, step)
    stops = 0
    start = time.perf_counter()
    if mode == "bare":
        sim.run(stop_on_fill=False, stop_on_top=False)
    else:
        # Until the book is two-sided there is nothing to quote around.
        while min(sim.book_top()) < 0 and sim.run(stop_on_fill=False) is not StopReason.END:
            pass
        ladder.refill()
        on_top = mode == "tops"
        while True:
            reason = sim.run(stop_on_top=on_top)
            if reason is StopReason.END:
                break
            stops += 1
            if reason is StopReason.TOP:
                sim.book_top()  # what a strategy reads at the stop
            else:
                ladder.refill()
    seconds = time.perf_counter() - start
    fills = sim.fills()
    signed = np.where(fills["side"] == ord("B"), 1, -1) * fills["size"].astype(np.int64)
    check(sim.position == int(signed.sum()), f"{mode}: position differs from the fills")
    return seconds, sim, stops


def report(name: str, events: Events, step: int) -> None:
    n = len(events)
    print(f"\n{name}: {n:,} rows")
    base_s, engine_depth = engine_batch(events)
    print(f"  {'engine apply_events_batch (book columns)':<52}{base_s / n * 1e9:8.1f} ns/row   1.00x")
    for mode, label in (("bare", "simulator, no own orders"),
                        ("orders", "simulator, 10 own orders resting throughout"),
                        ("tops", "same, stopping at every top-of-book change")):
        best = None
        for _ in range(3):
            seconds, sim, stops = simulate(events, step, mode)
            best = seconds if best is None else min(best, seconds)
        depth = sim.book_depth(ALL)
        check(depth == tuple([tuple(level) for level in side] for side in engine_depth)
              or depth == engine_depth, f"{mode}: the simulator's final book differs from the engine's")
        extra = f"   {stops:,} stops, {len(sim.fills()):,} own fills" if mode != "bare" else ""
        print(f"  {label:<52}{best / n * 1e9:8.1f} ns/row {best / base_s:6.2f}x{extra}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=3_000_000, help="benchmark stream length")
    parser.add_argument("--seed", type=int, default=1, help="benchmark stream seed")
    args = parser.parse_args(argv)
    print(f"Python {sys.version.split()[0]}; timings on a shared machine are noisy")
    events, origin, _ = stream_events(args.events, args.seed)
    print(f"benchmark stream {origin}")
    report(f"benchmark stream (seed {args.seed})", events, 1)
    report("the same with trades written as fills", trades_as_fills(events), 1)
    for name, read, step in (
            ("lobster_AAPL_2012-06-21_0930-1030_message_50.csv", mbosim.read_lobster, 2),
            ("glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst", mbosim.read_dbn, 1)):
        path = DATA / name
        if path.is_file():
            report(name, read(path), step)
        else:
            print(f"\n{name}: not in {DATA} (set MBOSIM_DATA), skipped")
    print("\nchecks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
