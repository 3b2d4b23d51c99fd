#!/usr/bin/env bash
# Builds the module into .venv/ and runs the simulator benchmark: ns per row of the
# order-overlay simulator with no orders, with 10 resting orders, and stopping at
# every top-of-book change, against the engine's batch replay of the same book, on
# the seeded benchmark stream and on the recorded files in $MBOSIM_DATA (default
# ../shared/data); extra arguments (--events N, --seed S) go to bench/simulator_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/simulator_bench.py" "$@"
