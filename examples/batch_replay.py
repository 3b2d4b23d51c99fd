"""Replay a generated stream in batches, quote own orders at the touch, react to their fills.

The six event columns must have these exact dtypes (the batch methods read the
memory in place and refuse anything else):

    ts_ns, price_ticks, order_id   np.longlong  (buffer format "q"; NumPy's int64
                                                reports "l" on Linux and is refused,
                                                so use arr.view(np.longlong))
    action, side                   np.uint8     (b"A", b"C", b"M", b"T" / b"B", b"A")
    size                           np.int32
"""

import numpy as np

import _matching_engine_cpp as mec


def generate_stream(n_events, seed=7):
    """A small consistent stream: adds and cancels around a fixed mid, trades at the touch."""
    rng = np.random.default_rng(seed)
    ts, action, side, price, size, oid = [], [], [], [], [], []
    live = {}  # order id -> [side, price, size], in arrival order
    next_id = 1
    for i in range(n_events):
        r = rng.random()
        if r < 0.5 or len(live) < 50:
            s = b"B" if rng.random() < 0.5 else b"A"
            p = 10_000 - int(rng.integers(0, 5)) if s == b"B" else 10_001 + int(rng.integers(0, 5))
            q = int(rng.integers(1, 10))
            live[next_id] = [s, p, q]
            row = (b"A", s, p, q, next_id)
            next_id += 1
        elif r < 0.85:
            victim = list(live)[int(rng.integers(0, len(live)))]
            s, p, q = live.pop(victim)
            row = (b"C", s, p, q, victim)
        else:  # a trade against the best level of one side, front of its queue first
            s = b"B" if rng.random() < 0.5 else b"A"
            prices = [o[1] for o in live.values() if o[0] == s]
            if not prices:
                continue
            best = max(prices) if s == b"B" else min(prices)
            q = int(rng.integers(1, 6))
            row = (b"T", s, best, q, 0)
            left = q
            for key in [k for k, o in live.items() if o[0] == s and o[1] == best]:
                take = min(left, live[key][2])
                live[key][2] -= take
                left -= take
                if live[key][2] == 0:
                    del live[key]
                if left == 0:
                    break
        ts.append(1_000 * (i + 1))
        for column, value in zip((action, side, price, size, oid), row):
            column.append(value)
    return (
        np.array(ts, dtype=np.longlong),
        np.frombuffer(b"".join(action), dtype=np.uint8),
        np.frombuffer(b"".join(side), dtype=np.uint8),
        np.array(price, dtype=np.longlong),
        np.array(size, dtype=np.int32),
        np.array(oid, dtype=np.longlong),
    )


columns = generate_stream(20_000)
n = len(columns[0])
warmup = n // 4
engine = mec.MatchingEngineCpp()

# 1. Warm up the book in one call, collecting (time, best bid + best ask) marks.
fills, mark_ts, mark_sum = engine.apply_events_batch_with_marks(*(c[:warmup] for c in columns))
mid = np.frombuffer(mark_sum, dtype="<i8") / 2
times = np.frombuffer(mark_ts, dtype="<i8")
print(f"warm-up: {warmup} events, {len(times)} two-sided marks, mid {mid.min():.1f}..{mid.max():.1f}")

# 2. Quote one own bid and one own ask at the touch; stop at each fill, re-quote
#    the side that filled, and resume from the first row not yet applied.
def requote():
    resting = {side for _, side, *_ in engine.own_orders()}
    best_bid, best_ask = engine.book_top()
    if "B" not in resting and best_bid > 0:
        engine.place_limit("B", best_bid, 3, "GTC")
    if "A" not in resting and best_ask > 0:
        engine.place_limit("A", best_ask, 3, "GTC")


requote()
start = warmup
while start < n:
    rows, fills = engine.apply_events_until_fill(*(c[start:] for c in columns))
    start += rows
    for f in fills:
        print(f"t={f.ts_ns:>9} #{f.order_id} {f.side} filled {f.size} @ {f.price_ticks}"
              f"  position {engine.position():+d}")
    requote()

for order_id, side, price, size, ahead in engine.own_orders():
    print(f"resting own {side} #{order_id}: {size} @ {price}, {ahead} queued ahead")
print(f"replayed {n} events; final position {engine.position()}")
