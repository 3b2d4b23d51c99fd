#!/usr/bin/env bash
# Builds the module into .venv/ and runs the long memory soak (50 million events by
# default, several minutes); extra arguments (--events N, --seed S) go to bench/soak.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/bench/soak.py" "$@"
