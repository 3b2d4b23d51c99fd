#!/usr/bin/env bash
# Builds the module into .venv/ and runs the reader benchmark on the recorded files
# in $MBOSIM_DATA (default ../shared/data); extra arguments go to bench/read_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/read_bench.py" "$@"
