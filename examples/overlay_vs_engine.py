"""A one-lot market maker on a LOBSTER file, run twice: through MatchingEngineCpp
(recorded executions turned into trades that take from the front of the queue)
and through mbosim.Simulator (our orders as an overlay on the recorded queues).

The quoter keeps one bid at the best bid and one ask at the best ask of the book
it runs on, and requotes whenever they move. The script prints, for each run, how
often that book was crossed or locked after the first minute, and the quoter's
fills. In the engine, a recorded execution that fills our order spends its volume
on us and the order the exchange actually filled stays in the book for ever (the
stream has already sent its removal), so the book drifts from the recording; in
the simulator the market book is the recording, always.

    python examples/overlay_vs_engine.py [MESSAGE_CSV]

Without an argument it uses the AAPL 50-level hour from the data folder
(MBOSIM_DATA, or ../shared/data beside the repository).
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec
import mbosim
from mbosim import StopReason

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data")
AAPL = DATA / "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"
MINUTE_NS = 60 * 10**9


def engine_run(events: mbosim.Events) -> tuple[int, int, int]:
    """(rows checked, rows crossed or locked, own fills) for the engine run."""
    cols = events.engine_columns(fills="trade")
    times = cols.ts_ns
    after_minute = times[0] + MINUTE_NS
    engine = mec.MatchingEngineCpp()
    quotes = {"B": (-1, -1), "A": (-1, -1)}  # side -> (order id, price)
    checked = crossed = fills = 0
    for i in range(len(times)):
        fills += len(engine.apply_events_batch(*(c[i:i + 1] for c in cols)))
        bid, ask = engine.book_top()
        if times[i] >= after_minute and bid >= 0 and ask >= 0:
            checked += 1
            crossed += bid >= ask
        for side, touch in (("B", bid), ("A", ask)):
            order_id, price = quotes[side]
            if touch < 0 or price == touch:
                continue
            engine.cancel(order_id)
            if bid >= 0 and ask >= 0 and bid >= ask:
                quotes[side] = (-1, -1)  # nothing sensible to quote in a crossed book
                continue
            new_id, taken = engine.place_limit(side, touch, 1, "GTC")
            fills += len(taken)
            quotes[side] = (new_id, touch)
    return checked, crossed, fills


def simulator_run(events: mbosim.Events) -> tuple[int, int, int, int]:
    """(rows checked, rows crossed or locked, own fills, position) for the simulator run."""
    sim = mbosim.Simulator(events)
    after_minute = int(events.ts_ns[0]) + MINUTE_NS
    quotes = {"B": (-1, -1), "A": (-1, -1)}
    checked = crossed = 0
    while True:
        last = sim.row
        reason = sim.run()
        bid, ask = sim.book_top()
        if sim.now_ns >= after_minute and bid >= 0 and ask >= 0:
            checked += sim.row - last  # the top held since the previous stop
            crossed += (sim.row - last) if bid >= ask else 0
        if reason is StopReason.END:
            break
        for side, touch in (("B", bid), ("A", ask)):
            order_id, price = quotes[side]
            resting = order_id > 0 and sim.order_state(order_id) is mbosim.OrderState.RESTING
            if touch < 0 or (resting and price == touch):
                continue
            if resting:
                sim.cancel(order_id)
            quotes[side] = (sim.place(side, touch, 1), touch)
    return checked, crossed, len(sim.fills()), sim.position


def main(argv: list[str]) -> int:
    path = Path(argv[1]) if len(argv) > 1 else AAPL
    if not path.is_file():
        print(f"{path} not found: give a LOBSTER message file, or set MBOSIM_DATA to the data folder")
        return 0
    events = mbosim.read_lobster(path)
    print(f"{path.name}: {len(events):,} rows; a one-lot quoter at the touch")
    checked, crossed, fills = engine_run(events)
    print(f"engine:    book crossed or locked on {crossed / max(checked, 1):6.1%} of rows after the "
          f"first minute; {fills} own fills")
    checked, crossed, fills, position = simulator_run(events)
    print(f"simulator: book crossed or locked on {crossed / max(checked, 1):6.1%} of rows after the "
          f"first minute; {fills} own fills, position {position}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
