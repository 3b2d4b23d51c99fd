# Sourced by the other scripts: finds a CPython (3.12 preferred, 3.10 or newer
# accepted), makes a virtual environment for it under .venv/ and builds the
# module into it. Set PYTHON=/path/to/python to choose the interpreter and
# VENV_PREFIX to use .venv/${VENV_PREFIX}pyX.Y instead of .venv/pyX.Y.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STARTED="$SECONDS"

step() {  # says what comes next, with the seconds since the script started
    echo "==> $* ($((SECONDS - STARTED)) s)"
}

# Runs a command whose output only matters when it fails: says what it is doing,
# prints a line every 30 s while it works, and its output if it fails.
quietly() {
    local what="$1" log pid waited=0 status=0
    shift
    step "$what"
    log="$(mktemp)"
    "$@" >"$log" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        sleep 1
        waited=$((waited + 1))
        if [ $((waited % 30)) -eq 0 ]; then echo "    ... still $what ($waited s)"; fi
    done
    wait "$pid" || status=$?
    if [ "$status" -ne 0 ]; then
        cat "$log" >&2
        echo "==> failed: $what" >&2
    fi
    rm -f "$log"
    return "$status"
}

# The packages of an optional group of pyproject.toml ("test", "docs"), one per line.
extra() {
    "$VENV_PY" -c 'import sys, tomllib; print("\n".join(tomllib.load(open(sys.argv[1], "rb"))["project"]["optional-dependencies"][sys.argv[2]]))' \
        "$ROOT/pyproject.toml" "$1"
}

python_ok() {  # usable interpreter of version 3.10 or newer?
    "$1" -c 'import sys, venv; sys.exit(sys.version_info < (3, 10))' >/dev/null 2>&1
}

find_python() {
    if [ -n "${PYTHON:-}" ]; then
        python_ok "$PYTHON" || { echo "PYTHON=$PYTHON is not a CPython 3.10 or newer" >&2; return 1; }
        echo "$PYTHON"; return 0
    fi
    local candidates=(python3.12)
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    if command -v pyenv >/dev/null 2>&1; then pyenv_root="$(pyenv root)"; fi
    candidates+=("$pyenv_root"/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12)
    candidates+=(python3 python3.13 python3.11 python3.10 "$pyenv_root"/versions/3.1[0-9]*/bin/python3)
    local c
    for c in "${candidates[@]}"; do
        if python_ok "$c"; then command -v "$c" 2>/dev/null || echo "$c"; return 0; fi
    done
    echo "no CPython 3.10 or newer found; set PYTHON=/path/to/python3.12" >&2
    return 1
}

# Creates (or reuses) the environment and installs the build tools into it.
# Sets VENV_PY to the environment's interpreter.
make_venv() {
    local base_python version venv
    base_python="$(find_python)" || return 1
    version="$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
    venv="$ROOT/.venv/${VENV_PREFIX:-}py$version"
    if [ ! -x "$venv/bin/python" ]; then
        step "creating $venv with $base_python"
        "$base_python" -m venv "$venv" || return 1
    fi
    VENV_PY="$venv/bin/python"
    quietly "installing the build tools and test dependencies into $venv" \
        "$VENV_PY" -m pip install --disable-pip-version-check \
        "scikit-build-core>=0.10" "pybind11>=3.0,<4" "cmake>=3.18" ninja \
        "numpy>=1.24" "pytest>=8" "pytest-timeout>=2.3" || return 1
}

# make_venv, then builds the project into the environment, together with the
# reference engine module that tests and benchmarks compare with. Arguments go
# to pip install.
build_module() {
    make_venv || return 1
    quietly "building mbosim with its C++ core and installing it with its dependencies (the first time: minutes)" \
        "$VENV_PY" -m pip install --disable-pip-version-check --no-build-isolation \
        -C cmake.define.MBO_REFERENCE_MODULE=ON "$ROOT" "${@}" || return 1
}
