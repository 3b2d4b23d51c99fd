"""A few recorded events, one own bid waiting its turn, and the trades that fill it."""

import _matching_engine_cpp as mec

engine = mec.MatchingEngineCpp()


def show(title):
    bids, asks = engine.book_depth(3)
    print(f"\n{title}")
    print(f"  bids {bids}  asks {asks}")
    for order_id, side, price, size, size_ahead in engine.own_orders():
        print(f"  own {side} #{order_id}: {size} @ {price}, {size_ahead} queued ahead")
    print(f"  position {engine.position()}")


def print_fills(fills):
    for f in fills:
        print(f"  FILL #{f.order_id} {f.side} {f.size} @ {f.price_ticks}  (t={f.ts_ns})")


# The recorded stream: (ts_ns, action, side, price_ticks, size, order_id).
stream = [
    (1_000, "add", "B", 9_999, 5, 11),
    (1_100, "add", "B", 10_000, 3, 12),
    (1_200, "add", "B", 10_000, 4, 13),
    (1_300, "add", "A", 10_001, 6, 21),
    (1_400, "add", "A", 10_002, 8, 22),
]
for event in stream:
    engine.apply_event(*event)
show("Book after the recorded adds")

# Our bid joins the back of the queue at 10000, behind 3 + 4 from the market.
own_id, fills = engine.place_limit("B", 10_000, 2, "GTC")
show(f"Placed own bid #{own_id} for 2 @ 10000 (GTC)")

# A sell of 5 trades at the bid: it uses up order 12 and takes 2 from order 13.
print("\nTrade of 5 @ 10000: fills", engine.apply_event(2_000, "trade", "B", 10_000, 5, 0))
show("After the first trade")

# Order 13 shrinks by a cancel; then a trade of 3 reaches our bid.
engine.apply_event(2_500, "cancel", "B", 10_000, 1, 13)
fills = engine.apply_event(3_000, "trade", "B", 10_000, 3, 0)
print("\nCancel of 1 from order 13, then a trade of 3 @ 10000:")
print_fills(fills)
show("After our bid filled")

# Our own marketable order takes liquidity from the simulated book.
print("\nOwn market buy of 7:")
print_fills(engine.place_market("B", 7))
show("After the market buy")
