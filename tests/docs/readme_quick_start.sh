#!/usr/bin/env bash
# readme_quick_start.sh SOURCE-DIR
#
# The README's Linux quick start and its program, and the Python package's
# offline install over that library (docs/python.md), as a user runs them
# from a checkout: the tracked files (as they are in the work tree) copied into a
# scratch folder, the marked blocks run there by scripts/docs_check.py.
set -euo pipefail
source_dir="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
(cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$tmp")
cd "$tmp"
timeout 540 python3 scripts/docs_check.py --timeout 500 \
  --only linux-quick-start --only c-example --only python-offline-install README.md docs/python.md
