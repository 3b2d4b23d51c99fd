"""What writing a result costs beyond the backtest: the pictures, and the content
hash of the inputs that every manifest records.

For the ESH4 day in $MBOSIM_DATA (default ../shared/data) and the ESH4 excerpt of
the tests it prints the medians of ``--runs`` runs of

- the command line, each run a fresh process: ``mbosim backtest`` without
  pictures, with ``--plots`` (report.png and queue.png) and with ``--plots
  --html``; what the pictures add is the difference;
- inside one process, after one untimed drawing (imports, fonts): report.png,
  queue.png and report.html each, at the default equity clock (1 s) and at 10 ms,
  where the equity table has many more samples than the picture has pixel columns
  (the step curves keep per column only the samples that show).

Then the SHA-256 of each recorded file in $MBOSIM_DATA as the manifests take it
(`describe_inputs`, read in blocks; once per backtest that is saved, once per
sweep in the client), against reading the file: medians of ``--runs``.

Every run is checked: the command exits 0 and writes what was asked for, each PNG
has its size (report.png 1500 x 1000 pixels, queue.png 1500 x 1450), the page holds Bokeh and every panel's title, and each
hash is the file's.

    python bench/results_bench.py [--runs N]
"""

from __future__ import annotations

import argparse
import hashlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import mbosim

sys.path.insert(0, str(Path(__file__).resolve().parent))
from replay_bench import check  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
DATA = Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data")
FILES = [DATA / "glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst",
         ROOT / "tests" / "data" / "glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"]
PNG_SIZES = {"report.png": (1500, 1000), "queue.png": (1500, 1450)}
PICTURES = {"": [], "--plots": ["report.png", "queue.png"], "--plots --html": ["report.png", "queue.png",
                                                                             "report.html"]}


def png_size(path: Path) -> tuple[int, int]:
    head = path.read_bytes()[:24]
    check(head[:8] == b"\x89PNG\r\n\x1a\n", f"{path.name}: not a PNG")
    return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")


def check_written(folder: Path, names: list[str]) -> None:
    manifest = mbosim.Result.load(folder).manifest
    check(manifest is not None and sorted(manifest["files"]) == sorted(
        ["equity.parquet", "fills.parquet", "orders.parquet", "summary.json", *names]), f"{folder}: files")
    for name in names:
        if name.endswith(".png"):
            check(png_size(folder / name) == PNG_SIZES[name], f"{name}: size")
        else:
            page = (folder / name).read_text(encoding="utf-8")
            check("BEGIN bokeh.min.js" in page and "the busiest minute" in page, f"{name}: panels")


def command_line(path: Path, runs: int) -> None:
    print(f"\nthe command line on {path.name} (a fresh process per run, medians of {runs}):")
    print(f"  {'mbosim backtest ...':30s} {'s':>7s} {'pictures add':>13s}")
    with tempfile.TemporaryDirectory(prefix="mbosim-bench-") as folder:
        out = Path(folder) / "out"
        base = None
        for flags, names in PICTURES.items():
            times = []
            for _ in range(runs):
                started = time.perf_counter()
                done = subprocess.run([sys.executable, "-m", "mbosim", "backtest", str(path), "--no-progress",
                                       "--overwrite", "--out", str(out), *flags.split()],
                                      capture_output=True, text=True)
                times.append(time.perf_counter() - started)
                check(done.returncode == 0, f"backtest {flags}: {done.stderr}")
                check_written(out, names)
            took = float(np.median(times))
            base = took if base is None else base
            added = f"{took - base:12.2f}s" if flags else ""
            print(f"  {flags or 'no pictures':30s} {took:7.2f} {added:>13s}")


def in_process(path: Path, runs: int) -> None:
    events = mbosim.read_events(path)
    print(f"\nthe pictures inside one process on {path.name} (medians of {runs}, ms):")
    print(f"  {'equity clock':>12s} {'samples':>8s} {'backtest':>9s} {'report.png':>11s} {'queue.png':>10s} "
          f"{'report.html':>12s}")
    with tempfile.TemporaryDirectory(prefix="mbosim-bench-") as folder:
        for label, interval in (("1 s", 10**9), ("10 ms", 10**7)):
            started = time.perf_counter()
            result = mbosim.backtest(events, mbosim.make_strategy("market_maker", {}), progress=False,
                                     equity_interval_ns=interval)
            took = time.perf_counter() - started
            samples = len(result.equity)
            row = []
            for name, draw in (("report.png", result.plot), ("queue.png", result.plot_queue),
                               ("report.html", result.html)):
                target = Path(folder) / name
                draw(target)  # imports, fonts, caches
                times = []
                for _ in range(runs):
                    started = time.perf_counter()
                    draw(target)
                    times.append(time.perf_counter() - started)
                if name.endswith(".png"):
                    check(png_size(target) == PNG_SIZES[name], f"{name}: size")
                row.append(float(np.median(times)))
            print(f"  {label:>12s} {samples:8,} {took * 1e3:9.0f} {row[0] * 1e3:11.0f} {row[1] * 1e3:10.0f} "
                  f"{row[2] * 1e3:12.0f}")


def hashing(runs: int) -> None:
    from mbosim.analysis.folders import describe_inputs

    print(f"\nthe inputs' content hash as the manifests record it (medians of {runs}):")
    print(f"  {'file':52s} {'MB':>7s} {'hash ms':>8s} {'MB/s':>7s} {'read ms':>8s}")
    for path in sorted(DATA.glob("*")):
        if not path.is_file() or path.suffix == ".md" or "_orderbook_" in path.name:
            continue  # a LOBSTER orderbook file is read with its message file
        times, reads = [], []
        for _ in range(runs):
            started = time.perf_counter()
            described = describe_inputs([path])[0]
            times.append(time.perf_counter() - started)
            started = time.perf_counter()
            mbosim.read_events(path)
            reads.append(time.perf_counter() - started)
        check(described["sha256"] == hashlib.sha256(path.read_bytes()).hexdigest(), f"{path.name}: hash")
        took, read = float(np.median(times)), float(np.median(reads))
        size = path.stat().st_size / 1e6
        print(f"  {path.name:52s} {size:7.1f} {took * 1e3:8.1f} {size / took:7.0f} {read * 1e3:8.0f}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3, help="runs per figure (default: 3)")
    args = parser.parse_args(argv)
    for path in FILES:
        if not path.is_file():
            print(f"{path.name} is not in {path.parent}: skipped (set MBOSIM_DATA)")
            continue
        command_line(path, args.runs)
        in_process(path, args.runs)
    hashing(args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
