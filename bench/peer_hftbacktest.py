"""The peer side of the backtest benchmark: the touch quoter on hftbacktest's L3
(market-by-order) backtester, timed.

Runs in the peer's environment (scripts/bench-peer-env.sh), not ours: it reads an
.npz written by bench/peer_export.py and prints one JSON line with the median, min
and max wall seconds over the timed runs (the first run, which compiles the
strategy and hftbacktest's jit classes with numba, is reported apart), the fills,
the volume, the final position and the strategy loop's wake-ups.

The touch quoter: one post-only (GTX) order of size 1 at each side of the touch, a
buy at the best bid and a sell at the best ask; when the touch moves, the quote
whose price is wrong is cancelled and a new one sent at the right price, and a
filled quote is sent again. No quotes while a side of the book is empty or the
book is crossed or locked, as the peer's book shows it (hftbacktest's depth hides
the levels of a crossed book, so it quotes through a crossed pre-open).

hftbacktest's setup: L3 FIFO queue model with its no-partial-fill exchange (the
only exchange it has for L3 data), hash-map depth, constant order latency of 0 ns
both ways (the smallest it takes), no fees, tick size from the data, lot size 1.

A timed run builds the backtester from the feed in memory, runs the loop to the
end of the data and closes it. Every run is checked: fills and volume agree with
the position, the peer's book is never crossed, and at every wake-up its touch
equals the recorded touch wherever the recording is neither crossed nor locked,
but for a lag right after a crossed stretch (see check_run). A fast wrong answer
fails the run with exit status 1.

    python bench/peer_hftbacktest.py FEED.npz [--runs N]
"""

from __future__ import annotations

import argparse
import json
import statistics
import sys
import time

import numpy as np
from numba import njit

import hftbacktest
from hftbacktest import (ADD_ORDER_EVENT, BUY_EVENT, CANCEL_ORDER_EVENT, DEPTH_CLEAR_EVENT, EXCH_EVENT, EXPIRED,
                         FILL_EVENT, GTX, LIMIT, LOCAL_EVENT, MODIFY_ORDER_EVENT, NEW, SELL_EVENT, TRADE_EVENT,
                         BacktestAsset, HashMapMarketDepthBacktest, event_dtype)
from hftbacktest.data import validate_event_order

NO_BID = np.iinfo(np.int64).min  # hftbacktest's best bid tick on an empty side
NO_ASK = np.iinfo(np.int64).max
TIMEOUT_NS = 1 << 60  # longer than any gap between feed times: wake on feed or order response only
STUCK_WAKES = 1000  # wake-ups at one instant that mean the loop is stuck
# The loop's own error codes (negated), apart from hftbacktest's small ones.
STUCK, CANCEL_FAILED, SUBMIT_FAILED = 1001, 1002, 1003
ERRORS = {STUCK: "the loop woke more than 1000 times at one instant", CANCEL_FAILED: "a cancel was refused",
          SUBMIT_FAILED: "an order was refused"}
# Columns of the per-wake-up record the checks read.
WAKE_TS, WAKE_BID, WAKE_ASK, WAKE_POSITION = range(4)


@njit
def touch_quoter(hbt, wakes):
    """The touch quoter's loop; fills ``wakes`` (one row per wake-up: time, best bid
    and ask tick, position) and returns (wake-ups or a negative error code, orders
    sent, orders rejected).

    Event by event: ``wait_next_feed(include_order_resp=True)`` returns after each
    feed time (all rows with that receive time are applied first; hftbacktest steps
    no finer) and after each order response, which is the way its docs give for
    strategies that act on every feed event rather than on a fixed ``elapse``
    interval, and the only one that neither skips feed events nor wakes when
    nothing happened.
    """
    bid_id = 0  # our live quote's order id at each side, 0 for none
    ask_id = 0
    bid_tick = 0
    ask_tick = 0
    bid_sent_ts = -1
    ask_sent_ts = -1
    bid_blocked_ts = -1  # a rejected quote is sent again only at a later time
    ask_blocked_ts = -1
    next_id = 1
    wakes_seen = rejected = 0
    last_ts = -1
    same_ts = 0
    while True:
        rc = hbt.wait_next_feed(True, TIMEOUT_NS)
        if rc == 1:  # end of the data
            break
        if rc == 0:  # timed out: nothing happened
            continue
        if rc != 2 and rc != 3:
            return -rc, next_id - 1, rejected
        now = hbt.current_timestamp
        same_ts = same_ts + 1 if now == last_ts else 0
        if same_ts > STUCK_WAKES:
            return -STUCK, next_id - 1, rejected
        last_ts = now
        depth = hbt.depth(0)
        best_bid = depth.best_bid_tick
        best_ask = depth.best_ask_tick
        if wakes_seen < wakes.shape[0]:
            wakes[wakes_seen, WAKE_TS] = now
            wakes[wakes_seen, WAKE_BID] = best_bid
            wakes[wakes_seen, WAKE_ASK] = best_ask
            wakes[wakes_seen, WAKE_POSITION] = int(hbt.position(0))
        wakes_seen += 1

        # A quote that was filled, cancelled or rejected is gone. With zero latency
        # the exchange sees the feed before we do (exch_ts <= local_ts), so a
        # post-only quote at our touch can be rejected; sending it again at once
        # would loop at the same instant.
        orders = hbt.orders(0)
        if bid_id != 0:
            order = orders.get(bid_id)
            if order is None or order.status != NEW:
                if order is not None and order.status == EXPIRED:
                    bid_blocked_ts = bid_sent_ts
                    rejected += 1
                bid_id = 0
        if ask_id != 0:
            order = orders.get(ask_id)
            if order is None or order.status != NEW:
                if order is not None and order.status == EXPIRED:
                    ask_blocked_ts = ask_sent_ts
                    rejected += 1
                ask_id = 0

        quoting = best_bid != NO_BID and best_ask != NO_ASK and best_bid < best_ask
        if bid_id != 0 and (not quoting or bid_tick != best_bid):
            if hbt.cancel(0, bid_id, False) != 0:
                return -CANCEL_FAILED, next_id - 1, rejected
            bid_id = 0
        if ask_id != 0 and (not quoting or ask_tick != best_ask):
            if hbt.cancel(0, ask_id, False) != 0:
                return -CANCEL_FAILED, next_id - 1, rejected
            ask_id = 0
        if quoting and bid_id == 0 and now != bid_blocked_ts:
            bid_id, bid_tick, bid_sent_ts = next_id, best_bid, now
            next_id += 1
            if hbt.submit_buy_order(0, bid_id, best_bid * depth.tick_size, 1.0, GTX, LIMIT, False) != 0:
                return -SUBMIT_FAILED, next_id - 1, rejected
        if quoting and ask_id == 0 and now != ask_blocked_ts:
            ask_id, ask_tick, ask_sent_ts = next_id, best_ask, now
            next_id += 1
            if hbt.submit_sell_order(0, ask_id, best_ask * depth.tick_size, 1.0, GTX, LIMIT, False) != 0:
                return -SUBMIT_FAILED, next_id - 1, rejected
        hbt.clear_inactive_orders(0)
    return wakes_seen, next_id - 1, rejected


def run_once(data: np.ndarray, tick_size: float, lot_size: float, wakes: np.ndarray) -> tuple[float, dict]:
    """One backtest from building the backtester to closing it: (seconds, result)."""
    start = time.perf_counter()
    asset = (BacktestAsset()
             .data(data)
             .linear_asset(1.0)
             .constant_order_latency(0, 0)
             .l3_fifo_queue_model()
             .no_partial_fill_exchange()
             .trading_value_fee_model(0.0, 0.0)
             .tick_size(tick_size)
             .lot_size(lot_size))
    hbt = HashMapMarketDepthBacktest([asset])
    count, sent, rejected = touch_quoter(hbt, wakes)
    state = hbt.state_values(0)
    result = {"fills": int(state.num_trades), "volume": float(state.trading_volume),
              "position": float(hbt.position(0)), "iterations": int(count), "orders_sent": int(sent),
              "orders_rejected": int(rejected)}
    hbt.close()
    return time.perf_counter() - start, result


def check_feed(feed: dict[str, np.ndarray]) -> None:
    """The exported layout and event codes are the installed hftbacktest's."""
    data = feed["data"]
    if data.dtype != event_dtype:
        raise SystemExit(f"CHECK FAILED: the feed's dtype {data.dtype} is not hftbacktest's {event_dtype}")
    codes = [EXCH_EVENT, LOCAL_EVENT, BUY_EVENT, SELL_EVENT, TRADE_EVENT, DEPTH_CLEAR_EVENT, ADD_ORDER_EVENT,
             CANCEL_ORDER_EVENT, MODIFY_ORDER_EVENT, FILL_EVENT]
    if feed["event_codes"].tolist() != codes:
        raise SystemExit(f"CHECK FAILED: the feed's event codes {feed['event_codes'].tolist()} are not "
                         f"hftbacktest's {codes}")
    unknown = data["ev"] & ~np.uint64(EXCH_EVENT | LOCAL_EVENT | BUY_EVENT | SELL_EVENT | 0xFF)
    if np.any(unknown):
        raise SystemExit("CHECK FAILED: the feed has event flags hftbacktest does not know")
    validate_event_order(data)


def check_run(result: dict, wakes: np.ndarray, feed: dict[str, np.ndarray]) -> dict:
    """Raises SystemExit on a wrong answer; returns what the checks counted."""
    def fail(what: str) -> None:
        raise SystemExit(f"CHECK FAILED: {what}")

    fills, position, count = result["fills"], result["position"], result["iterations"]
    if count < 0:
        fail(ERRORS.get(-count, f"hftbacktest stopped with error code {-count}"))
    if count > len(wakes):
        fail(f"{count} wake-ups overflowed the record of {len(wakes)}")
    if fills <= 0:
        fail("no fills")
    if result["volume"] != fills:
        fail(f"volume {result['volume']} != {fills} fills of size 1")
    if abs(position) > fills or (fills + int(position)) % 2:
        fail(f"position {position} cannot come from {fills} fills of size 1")
    seen = wakes[:count]
    if np.abs(seen[:, WAKE_POSITION]).max(initial=0) > fills:
        fail("the position went past the number of fills")

    batch_ts, bid, ask = feed["batch_ts"], feed["batch_bid"], feed["batch_ask"]
    # The recorded book at each wake-up: after the last feed time at or before it
    # (a fill's response comes at the exchange's time, between feed times).
    at = np.searchsorted(batch_ts, seen[:, WAKE_TS], side="right") - 1
    if np.any(at < 0):
        fail("the loop woke before the first feed time")
    peer_bid, peer_ask = seen[:, WAKE_BID], seen[:, WAKE_ASK]
    two_sided = (peer_bid != NO_BID) & (peer_ask != NO_ASK)
    if np.any(two_sided & (peer_bid >= peer_ask)):
        fail("the peer's book was crossed or locked")
    recorded_crossed = (bid[at] != NO_BID) & (ask[at] != NO_ASK) & (bid[at] >= ask[at])
    differs = (peer_bid != bid[at]) | (peer_ask != ask[at])
    # hftbacktest's depth un-crosses a crossed book by hiding the levels that cross,
    # and gets them back only when an order at or above them changes: after a
    # crossed stretch (a pre-open) its touch may lag until it matches again once.
    settling, lagging = False, 0
    for k in range(len(seen)):
        if recorded_crossed[k]:
            settling = True
        elif not differs[k]:
            settling = False
        elif settling:
            lagging += 1
        else:
            fail(f"the peer's touch {peer_bid[k]}/{peer_ask[k]} at ts {seen[k, WAKE_TS]} is not the "
                 f"recorded {bid[at[k]]}/{ask[at[k]]}")
    missed = np.setdiff1d(batch_ts[:-1], seen[:, WAKE_TS])  # the last one ends the data instead
    if len(missed):
        fail(f"the loop never woke at {len(missed)} feed times, the first {missed[0]}")
    return {"feed_times": int(len(batch_ts)), "wakeups_recorded_crossed": int(recorded_crossed.sum()),
            "wakeups_lagging_after_crossed": lagging}


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("feed", help=".npz written by bench/peer_export.py")
    parser.add_argument("--runs", type=int, default=9, help="timed runs after the compiling one (default 9)")
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")

    with np.load(args.feed) as npz:
        feed = {name: npz[name] for name in npz.files}
    check_feed(feed)
    data = np.ascontiguousarray(feed["data"])
    tick_size, lot_size = float(feed["tick_size"]), float(feed["lot_size"])
    wakes = np.zeros((2 * len(feed["batch_ts"]) + 16, 4), np.int64)

    compile_seconds, first = run_once(data, tick_size, lot_size, wakes)
    checked = check_run(first, wakes, feed)
    seconds = []
    for _ in range(args.runs):
        elapsed, result = run_once(data, tick_size, lot_size, wakes)
        if result != first:
            raise SystemExit(f"CHECK FAILED: a run gave {result}, the first {first}")
        check_run(result, wakes, feed)
        seconds.append(elapsed)

    print(json.dumps({
        "peer": f"hftbacktest {hftbacktest.__version__}", "source": str(feed["source"]),
        "rows": int(feed["rows"]), "feed_rows": int(len(data)),
        "runs": args.runs, "median_s": statistics.median(seconds), "min_s": min(seconds), "max_s": max(seconds),
        "compile_run_s": compile_seconds, **first, **checked,
        "seeded_orders": int(feed["seeded"]), "dropped_cancels": int(feed["dropped"]),
    }))
    return 0


if __name__ == "__main__":
    sys.exit(main())
