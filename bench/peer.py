"""The peer in the backtest benchmark: hftbacktest's L3 backtester running the
touch quoter on a recorded file, called from our environment.

``run_peer(path, runs=9)`` exports the file's events to hftbacktest's L3 format
(bench/peer_export.py, cached in bench/.cache/ by the file's path, size and
mtime), runs bench/peer_hftbacktest.py in the peer's own environment
(.venv/peer-py3.X, made by scripts/bench-peer-env.sh; ``PEER_PYTHON`` chooses
another interpreter) and returns its checked result: ``median_s``, ``min_s`` and
``max_s`` over the timed runs, ``compile_run_s``, ``fills``, ``volume``,
``position``, ``iterations``, ``rows`` and the checks' counts.

    python bench/peer.py [FILE ...] [--runs N]

prints the peer's median time, fills and rows per second for each file (default:
the ESH4 day and the AAPL 50-level hour in $MBOSIM_DATA, default ../shared/data).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
import peer_export  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
PEER_SCRIPT = Path(__file__).resolve().with_name("peer_hftbacktest.py")
DATA = Path(os.environ.get("MBOSIM_DATA") or ROOT.parent / "shared" / "data")
FILES = ("glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst", "lobster_AAPL_2012-06-21_0930-1030_message_50.csv")
SETUP_HINT = "run scripts/bench-peer-env.sh"


def peer_python() -> Path:
    """The peer environment's interpreter: $PEER_PYTHON, else .venv/peer-py3.12, else
    another .venv/peer-py3.X; RuntimeError when there is none."""
    chosen = os.environ.get("PEER_PYTHON")
    if chosen:
        if not Path(chosen).is_file():
            raise RuntimeError(f"PEER_PYTHON={chosen} does not exist")
        return Path(chosen)
    found = sorted((ROOT / ".venv").glob("peer-py3.*/bin/python"))
    found.sort(key=lambda p: p.parts[-3] != "peer-py3.12")  # 3.12 first
    if not found:
        raise RuntimeError(f"the peer's environment (.venv/peer-py3.X with hftbacktest) is missing: {SETUP_HINT}")
    return found[0]


def check(result: dict[str, Any], path: Path) -> None:
    """The result's own sanity (the peer script checks the book and the fills in depth)."""
    problems = []
    if result.get("fills", 0) <= 0:
        problems.append("no fills")
    if abs(result.get("position", 0)) > result.get("fills", 0):
        problems.append(f"position {result.get('position')} beyond {result.get('fills')} fills")
    if not 0 < result.get("min_s", 0) <= result.get("median_s", 0) <= result.get("max_s", 0):
        problems.append("times out of order")
    if problems:
        raise RuntimeError(f"the peer's result on {path.name} is wrong: {'; '.join(problems)}")


def run_peer(path: str | os.PathLike[str], runs: int = 9) -> dict[str, Any]:
    """Runs the touch quoter on hftbacktest over ``path`` ``runs`` times after a
    compiling run, in the peer's environment; returns its checked result.
    RuntimeError when the peer environment is missing or the peer fails a check."""
    if runs < 1:
        raise ValueError(f"runs must be at least 1, not {runs}")
    source = Path(path)
    python = peer_python()
    feed = peer_export.export(source)
    done = subprocess.run([str(python), str(PEER_SCRIPT), str(feed), "--runs", str(runs)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        lines = (done.stderr or done.stdout).strip().splitlines()
        why = lines[-1] if lines else f"exit status {done.returncode}"
        if "ModuleNotFoundError" in why:
            why += f" ({SETUP_HINT})"
        raise RuntimeError(f"the peer failed on {source.name}: {why}")
    result: dict[str, Any] = json.loads(done.stdout.strip().splitlines()[-1])
    check(result, source)
    return result


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="The peer's (hftbacktest's) touch-quoter backtest on recorded files.")
    parser.add_argument("files", nargs="*", type=Path,
                        help=f"recorded files (default: {', '.join(FILES)} in $MBOSIM_DATA or ../shared/data)")
    parser.add_argument("--runs", type=int, default=9, help="timed runs after the compiling one (default 9)")
    args = parser.parse_args(argv)
    if args.runs < 1:
        parser.error("--runs must be at least 1")
    for path in args.files:
        if not path.is_file():
            parser.error(f"{path}: no such file")
    files = args.files or [DATA / name for name in FILES]

    rows = []
    for path in files:
        if not path.is_file():
            print(f"{path.name} is not in {DATA}: skipped (set MBOSIM_DATA)")
            continue
        try:
            result = run_peer(path, args.runs)
        except (RuntimeError, OSError, ValueError) as error:
            print(f"bench-peer: error: {error}", file=sys.stderr)
            return 1
        rows.append((path.name, result))
    if not rows:
        return 0

    peer = rows[0][1]["peer"]
    print(f"\n{peer}, L3 FIFO queue model, zero latency: the touch quoter, median of {args.runs} runs "
          "after a compiling one")
    header = f"{'file':<52} {'rows':>9} {'median s':>9} {'rows/s':>11} {'fills':>7} {'position':>8} {'compile s':>9}"
    print(header)
    print("-" * len(header))
    for name, r in rows:
        print(f"{name:<52} {r['rows']:>9,} {r['median_s']:>9.3f} {r['rows'] / r['median_s']:>11,.0f} "
              f"{r['fills']:>7,} {r['position']:>8.0f} {r['compile_run_s']:>9.1f}")
    print("(min-max s: " + ", ".join(f"{r['min_s']:.3f}-{r['max_s']:.3f}" for _, r in rows)
          + "; timings on a shared machine are noisy)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
