#!/usr/bin/env bash
# Creates (or reuses) .venv/peer-py3.X, the environment of the peer backtester that
# the peer benchmark compares with: hftbacktest, with the numba it was measured
# with (pinned below). It lives apart from ours because hftbacktest needs
# numpy<2.3 and its own numba. Run it, or source it to get PEER_PY (that
# environment's interpreter). Set PYTHON=/path/to/python3.1x to choose the
# interpreter (3.12 preferred; hftbacktest needs 3.11 or newer).

PEER_REQUIREMENTS=("hftbacktest==2.4.4" "numba==0.68.1")

_peer_env_main() {
    source "$(dirname "${BASH_SOURCE[0]}")/env.sh" || return 1
    local base_python version venv
    base_python="$(find_python)" || return 1
    version="$("$base_python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')" || return 1
    if ! "$base_python" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
        echo "hftbacktest needs Python 3.11 or newer, $base_python is $version; set PYTHON=/path/to/python3.12" >&2
        return 1
    fi
    venv="$ROOT/.venv/peer-py$version"
    if [ ! -x "$venv/bin/python" ]; then
        echo "==> creating $venv with $base_python"
        "$base_python" -m venv "$venv" || return 1
    fi
    PEER_PY="$venv/bin/python"
    # pip only when a pinned version is missing: a reused environment costs nothing
    if ! "$PEER_PY" - "${PEER_REQUIREMENTS[@]}" <<'EOF' 2>/dev/null
import sys
from importlib.metadata import version
sys.exit(any(version(name) != wanted for name, wanted in (r.split("==") for r in sys.argv[1:])))
EOF
    then
        echo "==> installing ${PEER_REQUIREMENTS[*]} into $venv"
        "$PEER_PY" -m pip install -q --disable-pip-version-check "${PEER_REQUIREMENTS[@]}" || return 1
    fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -euo pipefail
    _peer_env_main
    echo "$PEER_PY"
else
    _peer_env_main
fi
