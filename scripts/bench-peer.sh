#!/usr/bin/env bash
# Builds the module into .venv/, sets up the peer's environment (hftbacktest, in
# .venv/peer-py3.X) and prints the peer's backtest figures on the ESH4 day and the
# AAPL 50-level hour in $MBOSIM_DATA (default ../shared/data): median time, fills
# and rows per second of the touch quoter on hftbacktest's L3 backtester. Extra
# arguments (files, --runs N) go to bench/peer.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
source "$ROOT/scripts/bench-peer-env.sh"
PEER_PYTHON="$PEER_PY" "$VENV_PY" "$ROOT/bench/peer.py" "$@"
