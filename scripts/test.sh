#!/usr/bin/env bash
# Builds everything and runs every test: the portable pieces and the posix
# platform backend natively under ASan/UBSan (with a bounded fuzzing run) and
# under ThreadSanitizer, clang-tidy over src/, a build checked by clang's
# thread-safety analysis, the native suite for its coverage figures, then
# the 32-bit DLL and all its tests under Wine,
# then the 64-bit DLL and the tests that matter for it (exports, every suite
# through the DLL, the MSVC-ABI callers, 32/64-bit interop, the package)
# under 64-bit Wine. Between the two, a fresh clone's make dist and the
# documented commands (make fresh-check).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
# The figures of the short reliability runs (ctest label "reliability",
# tests/reliability/) of a preset, from ctest's log of its run.
reliability_figures() {
  echo "Reliability figures, short run ($1):"
  python3 scripts/reliability_table.py "build/$1/Testing/Temporary/LastTest.log" || true
}

# Each build's cases but the long ones (label "long": soaks, builds of other
# projects) run first, in one ctest; then its long cases start in a ctest of
# their own in the background, beside steps that run no timed test (fuzzing,
# analysis, builds) or beside each other, and are waited for before the next
# run of timed tests: the suites' bounded waits never share the machine with
# an extra run of ours. Never two ctest runs of one build at once: they would
# share its Testing/Temporary (LastTest.log, which the figures are read from)
# and overwrite each other's lists of discovered cases.
long_pids=()
long_presets=()
prefixes=()
side_build=""
# On the way out, also when a step failed: the long runs still going are
# ended with every test they started (each run leads a process group of its
# own), then the Wine prefixes they used.
end_runs() {
  [ -z "$side_build" ] || { kill -- "-$side_build" 2>/dev/null || true; wait "$side_build" 2>/dev/null || true; }
  for pid in "${long_pids[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for p in "${prefixes[@]}"; do scripts/wine-prefix.sh stop "$p"; done
}
trap end_runs EXIT
run_tests() {
  ctest --preset "$1" -LE long -j "$jobs"
}
start_long_tests() {
  setsid ctest --preset "$1" -L long -j "$jobs" >"build/$1/long-tests.out" 2>&1 </dev/null &
  long_pids+=("$!")
  long_presets+=("$1")
}
# Prints each build's long run as it ended; fails if any failed.
finish_long_tests() {
  local failed=0 i
  for i in "${!long_pids[@]}"; do
    local status=0
    wait "${long_pids[$i]}" || status=$?
    echo "Long cases (${long_presets[$i]}):"
    cat "build/${long_presets[$i]}/long-tests.out"
    [ "$status" -eq 0 ] || failed=1
  done
  long_pids=()
  long_presets=()
  return "$failed"
}

cmake --preset native >/dev/null
cmake --build --preset native
run_tests native
reliability_figures native
start_long_tests native
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
# Static analysis of src/ over the native build's compile commands.
bash scripts/tidy.sh
# The lock rules: the library and its tests built with clang's thread-safety
# analysis as errors (built only; the other builds run the tests, and the
# native suite checks that a planted unguarded access is refused).
cmake --preset native-tsa >/dev/null
cmake --build --preset native-tsa

cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan
finish_long_tests
run_tests native-tsan
start_long_tests native-tsan

# Both Windows builds first: the 64-bit tests start 32-bit programs.
for preset in windows-i686 windows-x86_64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done
finish_long_tests

# What a new user meets, while no timed test runs: a fresh clone of the
# committed state, make dist in it, then every documented command
# (scripts/fresh_check.sh, about two minutes). Its steps wait on Wine,
# demos and configure runs as much as on the processors, so the coverage
# build (a build only: its tests run after) goes on beside it, niced: it
# takes the processors the check leaves idle.
cmake --preset native-coverage >/dev/null
setsid nice -n 10 cmake --build --preset native-coverage >build/native-coverage-build.log 2>&1 </dev/null &
side_build=$!
bash scripts/fresh_check.sh
status=0
wait "$side_build" || status=$?
side_build=""
[ "$status" -eq 0 ] || { tail -n 60 build/native-coverage-build.log; exit 1; }

# The native suite once more, built for coverage (no sanitizers): the
# figures of src/ (make coverage), and the short soak (no sanitizers here).
bash scripts/coverage.sh
reliability_figures native-coverage

# windows-i686 keeps the prefix arch Wine picks; windows-x86_64 needs a
# 64-bit prefix, which also runs the 32-bit peers.
for preset in windows-i686 windows-x86_64; do
  arch=""
  [ "$preset" = windows-x86_64 ] && arch=win64
  prefix="$PWD/build/$preset/wineprefix"
  prefixes+=("$prefix")
  WINEARCH="$arch" scripts/wine-prefix.sh boot "$prefix" "$PWD/build/$preset/bin/desktop_keeper.exe"
  run_tests "$preset"
  reliability_figures "$preset"
done
# Both builds' long cases at once, in their own prefixes.
for preset in windows-i686 windows-x86_64; do start_long_tests "$preset"; done
finish_long_tests
