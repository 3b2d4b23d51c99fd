"""Writes a recorded file's level-2 view as the L2 (market-by-price) feed of the peer
backtester, hftbacktest, with fixed placements and what our level-2 venue made of
them, for the level-2 peer benchmark and cross-check (bench/l2_peer_hftbacktest.py).

Runs in our environment: reads the MBO file, derives its 10-level view with
``mbosim.to_l2`` and writes an .npz in bench/.cache/ holding

- ``data``: the feed in hftbacktest's event layout: a level update is a depth
  event of its side (quantity 0 deletes the level), a trade print a trade event
  flagged with the aggressor's side (prints without a side are left out: both
  venues ignore them), a clear a depth-clear event; ``exch_ts`` = ``local_ts`` =
  the receive time, so both backtesters run on one clock;
- ``place_ts``, ``cancel_ts``, ``side``, ``price_ticks``: one-lot post-only orders
  of the queue probe (a pair at the touch every 5 s from the first execution, each
  cancelled 4 s later, so that no two of ours share a queue: hftbacktest fills
  each order as if it were alone), sent without reacting;
- per model both backtesters have (``risk_averse``, ``power:2``, ``power2:2``,
  ``power3:3``, ``log``, ``log2``), ``ours_<i>_filled`` and ``ours_<i>_fill_ts``:
  whether our level-2 venue filled each placement and when (receive clock, no
  latency);
- ``tick_size``, ``lot_size``, ``our_backtest_s``: our compiled touch quoter's
  level-2 backtest, median seconds over --runs, per model (the same quoter the
  peer times).

    python bench/l2_peer_export.py FILE [--runs N]   # prints the .npz path
"""

from __future__ import annotations

import argparse
import hashlib
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np

import mbosim
from mbosim.compiled.examples import CompiledMarketMaker
from mbosim.simulation.paired import Placements, replay

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peer_export import (BUY_EVENT, CACHE_DIR, DEPTH_CLEAR_EVENT, EVENT_CODES, EVENT_DTYPE, EXCH_EVENT,  # noqa: E402
                         LOCAL_EVENT, SELL_EVENT, TRADE_EVENT)

DEPTH_EVENT = 1
MODELS = ("risk_averse", "power:2", "power2:2", "power3:3", "log", "log2")
EXPORT_VERSION = 2


def feed(l2: mbosim.L2Events) -> np.ndarray:
    """The level-2 rows as hftbacktest events."""
    action, side = l2.action, l2.side
    update, trade, clear = action == ord("U"), action == ord("T"), action == ord("R")
    sided = (side == ord("B")) | (side == ord("A"))
    keep = (update & sided) | (trade & sided) | clear
    ev = np.zeros(len(l2), np.uint64)
    ev[update] = DEPTH_EVENT
    ev[trade] = TRADE_EVENT
    ev[clear] = DEPTH_CLEAR_EVENT
    # A level's side, and a trade's aggressor side: hftbacktest flags both the same way.
    ev[side == ord("B")] |= np.uint64(BUY_EVENT)
    ev[side == ord("A")] |= np.uint64(SELL_EVENT)
    ev |= np.uint64(EXCH_EVENT | LOCAL_EVENT)
    data = np.zeros(int(keep.sum()), EVENT_DTYPE)
    data["ev"] = ev[keep]
    data["exch_ts"] = l2.ts_ns[keep]
    data["local_ts"] = l2.ts_ns[keep]
    data["px"] = np.where(clear, 0.0, l2.price_ticks * l2.tick_size)[keep]
    data["qty"] = l2.size[keep].astype(np.float64)
    return data


def quoter() -> CompiledMarketMaker:
    return CompiledMarketMaker(max_lots=10**9, skew_steps=0.0)


def main(argv: list[str] | None = None) -> int:
    warnings.simplefilter("ignore", mbosim.PartialBookWarning)  # the AAPL hour comes without its orderbook file
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("file", help="an MBO file")
    parser.add_argument("--runs", type=int, default=9, help="timed runs of our backtest (default 9)")
    parser.add_argument("--hold-s", type=float, default=4.0,
                        help="seconds each placement waits before its cancel (default 4: no two of ours share a "
                             "queue; 60 puts up to twelve in one)")
    args = parser.parse_args(argv)
    path = Path(args.file)
    key = hashlib.sha256(f"{path.resolve()}|{path.stat().st_size}|{path.stat().st_mtime_ns}|{EXPORT_VERSION}|"
                         f"{args.runs}|{args.hold_s}".encode()).hexdigest()[:16]
    CACHE_DIR.mkdir(exist_ok=True)
    out = CACHE_DIR / f"l2peer-{path.name}-{key}.npz"
    if out.exists():
        print(out)
        return 0
    events = mbosim.read_events(path)
    l2 = mbosim.to_l2(events, 10)
    data = feed(l2)
    executions = np.flatnonzero(((events.action == ord("T")) | (events.action == ord("F")))
                                & ((events.side == ord("B")) | (events.side == ord("A"))))
    start = int(events.ts_ns[executions[0]])
    probe = mbosim.QueueProbe(start_ns=start, every_ns=5_000_000_000, hold_ns=int(args.hold_s * 1e9))
    run = mbosim.backtest(l2, probe, queue_model="risk_averse", clock="receive", progress=False)
    placements = Placements.from_orders(run.orders)
    arrays = {"data": data, "event_codes": EVENT_CODES, "tick_size": l2.tick_size, "lot_size": 1.0,
              "rows": len(events), "l2_rows": len(l2), "source": events.source,
              "place_ts": placements.sent_ns, "cancel_ts": placements.cancel_ns,
              "side": placements.side, "price_ticks": placements.price_ticks,
              "models": np.array(MODELS)}
    timings = []
    for i, model in enumerate(MODELS):
        ours = replay(mbosim.L2Simulator(l2, queue_model=model, clock="receive"), placements, 0)
        arrays[f"ours_{i}_filled"] = ours.log["filled"] > 0
        arrays[f"ours_{i}_fill_ts"] = ours.log["first_fill_ns"]
        mbosim.backtest(l2, quoter(), queue_model=model, progress=False)  # compiled and warm
        seconds = []
        for _ in range(args.runs):
            started = time.perf_counter()
            result = mbosim.backtest(l2, quoter(), queue_model=model, progress=False)
            result.fills, result.orders, result.equity  # tables included, as in the backtest benchmark
            seconds.append(time.perf_counter() - started)
        timings.append((statistics.median(seconds), int(result.summary["fills"])))
    arrays["our_backtest_s"] = np.array([t for t, _ in timings])
    arrays["our_backtest_fills"] = np.array([f for _, f in timings])
    np.savez(out, **arrays)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
