#!/usr/bin/env bash
# Builds the module into .venv/ and prints the level-2 figures: the grading tables
# of every queue model and the calibration in and out of sample on the ESH4 day and
# the AAPL hour in $MBOSIM_DATA (default ../shared/data) (bench/level2_bench.py,
# arguments go to it); then, in the peer's environment (.venv/peer-py3.X with
# hftbacktest), hftbacktest's level-2 backtest of the touch quoter timed beside ours,
# and its queue models cross-checked with ours on the same level-2 view
# (bench/l2_peer_export.py, bench/l2_peer_hftbacktest.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/level2_bench.py" --skip timing "$@"
source "$ROOT/scripts/bench-peer-env.sh"
data="${MBOSIM_DATA:-$ROOT/../shared/data}"
for file in glbx-mdp3_ESH4_2023-12-25.mbo.dbn.zst lobster_AAPL_2012-06-21_0930-1030_message_50.csv; do
    step "level-2 peer benchmark and cross-check: $file"
    feed="$("$VENV_PY" "$ROOT/bench/l2_peer_export.py" "$data/$file")"
    "$PEER_PY" "$ROOT/bench/l2_peer_hftbacktest.py" "$feed" | "$VENV_PY" "$ROOT/bench/l2_peer_report.py"
done
