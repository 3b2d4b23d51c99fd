"""Long replay to show that the engine's memory stays flat.

Feeds a generated MBO stream (default 50 million events) into one engine in
chunks, with own orders placed and cancelled all along: a quote at each touch
kept there through apply_events_until_fill (put back after every own fill), and
between chunks a ladder of resting orders behind the touch that is cancelled one
chunk later. Prints current and peak RSS at every tenth of the run (10%, 50% and
100% are the ones to compare) with the number of own fills so far.

The engine's log of own fills grows by one small record (about 40 bytes) per fill;
that growth is expected. Own fills also leave a few lots in the engine's book that
the stream never takes back: a trade that reaches an own order uses up less of the
market orders behind it than the stream assumed, so those keep a remainder the
stream never cancels. The "extra lots" column counts them.

    python bench/soak.py [--events N] [--seed S] [--chunk N]
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import _matching_engine_cpp as mec

sys.path.insert(0, str(Path(__file__).resolve().parent))
from mbo_stream import MboStream  # noqa: E402
from replay_bench import TouchQuoter, max_rss_kb, mib, proc_status_kb  # noqa: E402

FILL_RECORD_BYTES = 40  # one logged own fill: id, side, price, size, time
LADDER_DEPTH = 20  # resting own orders per side placed between chunks
ALL_LEVELS = 1 << 30


def book_lots(depth) -> int:
    return sum(size for side in depth for _, size in side)


def place_ladder(engine, quoter: TouchQuoter, stream_top, chunk_no: int) -> list[int]:
    """Resting own orders one to LADDER_DEPTH ticks behind each touch."""
    bid, ask = stream_top
    if bid < 0 or ask < 0:
        return []
    ids = []
    for k in range(1, LADDER_DEPTH + 1):
        size = 1 + (k + chunk_no) % 3
        for side, price in (("B", bid - k), ("A", ask + k)):
            order_id, fills = engine.place_limit(side, price, size, "GTC")
            for fill in fills:  # leftover lots of a level the stream has left
                quoter.taker_fills += 1
                quoter.expected_position += fill.size if side == "B" else -fill.size
            if order_id < 0:
                continue
            quoter.track(order_id, side, price)
            ids.append(order_id)
    return ids


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=50_000_000, help="events to replay")
    parser.add_argument("--seed", type=int, default=1, help="stream seed")
    parser.add_argument("--chunk", type=int, default=1_000_000, help="events per chunk")
    args = parser.parse_args(argv)
    total, chunk = args.events, args.chunk

    stream = MboStream(args.seed, track_tops=True)
    engine = mec.MatchingEngineCpp()
    quoter = TouchQuoter(engine, size=1, window=65_536)
    ladder: list[int] = []
    ladder_placed = ladder_cancelled = 0

    print(f"soak: {total:,} events in chunks of {chunk:,}, seed {args.seed}; "
          f"timings are noisy on a shared machine")
    print(f"{'done':>5}{'events':>13}{'elapsed':>9}{'gen ns/ev':>10}{'eng ns/ev':>10}{'this tenth':>11}"
          f"{'VmRSS':>13}{'VmHWM':>13}{'own fills':>11}{'fill log':>10}"
          f"{'resting own':>12}{'levels':>8}{'extra lots':>11}")
    marks = {total * tenth // 10: tenth for tenth in range(1, 11)}
    at_tenth: dict[int, tuple[int, int, int]] = {}
    done = 0
    gen_s = replay_s = 0.0
    tenth_start = (0, 0.0)  # events done and replay seconds at the last tenth
    wall = time.perf_counter()
    chunk_no = 0
    while done < total:
        k = min(chunk, total - done, min(m for m in marks if m > done) - done)
        top_before = stream.top()  # what the quotes were last put back to
        start = time.perf_counter()
        cols, tops = stream.next_chunk(k)
        gen_s += time.perf_counter() - start

        start = time.perf_counter()
        for order_id in ladder:
            ladder_cancelled += engine.cancel(order_id)
        ladder = place_ladder(engine, quoter, top_before, chunk_no)
        ladder_placed += len(ladder)
        quoter.replay(cols, tops)
        replay_s += time.perf_counter() - start
        done += k
        chunk_no += 1
        del cols, tops

        if done in marks:
            tenth = marks[done]
            rss, hwm = proc_status_kb("VmRSS"), proc_status_kb("VmHWM")
            depth = engine.book_depth(ALL_LEVELS)
            extra = book_lots(depth) - book_lots(stream.depth())
            at_tenth[tenth] = (rss, quoter.fills, extra)
            tenth_ns = (replay_s - tenth_start[1]) / (done - tenth_start[0]) * 1e9
            tenth_start = (done, replay_s)
            print(f"{tenth * 10:>4}%{done:>13,}{time.perf_counter() - wall:>8.0f}s"
                  f"{gen_s / done * 1e9:>10.0f}{replay_s / done * 1e9:>10.0f}{tenth_ns:>11.0f}"
                  f"{mib(rss):>13}{mib(hwm):>13}{quoter.fills:>11,}"
                  f"{quoter.fills * FILL_RECORD_BYTES / 2**20:>6.2f} MiB"
                  f"{len(quoter.known):>12}{len(depth[0]) + len(depth[1]):>8}{extra:>11,}",
                  flush=True)

    quoter.check_position()
    print(f"\n{quoter.stops:,} stops at own fills, {quoter.fills:,} own fills "
          f"({quoter.filled_qty:,} lots), position {engine.position()} (matches the fills); "
          f"{quoter.placed:,} quotes placed, {quoter.cancelled:,} own cancels; "
          f"{ladder_placed:,} ladder orders placed, {ladder_cancelled:,} cancelled unfilled")
    if 1 in at_tenth:
        rss10, fills10, extra10 = at_tenth[1]
        rss100, fills100, extra100 = at_tenth[10]
        log_growth = (fills100 - fills10) * FILL_RECORD_BYTES / 1024
        growth = rss100 - rss10
        print(f"RSS from 10% to 100%: {growth / 1024:+.1f} MiB; fill log growth in that span "
              f"{log_growth / 1024:.2f} MiB; the rest {(growth - log_growth) / 1024:+.1f} MiB "
              f"(extra lots {extra10:,} -> {extra100:,})")
    print(f"peak RSS (ru_maxrss) {mib(max_rss_kb())}; "
          f"generation {gen_s:.0f} s, replay with own orders {replay_s:.0f} s, "
          f"whole run {time.perf_counter() - wall:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
