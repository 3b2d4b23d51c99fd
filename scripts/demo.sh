#!/usr/bin/env bash
# Builds the module into .venv/, then backtests the market maker on real recorded
# data shipped with the tests: CME E-mini S&P 500 (ESH4) MBO of 2023-12-25, the
# book snapshot, the pre-open and the first 30 minutes of trading. Prints the
# summary and writes report.png, queue.png and report.html to build/demo/ (replacing
# an earlier demo's). Extra arguments go to `mbosim backtest`, e.g. --strategy
# imbalance_taker or --latency-ns 500000.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
step "backtesting the market maker on tests/data/glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst"
"$VENV_PY" -m mbosim backtest "$ROOT/tests/data/glbx-mdp3_ESH4_2023-12-25_until2330.mbo.dbn.zst" \
    --strategy market_maker --latency-ns 100000 --maker-fee 0.20 --taker-fee 0.50 \
    --plots --html --overwrite --out "$ROOT/build/demo" "$@"
bin="$(dirname "$VENV_PY")"
echo
echo "The mbosim command is installed in $bin: run"
echo "    source $bin/activate"
echo "and then, for instance, mbosim backtest --help (or call $bin/mbosim directly)."
