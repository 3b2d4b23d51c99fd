"""Reader benchmark: records per second for read_dbn, read_dbn_export (a CSV
export) and read_lobster, next to decoding the same DBN bytes into per-record
objects with databento-dbn; the peak memory of reading 50 million records, in
bytes per row; and the top-of-book mismatch rate of fills="trade" on the CME
file. Checks its results.

    python bench/read_bench.py [--repeat N] [--peak-repeat M] [--data DIR]

The ESH4 2023-12-25 file is repeated N times (5 million records) and M times
(50 million) into bench/.cache/ (ts_recv shifted so that it stays monotonic),
plain and zstd-compressed. Each peak is measured in a fresh process: the peak
resident memory while read_dbn reads the file, less what the process held before.
"""

from __future__ import annotations

import argparse
import collections
import json
import os
import subprocess
import sys
import time
import warnings
from pathlib import Path

import databento_dbn as dbn
import numpy as np
import zstandard

import _matching_engine_cpp as mec
import mbosim
from mbosim import Flag

sys.path.insert(0, str(Path(__file__).resolve().parent))
from replay_bench import check, proc_status_kb, reset_peak_rss  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
CACHE = ROOT / "bench" / ".cache"
ESH4 = "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst"
AAPL = "lobster_AAPL_2012-06-21_0930-1030_message_50.csv"
RECORD = 56


def best_of(runs, fn):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return min(times), result


def repeated_files(source: Path, repeat: int) -> tuple[Path, Path, int]:
    """The ESH4 file repeated: (plain path, zstd path, records). Written a copy at a
    time; the zstd frame declares its size, as Databento's do."""
    plain = CACHE / f"esh4_x{repeat}.dbn"
    packed = CACHE / f"esh4_x{repeat}.dbn.zst"
    raw = zstandard.ZstdDecompressor().stream_reader(source.read_bytes(), read_across_frames=True).read()
    body_at = 8 + int.from_bytes(raw[4:8], "little")
    count = (len(raw) - body_at) // RECORD
    if not (plain.is_file() and packed.is_file()):
        CACHE.mkdir(parents=True, exist_ok=True)
        body = np.frombuffer(raw, np.uint8, offset=body_at).reshape(count, RECORD).copy()
        ts = body[:, 40:48].copy().view("<u8")[:, 0]
        span = np.uint64(int(ts[-1] - ts[0]) + 1)
        size = body_at + count * RECORD * repeat
        parts = [path.with_name(path.name + ".part") for path in (plain, packed)]
        with parts[0].open("wb") as out, parts[1].open("wb") as zout:
            compressor = zstandard.ZstdCompressor(level=3, threads=-1)
            with compressor.stream_writer(zout, size=size, closefd=False) as zwriter:
                for data in [raw[:body_at]] + [None] * repeat:
                    if data is None:
                        body[:, 40:48] = ts.view(np.uint8).reshape(-1, 8)
                        ts += span
                        data = body.data
                    out.write(data)
                    zwriter.write(data)
        for part, path in zip(parts, (plain, packed)):
            part.rename(path)
    return plain, packed, count * repeat


def export_csv(source: Path) -> Path:
    """The file as databento-dbn's own encoder exports it to CSV, with its defaults
    (decimal prices, ISO times, a symbol column)."""
    path = CACHE / "esh4_day.csv"
    if not path.is_file():
        CACHE.mkdir(parents=True, exist_ok=True)
        raw = zstandard.ZstdDecompressor().stream_reader(source.read_bytes(), read_across_frames=True).read()
        part = path.with_name(path.name + ".part")
        with part.open("wb") as out:
            transcoder = dbn.Transcoder(out, dbn.Encoding.CSV, dbn.Compression.NONE)
            transcoder.write(raw)
            transcoder.flush()
        part.rename(path)
    return path


def measure_peak(path: Path) -> None:
    """In a fresh process: reads ``path``, checks it, prints the memory as JSON."""
    before = proc_status_kb("VmRSS")
    reset_peak_rss()
    events = mbosim.read_dbn(path)
    peak = proc_status_kb("VmHWM")
    check(events.tick_size == 0.25 and bool((np.diff(events.ts_ns[::997]) >= 0).all()), f"read of {path}")
    kept = sum(column.nbytes for column in events.columns().values())
    print(json.dumps({"rows": len(events), "before_kb": before, "peak_kb": peak, "columns_bytes": kept}))


def peak_per_row(path: Path, rows: int) -> dict:
    result = subprocess.run([sys.executable, __file__, "--measure-peak", str(path)], capture_output=True,
                            text=True, check=True)
    figures = json.loads(result.stdout)
    check(figures["rows"] == rows, f"{path}: {figures['rows']} rows, not {rows}")
    return figures


def per_object_decode(path: Path) -> tuple[int, list]:
    """databento-dbn's decoder, one Python object per record, in 16 MB chunks."""
    decoder = dbn.DBNDecoder(upgrade_policy=dbn.VersionUpgradePolicy.AS_IS)
    count = 0
    first = []
    with path.open("rb") as fh:
        while chunk := fh.read(1 << 24):
            decoder.write(chunk)
            records = decoder.decode()
            if not first:
                first = records[1:1001]
            count += len(records)
    return count - 1, first  # less the metadata


def per_object_columns(path: Path) -> dict[str, np.ndarray]:
    """databento-dbn's decoder, then each object's fields into columns: what a
    reader built on per-record objects has to do to produce what read_dbn returns."""
    decoder = dbn.DBNDecoder(upgrade_policy=dbn.VersionUpgradePolicy.AS_IS)
    names = ("ts_recv", "action", "side", "price", "size", "order_id", "flags")
    columns: dict[str, list] = {name: [] for name in names}
    with path.open("rb") as fh:
        while chunk := fh.read(1 << 24):
            decoder.write(chunk)
            for record in decoder.decode():
                if isinstance(record, dbn.MBOMsg):
                    for name in names:
                        columns[name].append(getattr(record, name))
    return {name: np.array(values) if name not in ("action", "side") else np.array(values, dtype=object)
            for name, values in columns.items()}


def trade_mismatch(events: mbosim.Events) -> tuple[int, int]:
    """Event boundaries where fills="trade" shows another best bid or ask than "book"."""
    boundaries = np.flatnonzero(events.flags & Flag.LAST)
    tops = []
    for fills in ("book", "trade"):
        columns, rows = events.engine_columns(fills), events.engine_rows(fills)
        engine, start, top = mec.MatchingEngineCpp(), 0, []
        for end in np.searchsorted(rows, boundaries, side="right").tolist():
            if end > start:
                engine.apply_events_batch(*(c[start:end] for c in columns))
                start = end
            top.append(engine.book_top())
        tops.append(top)
    return sum(a != b for a, b in zip(*tops)), len(boundaries)


def named_order_positions(events: mbosim.Events) -> collections.Counter:
    """For each fill that fills="trade" makes a trade: is the named order at the front
    of its queue (engine rules: a modify keeps its place unless price or side change)?
    If not, what stands ahead of it."""
    trade_rows = set(events.engine_rows("trade")[events.engine_columns("trade").action == ord("T")].tolist())
    last = (events.flags & Flag.LAST) != 0
    act, side = events.action.tobytes().decode(), events.side.tobytes().decode()
    price, size, oid = events.price_ticks.tolist(), events.size.tolist(), events.order_id.tolist()
    queues: dict = collections.defaultdict(dict)  # (side, price) -> {order: size}, in queue order
    where: dict = {}
    grew: set = set()  # orders that grew in place (iceberg refills, size increases)
    pending: dict = {}  # fills of this event not yet taken off the book
    counts: collections.Counter = collections.Counter()
    for i, a in enumerate(act):
        o = oid[i]
        if i in trade_rows:
            queue = queues[side[i], price[i]]
            ahead = []
            for other, left in queue.items():
                if other == o:
                    break
                if left - pending.get(other, 0) > 0:
                    ahead.append(other)
            pending[o] = pending.get(o, 0) + size[i]
            if not ahead:
                counts["named order at the front"] += 1
            else:
                j, gone = i, set()
                while not last[j]:
                    j += 1
                    if act[j] == "C" and oid[j] in ahead:
                        gone.add(oid[j])
                kind = ("an order ahead cancelled in the same event" if gone & set(ahead)
                        else "an order ahead grew in place" if grew & set(ahead) else "other")
                counts[kind] += 1
        elif a in "AM" and side[i] != "N":
            old = where.pop(o, None)
            before = pending.pop(o, 0)
            if old is not None and old == (side[i], price[i]):
                if size[i] > queues[old][o] - before:
                    grew.add(o)
                queues[old][o] = size[i]
            else:
                if old is not None:
                    del queues[old][o]
                grew.discard(o)
                queues[side[i], price[i]][o] = size[i]
            where[o] = (side[i], price[i])
            if size[i] == 0:
                del queues[where.pop(o)][o]
        elif a == "C" and o in where:
            pending.pop(o, None)
            key = where[o]
            queues[key][o] -= size[i]
            if queues[key][o] <= 0:
                del queues[key][o]
                del where[o]
        if last[i]:
            pending.clear()
    return counts


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=73, help="copies of the ESH4 file (73: 5.02M records)")
    parser.add_argument("--peak-repeat", type=int, default=727,
                        help="copies for the memory figure (727: 50.0M records; 0: skip it)")
    parser.add_argument("--data", type=Path,
                        default=Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data"),
                        help="folder with the recorded files (default: $MBOSIM_DATA or ../shared/data)")
    parser.add_argument("--measure-peak", type=Path, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure_peak:
        measure_peak(args.measure_peak)
        return 0
    esh4, aapl = args.data / ESH4, args.data / AAPL
    for path in (esh4, aapl):
        if not path.is_file():
            print(f"read_bench: error: {path} not found (set MBOSIM_DATA)", file=sys.stderr)
            return 2

    plain, packed, records = repeated_files(esh4, args.repeat)
    print(f"ESH4 2023-12-25 x{args.repeat}: {records:,} MBO records, {plain.stat().st_size / 1e6:.0f} MB plain, "
          f"{packed.stat().st_size / 1e6:.0f} MB zstd")
    rates = {}
    for label, path in (("read_dbn, plain .dbn", plain), ("read_dbn, .dbn.zst", packed)):
        seconds, events = best_of(3, lambda: mbosim.read_dbn(path))
        assert len(events) == records and events.tick_size == 0.25
        assert (np.diff(events.ts_ns) >= 0).all()
        rates[label] = records / seconds
        print(f"  {label:38s} {seconds * 1e3:8.1f} ms  {rates[label] / 1e6:7.1f} M records/s")
    seconds, columns = best_of(3, lambda: events.engine_columns())
    print(f"  {'engine_columns(), book':38s} {seconds * 1e3:8.1f} ms  {records / seconds / 1e6:7.1f} M records/s"
          f"  ({len(columns.ts_ns):,} rows)")
    seconds, (count, first) = best_of(1, lambda: per_object_decode(plain))
    assert count == records
    # The same records, decoded both ways.
    assert events.order_id[:1000].tolist() == [r.order_id for r in first]
    assert events.ts_ns[:1000].tolist() == [r.ts_recv for r in first]
    assert events.price_ticks[:1000].tolist() == [r.price // 250_000_000 for r in first]
    rates["objects"] = records / seconds
    print(f"  {'databento-dbn DBNDecoder, objects only':38s} {seconds * 1e3:8.1f} ms  "
          f"{rates['objects'] / 1e6:7.1f} M records/s")
    seconds, columns_of_objects = best_of(1, lambda: per_object_columns(plain))
    assert np.array_equal(columns_of_objects["order_id"].astype(np.int64), events.order_id)
    assert np.array_equal(columns_of_objects["price"] // 250_000_000, events.price_ticks)
    del columns_of_objects
    rates["object columns"] = records / seconds
    print(f"  {'databento-dbn objects into columns':38s} {seconds * 1e3:8.1f} ms  "
          f"{rates['object columns'] / 1e6:7.1f} M records/s")
    plain_rate = rates["read_dbn, plain .dbn"]
    print(f"  read_dbn (plain) is {plain_rate / rates['objects']:.1f}x the objects-only decode and "
          f"{plain_rate / rates['object columns']:.0f}x the decode into columns")
    del events, columns

    if args.peak_repeat:
        plain, packed, records = repeated_files(esh4, args.peak_repeat)
        print(f"ESH4 2023-12-25 x{args.peak_repeat}: {records:,} MBO records, {plain.stat().st_size / 1e9:.1f} GB "
              f"plain, {packed.stat().st_size / 1e9:.2f} GB zstd: peak memory of read_dbn, each in a fresh process")
        for label, path in (("plain .dbn", plain), (".dbn.zst", packed)):
            figures = peak_per_row(path, records)
            grown = (figures["peak_kb"] - figures["before_kb"]) * 1024
            print(f"  {label:12s} peak {grown / 2**30:5.2f} GiB over the {figures['before_kb'] / 1024:.0f} MiB "
                  f"before: {grown / records:5.1f} bytes/row (the columns kept: "
                  f"{figures['columns_bytes'] / records:.0f})")

    with warnings.catch_warnings():  # the AAPL hour has no orderbook file: its book starts partial
        warnings.simplefilter("ignore", mbosim.PartialBookWarning)
        seconds, lobster = best_of(5, lambda: mbosim.read_lobster(aapl))
    messages = int(np.count_nonzero(lobster.flags & Flag.LAST))
    assert messages == 91_997 and len(lobster) == 96_064
    print(f"LOBSTER AAPL 2012-06-21 09:30-10:30, 50 levels: {messages:,} messages, {len(lobster):,} rows")
    print(f"  {'read_lobster':38s} {seconds * 1e3:8.1f} ms  {messages / seconds / 1e6:7.2f} M messages/s")

    events = mbosim.read_dbn(esh4)
    exported = export_csv(esh4)
    seconds, from_csv = best_of(5, lambda: mbosim.read_dbn_export(exported))
    check(from_csv.metadata() == events.metadata() and all(
        np.array_equal(a, b) for a, b in zip(from_csv.columns().values(), events.columns().values())),
        "the CSV export reads as the DBN file")
    print(f"Databento CSV export of ESH4 2023-12-25 (databento-dbn's defaults): {len(events):,} records, "
          f"{exported.stat().st_size / 1e6:.1f} MB")
    print(f"  {'read_dbn_export':38s} {seconds * 1e3:8.1f} ms  {len(events) / seconds / 1e6:7.2f} M records/s")

    wrong, boundaries = trade_mismatch(events)
    assert boundaries == 47_023
    print(f"fills='trade' on ESH4 2023-12-25: best bid or ask differs from the recorded book at "
          f"{wrong:,} of {boundaries:,} event boundaries ({wrong / boundaries:.2%})")
    counts = named_order_positions(events)
    total = sum(counts.values())
    print(f"  fills turned into trades: {total:,}")
    for kind, count in counts.most_common():
        print(f"    {kind:46s} {count:6,}  ({count / total:.1%})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
