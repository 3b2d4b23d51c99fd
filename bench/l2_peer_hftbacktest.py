"""The peer side of the level-2 benchmark and cross-check: hftbacktest's L2
(market-by-price) backtester with its own queue models, on the feed that
bench/l2_peer_export.py wrote from our level-2 view of a recorded file.

Runs in the peer's environment (scripts/bench-peer-env.sh). Two things:

- speed: the touch quoter of the L3 peer benchmark (bench/peer_hftbacktest.py) on
  hftbacktest's partial-fill exchange with its risk-averse and power3 (n = 3)
  queue models, zero latency, timed as there (median of --runs, the compiling run
  apart), beside our compiled quoter's level-2 backtest of the same feed;
- cross-check: the export's fixed placements (one-lot post-only orders sent and
  cancelled at given times, never reacting) replayed at hftbacktest's exchange
  with each queue model both backtesters have, and compared order by order with
  what our level-2 venue made of them: filled or not, and when.

Prints one JSON line. Exits 1 when a run is wrong (no fills, a position the fills
cannot give, a placement refused).

    python bench/l2_peer_hftbacktest.py FEED.npz [--runs N]
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from numba import njit

import hftbacktest
from hftbacktest import (BUY_EVENT, CANCELED, DEPTH_EVENT, EXPIRED, FILLED, GTX, LIMIT, NEW, TRADE_EVENT,
                         BacktestAsset, HashMapMarketDepthBacktest)
from hftbacktest.data import validate_event_order
from hftbacktest.order import PARTIALLY_FILLED

sys.path.insert(0, str(Path(__file__).resolve().parent))
from peer_hftbacktest import touch_quoter  # noqa: E402

END = 1 << 62  # far past the data: elapse to its end
WAKE_COLUMNS = 4


def asset(data: np.ndarray, tick_size: float, model: str) -> BacktestAsset:
    built = (BacktestAsset().data(data).linear_asset(1.0).constant_order_latency(0, 0)
             .trading_value_fee_model(0.0, 0.0).tick_size(tick_size).lot_size(1.0))
    name, _, param = model.partition(":")
    n = float(param) if param else 0.0
    built = {"risk_averse": lambda a: a.risk_adverse_queue_model(),
             "power": lambda a: a.power_prob_queue_model(n), "power2": lambda a: a.power_prob_queue_model2(n),
             "power3": lambda a: a.power_prob_queue_model3(n), "log": lambda a: a.log_prob_queue_model(),
             "log2": lambda a: a.log_prob_queue_model2()}[name](built)
    return built.no_partial_fill_exchange()


@njit
def replay_placements(hbt, step_ts, step_place, step_index, side, price, status, fill_ts):
    """Sends and cancels the placements at their times; returns 0, or the negated
    code of the first call hftbacktest refused."""
    hbt.wait_next_feed(False, END)  # the clock starts at the first feed time
    for k in range(len(step_ts)):
        now = hbt.current_timestamp
        if step_ts[k] > now:
            if hbt.elapse(step_ts[k] - now) == 1:
                break
        i = step_index[k]
        order_id = i + 1
        if step_place[k]:
            if side[i] == 66:
                rc = hbt.submit_buy_order(0, order_id, price[i], 1.0, GTX, LIMIT, False)
            else:
                rc = hbt.submit_sell_order(0, order_id, price[i], 1.0, GTX, LIMIT, False)
            if rc != 0:
                return -rc
        else:
            order = hbt.orders(0).get(order_id)
            if order is not None and (order.status == NEW or order.status == PARTIALLY_FILLED):
                if hbt.cancel(0, order_id, False) != 0:
                    return -1
    hbt.elapse(END - hbt.current_timestamp)
    orders = hbt.orders(0)
    for i in range(len(status)):
        order = orders.get(i + 1)
        if order is not None:
            status[i] = order.status
            fill_ts[i] = order.exch_timestamp if order.status == FILLED else -1
    return 0


def cross_check(feed: dict, data: np.ndarray, tick_size: float) -> list[dict]:
    place_ts, cancel_ts = feed["place_ts"], feed["cancel_ts"]
    n = len(place_ts)
    step_ts = np.concatenate([place_ts, cancel_ts[cancel_ts >= 0]])
    step_place = np.concatenate([np.ones(n, bool), np.zeros(int((cancel_ts >= 0).sum()), bool)])
    step_index = np.concatenate([np.arange(n), np.flatnonzero(cancel_ts >= 0)])
    order = np.lexsort((step_place, step_ts))  # at one time cancels first, as our replay does
    price = feed["price_ticks"] * tick_size
    out = []
    for i, model in enumerate(feed["models"]):
        hbt = HashMapMarketDepthBacktest([asset(data, tick_size, str(model))])
        status = np.zeros(n, np.int64)
        fill_ts = np.full(n, -1, np.int64)
        rc = replay_placements(hbt, step_ts[order], step_place[order], step_index[order], feed["side"], price,
                               status, fill_ts)
        hbt.close()
        if rc != 0:
            raise SystemExit(f"CHECK FAILED: hftbacktest refused a placement ({-rc}) with {model}")
        theirs = status == FILLED
        ours = feed[f"ours_{i}_filled"]
        ours_ts = feed[f"ours_{i}_fill_ts"]
        rejected = status == EXPIRED
        both = ours & theirs
        same_time = both & (ours_ts == fill_ts)
        earlier = np.flatnonzero(both & (fill_ts < ours_ts))
        at_print, at_crossing = _what_filled_them(data, tick_size, feed["side"], feed["price_ticks"], fill_ts, earlier)
        out.append({
            "model": str(model), "placements": n, "rejected_post_only": int(rejected.sum()),
            "ours_filled": int(ours.sum()), "theirs_filled": int(theirs.sum()),
            "agree_filled_or_not": float(np.mean(ours == theirs)), "both_filled": int(both.sum()),
            "both_filled_same_time": int(same_time.sum()),
            "only_ours": int((ours & ~theirs).sum()), "only_theirs": int((theirs & ~ours).sum()),
            "theirs_cancelled": int((status == CANCELED).sum()),
            "theirs_earlier": int(len(earlier)), "theirs_earlier_at_print": at_print,
            "theirs_earlier_at_crossing": at_crossing,
        })
    return out


def _what_filled_them(data: np.ndarray, tick_size: float, side: np.ndarray, price_ticks: np.ndarray,
                      fill_ts: np.ndarray, orders: np.ndarray) -> tuple[int, int]:
    """Of the orders hftbacktest filled before we did: those its fill time has a print
    at or through their price for, and of the rest those with the other side's new
    level at or through it (a crossing book)."""
    kind = (data["ev"] & np.uint64(0xFF)).astype(np.int64)
    buy = (data["ev"] & np.uint64(BUY_EVENT)) != 0
    ticks = np.round(data["px"] / tick_size).astype(np.int64)
    prints = crossings = 0
    for i in orders:
        at = data["local_ts"] == fill_ts[i]
        ours_is_ask = side[i] == ord("A")
        reached = (ticks >= price_ticks[i]) if ours_is_ask else (ticks <= price_ticks[i])
        aggressor = buy if ours_is_ask else ~buy
        if np.any(at & (kind == TRADE_EVENT) & aggressor & reached):
            prints += 1
        elif np.any(at & (kind == DEPTH_EVENT) & aggressor & reached & (data["qty"] > 0)):
            crossings += 1
    return prints, crossings


def timing(data: np.ndarray, tick_size: float, model: str, runs: int, rows: int) -> dict:
    wakes = np.zeros((2 * rows + 16, WAKE_COLUMNS), np.int64)

    def once() -> tuple[float, dict]:
        started = time.perf_counter()
        hbt = HashMapMarketDepthBacktest([asset(data, tick_size, model)])
        count, sent, rejected = touch_quoter(hbt, wakes)
        state = hbt.state_values(0)
        result = {"fills": int(state.num_trades), "volume": float(state.trading_volume),
                  "position": float(hbt.position(0)), "wakeups": int(count), "orders_sent": int(sent)}
        hbt.close()
        return time.perf_counter() - started, result

    compile_s, first = once()
    if first["wakeups"] < 0:
        raise SystemExit(f"CHECK FAILED: the quoter stopped with code {-first['wakeups']}")
    if first["fills"] <= 0 or first["volume"] != first["fills"] or abs(first["position"]) > first["fills"]:
        raise SystemExit(f"CHECK FAILED: {first}")
    seconds = []
    for _ in range(runs):
        elapsed, result = once()
        if result != first:
            raise SystemExit(f"CHECK FAILED: a run gave {result}, the first {first}")
        seconds.append(elapsed)
    return {"model": model, "median_s": statistics.median(seconds), "min_s": min(seconds),
            "compile_run_s": compile_s, **first}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feed", help=".npz written by bench/l2_peer_export.py")
    parser.add_argument("--runs", type=int, default=9)
    args = parser.parse_args(argv)
    with np.load(args.feed) as npz:
        feed = {name: npz[name] for name in npz.files}
    data = np.ascontiguousarray(feed["data"])
    validate_event_order(data)
    tick_size = float(feed["tick_size"])
    rows = int(np.unique(data["local_ts"]).size)
    speed = [timing(data, tick_size, model, args.runs, rows) for model in ("risk_averse", "power3:3")]
    ours = dict(zip(feed["models"].tolist(), feed["our_backtest_s"].tolist()))
    our_fills = dict(zip(feed["models"].tolist(), feed["our_backtest_fills"].tolist()))
    for entry in speed:
        entry["ours_s"] = ours[entry["model"]]
        entry["our_fills"] = our_fills[entry["model"]]
    print(json.dumps({"peer": f"hftbacktest {hftbacktest.__version__}", "source": str(feed["source"]),
                      "rows": int(feed["rows"]), "l2_rows": int(feed["l2_rows"]), "feed_rows": int(len(data)),
                      "speed": speed, "cross_check": cross_check(feed, data, tick_size)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
