#!/usr/bin/env bash
# Builds the module into .venv/ and runs the backtest benchmark: rows per second of
# the simulator's raw replay and of backtests with the market maker, and where the
# time goes, on the seeded benchmark stream and on the AAPL hour in $MBOSIM_DATA
# (default ../shared/data); extra arguments (--events N, --seed S, --repeat R) go to
# bench/backtest_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/backtest_bench.py" "$@"
