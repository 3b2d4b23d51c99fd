"""Replay throughput and memory of MatchingEngineCpp on a generated MBO stream.

Prints events/s and ns/event for every way of feeding events in (whole batch,
batch with marks, stop-at-fill with a quoting strategy, one Python call per
event) and for own place/cancel pairs, each also as a multiple of the time NumPy
needs just to read the six columns once, for the engine and for the reference
engine in the same run, with the speed-up. With --native it also runs the
native benchmark on the same stream: the same replay without Python, heap
allocations per event, memory per resting order and the cost of a cancel by its
place in a deep queue. Every figure comes with a check of its result, so a fast
wrong answer fails the run.

    python bench/replay_bench.py [--events N] [--seed S] [--native PROGRAM]

The stream is cached in bench/.cache/ (keyed by seed, size and generator version).
"""

from __future__ import annotations

import argparse
import gc
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import _matching_engine_cpp as mec

try:  # the reference engine, built beside the module by the project's scripts
    import _reference_engine_cpp as reference
except ImportError:
    reference = None

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mbo_stream  # noqa: E402
from mbo_stream import Columns, Tops  # noqa: E402

CACHE_DIR = Path(__file__).resolve().parent / ".cache"
ALL_LEVELS = 1 << 30
WORDS = {ord("A"): "add", ord("C"): "cancel", ord("M"): "modify", ord("T"): "trade"}


# ---- memory -------------------------------------------------------------------

def proc_status_kb(field: str) -> int:
    """A kB figure of /proc/self/status (VmRSS, VmHWM, ...); -1 where unavailable."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def reset_peak_rss() -> bool:
    """Restarts VmHWM from the current RSS (Linux); False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        return True
    except OSError:
        return False


def mib(kb: int) -> str:
    return "n/a" if kb < 0 else f"{kb / 1024:8.1f} MiB"


# ---- stream -------------------------------------------------------------------

def as_batch_columns(z) -> Columns:
    # Saved 64-bit columns come back as int64 (format "l"); the batch methods want "q".
    return Columns(*(z[name].view(dtype)
                     for name, dtype in zip(mbo_stream.COLUMN_NAMES, mbo_stream.COLUMN_DTYPES)))


def cache_path(n: int, seed: int) -> Path:
    return CACHE_DIR / f"mbo_v{mbo_stream.STREAM_VERSION}_seed{seed}_n{n}.npz"


def load_columns(path: Path) -> Columns:
    with np.load(path) as z:
        return as_batch_columns(z)


def load_stream(n: int, seed: int) -> tuple[Columns, Tops, tuple[list, list], str]:
    """The stream, the tops after each event, the generator's final book, and its origin."""
    path = cache_path(n, seed)
    if path.exists():
        with np.load(path) as z:
            cols = as_batch_columns(z)
            tops = Tops(z["best_bid"], z["best_ask"])
            depth = (list(zip(z["bid_px"].tolist(), z["bid_sz"].tolist())),
                     list(zip(z["ask_px"].tolist(), z["ask_sz"].tolist())))
        return cols, tops, depth, f"loaded from {path.relative_to(CACHE_DIR.parent.parent)}"
    start = time.perf_counter()
    cols, tops, stream = mbo_stream.generate(n, seed)
    took = time.perf_counter() - start
    depth = stream.depth()
    CACHE_DIR.mkdir(exist_ok=True)
    bid_px, bid_sz = (zip(*depth[0]) if depth[0] else ((), ()))
    ask_px, ask_sz = (zip(*depth[1]) if depth[1] else ((), ()))
    tmp = path.with_suffix(".tmp.npz")
    np.savez(tmp, **dict(zip(mbo_stream.COLUMN_NAMES, cols)),
             best_bid=tops.best_bid, best_ask=tops.best_ask,
             bid_px=np.array(bid_px, np.int64), bid_sz=np.array(bid_sz, np.int64),
             ask_px=np.array(ask_px, np.int64), ask_sz=np.array(ask_sz, np.int64))
    tmp.replace(path)
    return cols, tops, depth, f"generated in {took:.1f} s ({took / n * 1e9:.0f} ns/event), cached"


def memory_probe(path: Path) -> None:
    """Run in a fresh process: RSS around one apply_events_batch of a cached stream.

    A fresh process keeps the figure honest: in the parent, the engine would reuse
    heap that the generator freed and seem to cost nothing.
    """
    cols = load_columns(path)
    engine = mec.MatchingEngineCpp()
    gc.collect()
    loaded = proc_status_kb("VmRSS")
    load_peak = proc_status_kb("VmHWM")
    reset = reset_peak_rss()
    engine.apply_events_batch(*cols)
    after = proc_status_kb("VmRSS")
    peak = proc_status_kb("VmHWM") if reset else -1
    del cols
    gc.collect()
    engine_only = proc_status_kb("VmRSS")
    print(loaded, after, peak, engine_only, load_peak)


def run_memory_probe(path: Path) -> list[int]:
    out = subprocess.run([sys.executable, __file__, "--memory-probe", str(path)],
                         check=True, capture_output=True, text=True).stdout
    return [int(v) for v in out.split()]


# ---- a strategy for stop-at-fill replay -----------------------------------------

class TouchQuoter:
    """Keeps one own bid and one own ask resting at the stream's touch during a replay.

    The stream is fed through apply_events_until_fill in windows of at most
    `window` rows; at every stop (an own fill) and at every window end the quotes
    are put back at the best bid and ask of the stream itself (its tops after the
    last applied row), as a strategy reading the market data would. The engine's
    own top is not used: lots that own fills leave behind can hold a level there
    that the stream has left. Own orders on the other side that a new quote would
    trade with are cancelled first, so the quoter never trades with itself.

    Every own fill is checked against the order it names, and the position against
    the fills. Extra own orders placed by the caller are registered with `track`.
    """

    def __init__(self, engine, size: int = 1, window: int | None = 65_536):
        self.engine = engine
        self.size = size
        self.window = window
        self.known: dict[int, tuple[str, int]] = {}  # own id -> (side, price), maybe resting
        self.quotes: dict[str, int] = {}  # side -> id of the quote on that side
        self.stops = 0
        self.fills = 0  # fills of resting own orders: the rows of the engine's fill log
        self.filled_qty = 0
        self.taker_fills = 0  # fills of quotes that traded on arrival
        self.expected_position = 0
        self.placed = 0
        self.cancelled = 0

    def track(self, order_id: int, side: str, price: int) -> None:
        self.known[order_id] = (side, price)

    def replay(self, cols: Columns, tops: Tops) -> None:
        n = cols.n_events
        pos = 0
        window = self.window or n
        until_fill = self.engine.apply_events_until_fill
        bids, asks = tops.best_bid, tops.best_ask
        while pos < n:
            end = min(n, pos + window)
            while pos < end:
                applied, fills = until_fill(*cols.rows(pos, end))
                pos += applied
                if fills:
                    self.stops += 1
                    self.on_fills(fills)
                    self.requote(int(bids[pos - 1]), int(asks[pos - 1]))
            self.requote(int(bids[pos - 1]), int(asks[pos - 1]))

    def on_fills(self, fills) -> None:
        for fill in fills:
            side, price = self.known[fill.order_id]  # KeyError: a fill of no order of ours
            if (fill.side, fill.price_ticks) != (side, price) or fill.size < 1:
                raise AssertionError(f"fill {fill.order_id} does not match its order")
            self.fills += 1
            self.filled_qty += fill.size
            self.expected_position += fill.size if side == "B" else -fill.size

    def requote(self, bid: int, ask: int) -> None:
        if bid < 0 or ask < 0:
            return
        engine = self.engine
        resting = engine.own_orders()
        self.known = {row[0]: (row[1], row[2]) for row in resting}
        for side, touch in (("B", bid), ("A", ask)):
            quote_id = self.quotes.get(side, -1)
            if self.known.get(quote_id) == (side, touch):
                continue
            crossing = [row[0] for row in resting if row[0] in self.known and row[1] != side
                        and (row[2] <= touch if side == "B" else row[2] >= touch)]
            for order_id in ([quote_id] if quote_id in self.known else []) + crossing:
                engine.cancel(order_id)
                self.cancelled += 1
                del self.known[order_id]
            order_id, fills = engine.place_limit(side, touch, self.size, "GTC")
            self.placed += 1
            for fill in fills:  # leftover lots of a level the stream has left
                self.taker_fills += 1
                self.expected_position += fill.size if side == "B" else -fill.size
            if order_id >= 0:
                self.quotes[side] = order_id
                self.known[order_id] = (side, touch)

    def check_position(self) -> None:
        if self.engine.position() != self.expected_position:
            raise AssertionError(
                f"position {self.engine.position()} != {self.expected_position} from fills")


# ---- measurements -----------------------------------------------------------------

def best_of(fn, repeat: int = 5) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def fill_tuples(fills) -> list:
    return [(f.order_id, f.side, f.price_ticks, f.size, f.ts_ns) for f in fills]


class Report:
    """Collects (name, rows, seconds, unit) per engine and prints them side by side."""

    def __init__(self, floor_ns: float):
        self.floor_ns = floor_ns
        self.rows: dict[str, dict[str, tuple[int, float, str]]] = {}

    def row(self, engine: str, name: str, rows: int, seconds: float, unit: str = "event") -> None:
        self.rows.setdefault(name, {})[engine] = (rows, seconds, unit)

    def print(self) -> None:
        print(f"{'measurement':<48}{'rows':>10}{'engine ns':>11}{'events/s':>13}{'x floor':>8}"
              f"{'reference ns':>14}{'speed-up':>10}")
        print(f"{'floor: numpy sum of each column once':<48}{'':>10}{self.floor_ns:>11.1f}"
              f"{1e9 / self.floor_ns:>13,.0f}{1:>8}")
        for name, by_engine in self.rows.items():
            rows, seconds, unit = by_engine["engine"]
            ns = seconds / rows * 1e9
            line = f"{name:<48}{rows:>10}{ns:>11.1f}{rows / seconds:>13,.0f}{ns / self.floor_ns:>8.0f}"
            if "reference" in by_engine:
                ref_rows, ref_seconds, _ = by_engine["reference"]
                ref_ns = ref_seconds / ref_rows * 1e9
                line += f"{ref_ns:>14.1f}{ref_ns / ns:>9.1f}x"
            print(line + ("" if unit == "event" else f"  (per {unit})"))


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"CHECK FAILED: {what}")


def measure(label: str, mod, cols: Columns, tops: Tops, gen_depth, args, report: Report) -> None:
    """Every replay and own-order measurement on one engine module, each with its check."""
    n = cols.n_events
    say = (lambda text: print(f"  [{label}] {text}"))

    # 1. apply_events_batch over the whole stream.
    engine = mod.MatchingEngineCpp()
    start = time.perf_counter()
    fills = engine.apply_events_batch(*cols)
    report.row(label, "apply_events_batch", n, time.perf_counter() - start)
    check(fills == [], "a replay without own orders produced fills")
    batch_depth = engine.book_depth(ALL_LEVELS)
    check(batch_depth == gen_depth, "final book differs from the generator's book")
    check(engine.book_top() == (int(tops.best_bid[-1]), int(tops.best_ask[-1])), "final top")

    # 2. apply_events_batch_with_marks.
    marks_engine = mod.MatchingEngineCpp()
    start = time.perf_counter()
    fills, mark_ts, mark_sum = marks_engine.apply_events_batch_with_marks(*cols)
    report.row(label, "apply_events_batch_with_marks", n, time.perf_counter() - start)
    both = (tops.best_bid >= 0) & (tops.best_ask >= 0)
    check(fills == [], "a marked replay without own orders produced fills")
    check(np.array_equal(np.frombuffer(mark_ts, "<i8"), cols.ts_ns[both]), "mark times")
    check(np.array_equal(np.frombuffer(mark_sum, "<i8"), (tops.best_bid + tops.best_ask)[both]),
          "mark prices differ from the generator's tops")
    check(marks_engine.book_depth(ALL_LEVELS) == batch_depth, "marked replay ends elsewhere")
    del marks_engine, mark_ts, mark_sum, fills
    gc.collect()

    # 3. apply_events_until_fill driving a touch quoter, then the cost of one call.
    quote_engine = mod.MatchingEngineCpp()
    quoter = TouchQuoter(quote_engine, window=65_536)
    start = time.perf_counter()
    quoter.replay(cols, tops)
    report.row(label, "apply_events_until_fill + quoter, 64k windows", n, time.perf_counter() - start)
    quoter.check_position()
    check(quoter.fills > 0, "the quoter was never filled")
    say(f"quoter: {quoter.stops:,} stops, {quoter.fills:,} own fills ({quoter.filled_qty:,} lots), "
        f"{quoter.placed:,} quotes placed, {quoter.cancelled:,} cancelled, "
        f"{quoter.taker_fills} traded on arrival; position {quote_engine.position()}")
    del quote_engine
    # A call costs time for every row it is given, not only for those it applies.
    stop_engine = mod.MatchingEngineCpp()
    trade_first = Columns(*(np.concatenate((np.array([v], c.dtype), c)) for v, c in
                            zip((1, ord("T"), ord("B"), 1, 1, 0), cols)))
    costs = []
    for rows_given in (1, 1_000, n + 1):
        given = trade_first.rows(0, rows_given)

        def stop_at_first_row():
            stop_engine.place_limit("B", 1, 1, "GTC")
            applied, fills = stop_engine.apply_events_until_fill(*given)
            assert applied == 1 and len(fills) == 1

        costs.append(f"{best_of(stop_at_first_row, repeat=20) * 1e6:.1f} us given {rows_given:,} rows")
    say("one until-fill call stopping at its first row: " + ", ".join(costs))
    del stop_engine, trade_first

    # 4. One apply_event call per event from Python.
    m = min(n, args.per_call_events)
    head = cols.rows(0, m)
    rows = list(zip(head.ts_ns.tolist(), [WORDS[a] for a in head.action.tolist()],
                    [chr(s) for s in head.side.tolist()], head.price_ticks.tolist(),
                    head.size.tolist(), head.order_id.tolist()))
    per_call = mod.MatchingEngineCpp()
    apply_event = per_call.apply_event
    start = time.perf_counter()
    for row in rows:
        apply_event(*row)
    report.row(label, "apply_event, one Python call per event", m, time.perf_counter() - start)
    batch_engine = mod.MatchingEngineCpp()
    batch_engine.apply_events_batch(*head)
    check(per_call.book_depth(ALL_LEVELS) == batch_engine.book_depth(ALL_LEVELS),
          "per-event replay differs from the batch replay")
    del rows, per_call, batch_engine

    # 5. Own place_limit GTC + cancel pairs into the loaded book: at the touch, and
    # at the deepest of the best five levels.
    pairs = args.place_cancel
    place_limit, cancel = engine.place_limit, engine.cancel
    deepest = (max(batch_depth[0][:5], key=lambda level: level[1]),
               max(batch_depth[1][:5], key=lambda level: level[1]))
    for name, (bid, ask) in (("at the touch", (batch_depth[0][0], batch_depth[1][0])),
                             ("deepest of best 5", deepest)):
        start = time.perf_counter()
        for i in range(pairs // 2):
            cancel(place_limit("B", bid[0], 1, "GTC")[0])
            cancel(place_limit("A", ask[0], 1, "GTC")[0])
        report.row(label, f"place_limit GTC + cancel, {name}", 2 * (pairs // 2),
                   time.perf_counter() - start, unit="pair")
        say(f"place + cancel {name}: levels used hold {bid[1]:,} (bid) and {ask[1]:,} (ask) lots")
    check(engine.book_depth(ALL_LEVELS) == batch_depth and engine.own_orders() == [],
          "place + cancel pairs left something behind")

    # 6. Own-order fills: batch and marked batch must agree on a prefix with a ladder.
    p = min(n, 600_000)
    split = p // 3
    ladder_engines = [mod.MatchingEngineCpp(), mod.MatchingEngineCpp()]
    for e in ladder_engines:
        e.apply_events_batch(*cols.rows(0, split))
        b, a = e.book_top()
        for k in range(5):
            e.place_limit("B", b - k, 3, "GTC")
            e.place_limit("A", a + k, 3, "GTC")
    plain = ladder_engines[0].apply_events_batch(*cols.rows(split, p))
    marked = ladder_engines[1].apply_events_batch_with_marks(*cols.rows(split, p))[0]
    check(len(plain) > 0, "the ladder was never filled")
    check(fill_tuples(plain) == fill_tuples(marked), "batch and marked batch fills differ")
    check(ladder_engines[0].book_depth(ALL_LEVELS) == ladder_engines[1].book_depth(ALL_LEVELS)
          and ladder_engines[0].own_orders() == ladder_engines[1].own_orders()
          and ladder_engines[0].position() == ladder_engines[1].position(),
          "batch and marked batch end in different states")
    say(f"check: {len(plain)} own fills of a 10-order ladder identical in batch and marked "
        f"batch over rows {split:,}-{p:,}")


def write_column_file(cols: Columns, path: Path) -> None:
    """The stream in the layout the native benchmark reads (see bench/native_replay.cpp)."""
    if path.exists():
        return
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as out:
        out.write(b"MBOCOLS1" + np.uint64(cols.n_events).tobytes())
        for column in cols:
            out.write(np.ascontiguousarray(column).tobytes())
    tmp.replace(path)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--events", type=int, default=3_000_000, help="stream length")
    parser.add_argument("--seed", type=int, default=1, help="stream seed")
    parser.add_argument("--per-call-events", type=int, default=300_000,
                        help="prefix replayed with one apply_event call per event")
    parser.add_argument("--place-cancel", type=int, default=200_000,
                        help="number of own place_limit + cancel pairs")
    parser.add_argument("--native", type=Path,
                        help="the native_replay program to run on the same stream as well")
    parser.add_argument("--memory-probe", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.memory_probe:
        memory_probe(args.memory_probe)
        return 0
    n = args.events
    wall = time.perf_counter()

    print(f"Python {sys.version.split()[0]}, numpy {np.__version__}, "
          f"module {Path(mec.__file__).name}")
    print("Timings on a shared machine are noisy; compare runs on the same host.\n")

    rss_start = proc_status_kb("VmRSS")
    cols, tops, gen_depth, origin = load_stream(n, args.seed)
    gc.collect()
    rss_stream = proc_status_kb("VmRSS")
    col_bytes = sum(c.nbytes for c in cols)
    counts = {chr(c): int(np.count_nonzero(cols.action == c)) for c in b"ACMT"}
    print(f"stream: {n:,} events, seed {args.seed}, {origin}")
    print("  mix " + ", ".join(f"{k} {v / n:.1%}" for k, v in counts.items())
          + f"; {len(gen_depth[0])} bid and {len(gen_depth[1])} ask levels at the end; "
          f"columns {col_bytes / 2**20:.1f} MiB")

    # Floor: NumPy reading every column once.
    floor_s = best_of(lambda: [int(c.sum(dtype=np.int64)) for c in cols])
    report = Report(floor_s / n * 1e9)
    measure("engine", mec, cols, tops, gen_depth, args, report)
    if reference is None:
        print("  (the reference engine module is not installed: scripts/bench.sh builds it)")
    else:
        measure("reference", reference, cols, tops, gen_depth, args, report)
    print()
    report.print()

    if args.native:
        path = cache_path(n, args.seed).with_suffix(".cols")
        write_column_file(cols, path)
        print()
        sys.stdout.flush()
        subprocess.run([str(args.native), str(path)], check=True)

    # Memory of the replay, measured in a fresh process that loads the cached stream.
    loaded, after, peak, engine_only, load_peak = run_memory_probe(cache_path(n, args.seed))
    levels = sum(len(side) for side in gen_depth)
    print("\nmemory of one apply_events_batch replay, in a fresh process (VmRSS unless noted):")
    print(f"  stream loaded, empty engine             {mib(loaded)}   (columns {col_bytes / 2**20:.1f} MiB)")
    print(f"  after the replay                        {mib(after)}   "
          f"{(after - loaded) / 1024:+.1f} MiB: the engine's book, {levels} levels")
    if peak >= 0:
        print(f"  peak during the replay (VmHWM)          {mib(peak)}   "
              f"{(peak - loaded) / 1024:+.1f} MiB over the start")
    else:
        print("  peak during the replay                  n/a (VmHWM could not be reset)")
    print(f"  stream released, engine kept            {mib(engine_only)}")
    print(f"  peak while loading the stream (VmHWM)   {mib(load_peak)}")
    gc.collect()
    print("this process:")
    print(f"  at start                                {mib(rss_start)}")
    print(f"  with the stream in memory               {mib(rss_stream)}")
    print(f"  at the end, engines released            {mib(proc_status_kb('VmRSS'))}")
    print(f"  peak (ru_maxrss; includes generation)   {mib(max_rss_kb())}")
    print(f"\nchecks passed; whole run {time.perf_counter() - wall:.1f} s")
    return 0


def max_rss_kb() -> int:
    """Peak RSS of the process; VmHWM may have been reset, ru_maxrss never is."""
    import resource
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


if __name__ == "__main__":
    sys.exit(main())
