#!/usr/bin/env bash
# Builds the module into .venv/ and runs the sweep benchmark: runs per minute of a
# 16-run sweep on Dask with 1 and 2 worker processes against a plain loop, the
# overhead per task, and the prediction for 250 days x 50 settings on 64 cores, on
# the recorded files in $MBOSIM_DATA (default ../shared/data; the committed excerpts
# when absent); extra arguments (--repeat R, --cores C, --days D, --settings S,
# --day-rows N) go to bench/sweep_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/sweep_bench.py" "$@"
