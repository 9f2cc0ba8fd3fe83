#!/usr/bin/env bash
# clang-tidy (checks in the root .clang-tidy) over every source of src/ that
# the native build compiles, and the src/ headers they include. Needs the
# native build's compile_commands.json (cmake --preset native). Prints each
# finding; fails on any.
set -euo pipefail
cd "$(dirname "$0")/.."
db=build/native
tidy=$(command -v clang-tidy-14 || command -v clang-tidy)
mkdir -p "$db/tidy"
python3 - "$db/compile_commands.json" "$PWD/src/" > "$db/tidy/files.txt" <<'PY'
import json, sys
files = {e["file"] for e in json.load(open(sys.argv[1])) if e["file"].startswith(sys.argv[2])}
print("\n".join(sorted(files)))
PY
count=$(wc -l < "$db/tidy/files.txt")
# One file per call, in parallel; the findings of all go to one log.
# It exits non-zero on a finding (every check is an error) and also when it
# cannot run: the second without the first fails too.
status=0
xargs -P "$(nproc)" -n 1 "$tidy" -p "$db" --quiet < "$db/tidy/files.txt" \
  > "$db/tidy/findings.txt" 2> "$db/tidy/stderr.txt" || status=$?
findings=$(grep -E "^[^ ]+:[0-9]+:[0-9]+: (warning|error):" "$db/tidy/findings.txt" | sort -u || true)
if [ -n "$findings" ]; then
  cat "$db/tidy/findings.txt"
  echo "clang-tidy: $(echo "$findings" | wc -l) finding(s) in src/ (checks: .clang-tidy)" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  tail -20 "$db/tidy/stderr.txt" >&2
  echo "clang-tidy: failed to run (status $status), see $db/tidy/stderr.txt" >&2
  exit 1
fi
echo "clang-tidy: $count sources of src/ and their headers, no finding"
