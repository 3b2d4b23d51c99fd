#!/usr/bin/env bash
# Builds the module into .venv/ and runs the reader benchmark on the recorded files
# in $MBOSIM_DATA (default ../shared/data): speed on 5 million records, peak memory
# on 50 million (the first run writes 3.9 GB of repeated files to bench/.cache/;
# --peak-repeat 0 skips that); extra arguments go to bench/read_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/read_bench.py" "$@"
