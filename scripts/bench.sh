#!/usr/bin/env bash
# Builds the module into .venv/ and runs the replay benchmark; extra arguments
# (--events N, --seed S) go to bench/replay_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/replay_bench.py" "$@"
