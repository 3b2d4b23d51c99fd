#!/usr/bin/env bash
# Builds the module and the reference engine into .venv/ and the native benchmark
# into build/native/, then runs the replay benchmark on both engines and the native
# one on the same stream; extra arguments (--events N, --seed S) go to
# bench/replay_bench.py.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
build_module
echo "==> building the native benchmark"
export PATH="$(dirname "$VENV_PY"):$PATH"  # cmake and ninja from the environment
cmake -S "$ROOT" -B "$ROOT/build/native" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DMBO_BUILD_BINDINGS=OFF -DMBO_NATIVE_BENCH=ON >/dev/null
cmake --build "$ROOT/build/native" >/dev/null
"$VENV_PY" "$ROOT/bench/replay_bench.py" --native "$ROOT/build/native/bench/native_replay" "$@"
