#!/usr/bin/env bash
# Builds the module into .venv/ and runs the test suite; extra arguments go to pytest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
cd "$ROOT"
step "running the test suite"
"$VENV_PY" -m pytest "$@"
