#!/usr/bin/env bash
# Builds the module into .venv/, sets up the peer's environment (hftbacktest, in
# .venv/peer-py3.X) and runs the backtest benchmark: the raw replay, the touch
# quoter compiled and interpreted, and the peer, on the ESH4 day and the AAPL hour
# in $MBOSIM_DATA (default ../shared/data) and on the seeded benchmark stream; then
# a fresh process, resting orders, the equity clock's memory and a profile; last
# what writing a result costs: the pictures and the inputs' hash
# (bench/results_bench.py). Extra arguments (--runs N, --events N, --seed S,
# --no-peer) go to bench/backtest_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
case " $* " in
    *" --no-peer "*) "$VENV_PY" "$ROOT/bench/backtest_bench.py" "$@" ;;
    *) source "$ROOT/scripts/bench-peer-env.sh"
       PEER_PYTHON="$PEER_PY" "$VENV_PY" "$ROOT/bench/backtest_bench.py" "$@" ;;
esac
echo "==> what writing a result costs: the pictures and the inputs' hash (bench/results_bench.py)"
"$VENV_PY" "$ROOT/bench/results_bench.py"
