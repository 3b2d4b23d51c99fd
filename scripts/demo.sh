#!/usr/bin/env bash
# Builds the module into .venv/ and runs the demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
"$VENV_PY" "$ROOT/examples/demo.py"
