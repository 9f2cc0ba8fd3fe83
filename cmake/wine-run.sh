#!/usr/bin/env bash
# wine-run.sh PREFIX PROGRAM ARGS...: runs a Windows program under the build's
# private Wine prefix (booted beforehand by scripts/wine-prefix.sh).
#
# Wine 8 itself sometimes dies of SIGSEGV when a process exits while one of its
# threads is still being set up (googletest starts such a thread at start-up,
# so a test that takes no time at all can hit it). That crash is inside Wine's
# own Unix code, after the program has finished. A fault in the program is
# never reported like that: Wine turns it into an exit code (an access
# violation ends the process with 0xC0000005, seen here as 5). So a run that
# ends by SIGSEGV is repeated once, and says so, but only when its output
# shows that the program itself finished: googletest's closing
# "[  PASSED  ]" line with no failed test, or a listing of the tests
# (--gtest_list_tests, which runs no test and is checked whole by ctest).
# Any other run that ends by SIGSEGV stands as it ended, so that a real crash
# of a program, at exit or before, is never hidden by a second run.
export WINEPREFIX="$1"
shift
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="

# A 64-bit program goes straight to Wine's 64-bit loader. `wine` starts the
# 32-bit one, which hands a 64-bit program over by re-executing itself, and
# under load that hand-over sometimes fails before the program runs
# ("Application could not be started").
pe_machine() {  # the PE header's machine field, in hex; empty if not a PE file
  local offset
  offset=$(od -An -tu4 -j60 -N4 "$1" 2>/dev/null | tr -d ' ') || return 0
  [ -n "$offset" ] && od -An -tx2 -j$((offset + 4)) -N2 "$1" 2>/dev/null | tr -d ' '
}
loader=wine
if [ -f "$1" ] && [ "$(pe_machine "$1")" = 8664 ]; then
  if command -v wine64 >/dev/null 2>&1; then
    loader=wine64
  elif [ -x /usr/lib/wine/wine64 ]; then
    loader=/usr/lib/wine/wine64
  fi
fi
readonly killed_by_sigsegv=139
listing=false
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=true
done
# run_finished: the output shows the program's own end (see above).
run_finished() {
  if grep -q '^\[  FAILED  \]' "$output"; then
    return 1
  fi
  "$listing" || grep -q '^\[  PASSED  \] ' "$output"
}
output=$(mktemp)
trap 'rm -f "$output"' EXIT
for attempt in 1 2; do
  "$loader" "$@" | tee "$output"
  status=${PIPESTATUS[0]}
  if [ "$status" -ne "$killed_by_sigsegv" ] || [ "$attempt" -eq 2 ] || ! run_finished; then
    exit "$status"
  fi
  echo "wine-run: Wine crashed after the program ran (SIGSEGV); running it once more" >&2
done
