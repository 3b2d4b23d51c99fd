"""Level-2 figures: queue models graded against the exact queues, calibrated in and
out of sample, and level-2 backtests timed.

On each recorded file (the CME ESH4 day and the LOBSTER AAPL hour by default,
from $MBOSIM_DATA or ../shared/data):

- the grading table of every model for the market maker (100 µs entry latency):
  the strategy as it runs (fills, volume, PnL against the exact run) and its
  orders replayed without reacting (the size-ahead error and bias, the orders
  filled); with --picture, the ESH4 day's grading picture is written there;
- the calibration of cancel_curve and power3: fitted on the first half of each
  file's trading time (queue_probe orders), judged on the second half, and on the
  ESH4 day judged on the AAPL hour too;
- the time of the level-2 backtest of the touch quoter (compiled and
  interpreted, the same quoter the peer benchmark runs), the median of --runs.

Every figure is checked: the grading's exact replay fills as the exact run did
(within 2%), every level-2 backtest balances its accounts, and the compiled and
interpreted quoters agree.

    python bench/level2_bench.py [--data DIR] [--runs N] [--picture docs/grade.png]
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

import mbosim
from mbosim.compiled.examples import CompiledMarketMaker

FILES = {"ESH4 day": "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst",
         "AAPL hour": "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"}
LATENCY = mbosim.Latency(entry_ns=100_000)


def markdown(table: pd.DataFrame) -> str:
    """A table as the docs write them."""
    rows = [list(map(str, table.columns))] + [[str(value) for value in row] for row in table.itertuples(index=False)]
    lines = ["| " + " | ".join(row) + " |" for row in rows]
    lines.insert(1, "|" + "---|" * len(table.columns))
    return "\n".join(lines)


def fail(what: str) -> None:
    raise SystemExit(f"CHECK FAILED: {what}")


def quoter(compiled: bool):
    """The touch quoter of the peer benchmark: one lot at each side, no skew, no limit."""
    kind = CompiledMarketMaker if compiled else mbosim.MarketMaker
    return kind(max_lots=10**9, skew_steps=0.0)


def grading(name: str, events: mbosim.Events, picture: Path | None) -> None:
    started = time.perf_counter()
    result = mbosim.grade(events, mbosim.MarketMaker(), latency=LATENCY)
    took = time.perf_counter() - started
    exact = result.runs.iloc[0]
    replayed = int(result.paired["exact_filled_orders"].iloc[0])
    if abs(replayed / max(exact["fills"], 1) - 1) > 0.02:
        fail(f"{name}: the exact run's orders replayed filled {replayed} times, the run {exact['fills']}")
    table = result.table()
    shown = pd.DataFrame({
        "model": table["model"],
        "fills": table["fills"].astype(int),
        "vs exact": table["fills_vs_exact"].map("{:+.1%}".format),
        "volume": table["volume"].astype(int),
        "PnL": table["pnl"].map("{:,.2f}".format),
        "ahead MAE": table["ahead_mae"].map("{:.2f}".format),
        "ahead bias": table["ahead_bias"].map("{:+.2f}".format),
        "replayed fills": table["paired_fills"].astype(int),
    })
    print(f"\n{name}: market maker, 100 µs entry latency; exact run {int(exact['fills'])} fills, volume "
          f"{int(exact['volume'])}, PnL {exact['pnl']:,.2f}; its {result.settings['placements']} orders replayed "
          f"fill {int(table['paired_fills_exact'].iloc[0])} times at the exact venue ({took:.1f} s)")
    print(markdown(shown))
    if picture is not None:
        result.plot(picture)
        print(f"wrote {picture}")


def calibration(name: str, events: mbosim.Events, other: mbosim.Events | None) -> None:
    for family in ("cancel_curve", "power3"):
        started = time.perf_counter()
        fitted = mbosim.calibrate(events, family, split=0.5, test=[other] if other is not None else ())
        took = time.perf_counter() - started
        table = fitted.table
        print(f"\n{name}, {family} fitted on the first half ({took:.1f} s): {fitted.model}")
        shown = table.assign(ahead_mae=table["ahead_mae"].map("{:.3f}".format),
                             fills_vs_exact=table["fills_vs_exact"].map("{:+.1%}".format),
                             volume_vs_exact=table["volume_vs_exact"].map("{:+.1%}".format))
        shown = shown.assign(ahead_bias=table["ahead_bias"].map("{:+.3f}".format))
        print(markdown(shown[["sample", "file", "model", "orders", "ahead_mae", "ahead_bias", "fills", "fills_exact",
                              "fills_vs_exact", "volume", "volume_vs_exact"]]))


def timing(name: str, events: mbosim.Events, runs: int) -> None:
    l2 = mbosim.to_l2(events, 10)
    for model in ("risk_averse", "power3:3"):
        results = {}
        for compiled in (True, False):
            mbosim.backtest(l2, quoter(compiled), queue_model=model, progress=False)  # warm: compile, caches
            seconds = []
            for _ in range(runs):
                started = time.perf_counter()
                result = mbosim.backtest(l2, quoter(compiled), queue_model=model, progress=False)
                result.fills, result.orders, result.equity  # tables included, as in the backtest benchmark
                seconds.append(time.perf_counter() - started)
            check_accounts(result)
            results[compiled] = (statistics.median(seconds), result)
        (fast, ours), (slow, theirs) = results[True], results[False]
        if not ours.fills.drop(columns=["told_ns"]).equals(theirs.fills.drop(columns=["told_ns"])):
            fail(f"{name} {model}: the compiled and the interpreted quoters differ")
        print(f"{name}, {len(l2):,} L2 rows, {model}: compiled {fast * 1e3:.1f} ms, interpreted {slow * 1e3:.1f} ms, "
              f"{int(ours.summary['fills'])} fills")


def check_accounts(result: mbosim.Result) -> None:
    fills = result.fills
    signed = np.where(fills["side"] == "B", fills["size"], -fills["size"])
    if result.summary["final_position"] != signed.sum():
        fail("the position is not the sum of the fills")
    if abs(result.summary["pnl"] - result.equity["pnl"].iloc[-1]) > 1e-6:
        fail("the PnL is not the equity curve's last")


def main(argv: list[str] | None = None) -> int:
    warnings.simplefilter("ignore", mbosim.PartialBookWarning)  # the AAPL hour comes without its orderbook file
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    default = os.environ.get("MBOSIM_DATA") or str(Path(__file__).resolve().parents[2] / "shared" / "data")
    parser.add_argument("--data", default=default, help="folder of the recorded files")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per backtest (default 5)")
    parser.add_argument("--picture", type=Path, help="write the ESH4 day's grading picture here")
    parser.add_argument("--skip", action="append", default=[], choices=("grading", "calibration", "timing"))
    args = parser.parse_args(argv)
    loaded = {}
    for name, file in FILES.items():
        path = Path(args.data) / file
        if not path.is_file():
            raise SystemExit(f"{path} is not there (give --data)")
        loaded[name] = mbosim.read_events(path)
    pd.set_option("display.width", 200)
    if "grading" not in args.skip:
        for name, events in loaded.items():
            grading(name, events, args.picture if name == "ESH4 day" else None)
    if "calibration" not in args.skip:
        calibration("ESH4 day", loaded["ESH4 day"], loaded["AAPL hour"])
        calibration("AAPL hour", loaded["AAPL hour"], None)
    if "timing" not in args.skip:
        print()
        for name, events in loaded.items():
            timing(name, events, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
