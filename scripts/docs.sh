#!/usr/bin/env bash
# Builds the documentation site into build/site/ with MkDocs (Material theme) and
# mkdocstrings, strictly: a broken link, anchor or reference fails the build. The
# pages' code runs in the test suite (tests/test_docs.py). Extra arguments go to
# `mkdocs build`, e.g. --site-dir DIR.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
make_venv
mapfile -t packages < <(extra docs)
quietly "installing MkDocs, its Material theme and mkdocstrings" \
    "$VENV_PY" -m pip install --disable-pip-version-check "${packages[@]}"
cd "$ROOT"
step "building the site into build/site/"
NO_MKDOCS_2_WARNING=1 "$VENV_PY" -m mkdocs build --strict "$@"
echo "==> open build/site/index.html"
