"""Backtest the shipped market maker and a strategy written here on 30 minutes of
real CME ES data, and compare them.

    python examples/backtest.py [OUT_DIR]

The data is an excerpt committed with the tests (the ESH4 book snapshot, the
pre-open and the first 30 minutes of trading on 2023-12-25). Each strategy's
files and report.png go to OUT_DIR/<name> (default: build/examples).
"""

import dataclasses
import sys
from pathlib import Path
from typing import ClassVar

import pandas as pd

import mbosim
from mbosim import Context, Fill, OrderState, Strategy

ROOT = Path(__file__).resolve().parents[1]
DATA = ROOT / "tests" / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"


@dataclasses.dataclass
class PatientBuyer(Strategy):
    """Buys `target` contracts passively, 1 at a time, at the best bid, joining it
    only while at most `max_queue` contracts are queued there (a short queue fills
    sooner); an order left below the touch is cancelled. Its fields are its
    parameters: `--strategy examples/backtest.py:PatientBuyer --param target=5`."""

    name: ClassVar[str] = "patient_buyer"

    target: int = dataclasses.field(default=3, metadata={"help": "contracts to buy"})
    max_queue: int = dataclasses.field(default=30, metadata={"help": "largest queue at the bid it joins (contracts)"})

    def __post_init__(self) -> None:
        self.order: tuple[int, int] | None = None  # (id, price)

    def on_book(self, ctx: Context) -> None:
        bid, ask = ctx.book_top()
        if self.order is not None:
            order_id, price = self.order
            if ctx.order_state(order_id) in (OrderState.PENDING, OrderState.RESTING):
                if price == bid:
                    return
                ctx.cancel(order_id)
            self.order = None
        if ctx.position >= self.target or bid < 0 or ask < 0 or bid >= ask:
            return
        bids, _ = ctx.book_depth(1)
        if bids[0][1] <= self.max_queue:
            self.order = (ctx.place("B", bid, 1, "POST_ONLY"), bid)

    def on_fill(self, ctx: Context, fill: Fill) -> None:
        print(f"  bought {fill.size} @ {fill.price_ticks * ctx.tick_size:.2f} "
              f"at {pd.Timestamp(fill.ts_ns, tz='UTC'):%H:%M:%S.%f}, position {ctx.position}")


def main() -> None:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "examples"
    events = mbosim.read_events(DATA)
    settings = dict(multiplier=50, latency=mbosim.Latency(entry_ns=100_000),
                    fees=mbosim.Fees(maker_per_unit=0.20, taker_per_unit=0.50))
    summaries = {}
    for strategy in (mbosim.MarketMaker(size=1), PatientBuyer(target=3)):
        print(f"{strategy.strategy_name()}:")
        result = mbosim.backtest(events, strategy, progress=False, **settings)
        result.save(out / result.strategy)
        result.plot(out / result.strategy / "report.png")
        summaries[result.strategy] = result.summary
    table = pd.DataFrame(summaries).loc[["pnl", "fees", "fills", "maker_share", "max_drawdown",
                                         "markout_maker_1s", "markout_maker_60s", "final_position"]]
    print(table.to_string(float_format=lambda v: f"{v:,.3f}"))
    print(f"reports in {out}")


if __name__ == "__main__":
    main()
