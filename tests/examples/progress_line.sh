#!/usr/bin/env bash
# progress_line.sh DEMO
#
# The messaging demo's progress line: into a file it must print plain lines
# only (no carriage return) and each round's final count as a line of its
# own; on a terminal (a pseudo-terminal made by script(1)) it rewrites the
# line in place with carriage returns.
set -euo pipefail
demo="$1"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
fail=0
timeout 120 "$demo" >"$tmp/file.out" 2>&1 || { cat "$tmp/file.out"; echo "the demo failed"; exit 1; }
if grep -q $'\r' "$tmp/file.out"; then
  echo "into a file the demo printed carriage returns:"; od -c "$tmp/file.out" | head -20; fail=1
fi
grep -qE '^  sent +2000 / 2000, answered +2000$' "$tmp/file.out" ||
  { echo "into a file the first round's count is not a line of its own:"; cat "$tmp/file.out"; fail=1; }
timeout 120 script -qec "$demo" /dev/null >"$tmp/tty.out" 2>&1 ||
  { cat "$tmp/tty.out"; echo "the demo failed on a terminal"; exit 1; }
grep -q $'\r  sent' "$tmp/tty.out" ||
  { echo "on a terminal the demo did not rewrite its progress line"; fail=1; }
exit "$fail"
