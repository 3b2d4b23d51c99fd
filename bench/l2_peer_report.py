"""Prints the JSON line of bench/l2_peer_hftbacktest.py as the tables the docs show."""

from __future__ import annotations

import json
import sys


def main() -> int:
    lines = [line for line in sys.stdin.read().splitlines() if line.startswith("{")]
    if not lines:
        raise SystemExit("CHECK FAILED: the peer printed no result")
    result = json.loads(lines[-1])
    print(f"{result['source']}: {result['rows']:,} MBO rows, {result['l2_rows']:,} level-2 rows ({result['peer']})")
    print("| queue model | ours, compiled quoter, tables included | fills | hftbacktest L2 (numba loop) | fills |")
    print("|---|---|---|---|---|")
    for row in result["speed"]:
        print(f"| {row['model']} | {row['ours_s'] * 1e3:.1f} ms | {row['our_fills']:,} | "
              f"{row['median_s'] * 1e3:.1f} ms ({row['median_s'] / row['ours_s']:.1f}x ours) | {row['fills']:,} |")
    print("\n| queue model | placements | filled by ours | by hftbacktest | filled or not alike | "
          "filled at the same time | hftbacktest earlier: at a print, at a crossing |")
    print("|---|---|---|---|---|---|---|")
    for row in result["cross_check"]:
        print(f"| {row['model']} | {row['placements']:,} | {row['ours_filled']:,} | {row['theirs_filled']:,} | "
              f"{row['agree_filled_or_not']:.1%} | {row['both_filled_same_time']:,} of {row['both_filled']:,} | "
              f"{row['theirs_earlier_at_print']}, {row['theirs_earlier_at_crossing']} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
