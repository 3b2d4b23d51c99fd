#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer (g++) into
# its own environment (.venv/asan-pyX.Y) and build directory (build/asan-<wheel tag>),
# then runs the whole test suite with the sanitizer runtime preloaded. Fails on a
# test failure and on any sanitizer report, even one from a child process whose
# exit status a test ignores. Arguments go to pytest instead of the default tests/.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

export CXX="${CXX:-g++}"  # the preloaded runtime below is g++'s
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-2}"
VENV_PREFIX="asan-" build_module \
    -C "build-dir=build/asan-{wheel_tag}" -C cmake.define.MBO_SANITIZE=ON -C install.strip=false

preload=""
for lib in libasan.so libubsan.so; do
    path="$("$CXX" -print-file-name="$lib")"
    [ -f "$path" ] || { echo "sanitizer runtime $lib not found for $CXX" >&2; exit 1; }
    preload="${preload:+$preload:}$path"
done

reports="$(mktemp -d)"
trap 'rm -rf "$reports"' EXIT
cd "$ROOT"
[ "$#" -gt 0 ] || set -- tests/
echo "==> running tests under ASan + UBSan"
# ASan reports go to files (checked below); UBSan writes to stderr, so pytest
# captures only Python-level output and a report survives the abort that follows it.
status=0
LD_PRELOAD="$preload" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan" \
UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
    "$VENV_PY" -m pytest -p no:cacheprovider --capture=sys "$@" || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "==> sanitizer reports:" >&2
    cat "$reports"/* >&2
    exit 1
fi
exit "$status"
