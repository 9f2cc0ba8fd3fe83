#!/usr/bin/env bash
# Builds everything and runs every test: the portable pieces and the posix
# platform backend natively under ASan/UBSan (with a bounded fuzzing run) and
# under ThreadSanitizer, clang-tidy over src/, the native suite for its
# coverage figures, then the 32-bit DLL and all its tests under Wine,
# then the 64-bit DLL and the tests that matter for it (exports, every suite
# through the DLL, the MSVC-ABI callers, 32/64-bit interop, the package)
# under 64-bit Wine.
#
# The cases labelled `long` (soaks of many seconds) of each build run once,
# in a ctest of their own started in the background as soon as that build is
# done, beside the rest of its cases and the steps after it; the script
# waits for them all at the end and fails when any of them failed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# The long cases take a few of the job slots, the rest of their build's cases
# the others, so that no more tests run at once than one ctest -j "$jobs".
long_jobs=$((jobs > 8 ? 4 : 1))
rest_jobs=$((jobs > long_jobs ? jobs - long_jobs : 1))
long_pids=()
long_logs=()
# run_long PRESET: the build's long cases, in the background, into a log.
# First, alone, the listing (-N), which runs googletest's discovery and
# writes each binary's list of cases: two ctest runs discovering at once
# would write the same list files while the other reads them, and one of
# them could find a binary's list empty and leave its cases out silently.
run_long() {
  local log="build/$1/long-cases.log"
  ctest --preset "$1" -N >/dev/null
  ctest --preset "$1" -L long -j "$long_jobs" >"$log" 2>&1 &
  long_pids+=($!)
  long_logs+=("$log")
}
# wait_long: every background run ended; the first failure's status.
wait_long() {
  local rc=0 i
  for i in "${!long_pids[@]}"; do
    if ! wait "${long_pids[$i]}"; then
      rc=1
      echo "long cases failed (${long_logs[$i]}):"
      cat "${long_logs[$i]}"
    else
      tail -n 3 "${long_logs[$i]}"
    fi
  done
  long_pids=()
  return "$rc"
}

cmake --preset native >/dev/null
cmake --build --preset native
run_long native
ctest --preset native -LE long -j "$rest_jobs"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
# Static analysis of src/ over the native build's compile commands.
bash scripts/tidy.sh

cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan
run_long native-tsan
ctest --preset native-tsan -LE long -j "$rest_jobs"

# The native suite once more, built for coverage (no sanitizers): the
# figures of src/ (make coverage).
bash scripts/coverage.sh

# Both Windows builds first: the 64-bit tests start 32-bit programs.
for preset in windows-i686 windows-x86_64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

prefixes=()
# On every way out: the long cases ended (each is bounded by its time-out),
# then the Wine prefixes they and the rest ran in stopped.
stop_prefixes() {
  wait_long >/dev/null || true
  for p in "${prefixes[@]}"; do scripts/wine-prefix.sh stop "$p"; done
}
trap stop_prefixes EXIT
# windows-i686 keeps the prefix arch Wine picks; windows-x86_64 needs a
# 64-bit prefix, which also runs the 32-bit peers.
for preset in windows-i686 windows-x86_64; do
  arch=""
  [ "$preset" = windows-x86_64 ] && arch=win64
  prefix="$PWD/build/$preset/wineprefix"
  prefixes+=("$prefix")
  WINEARCH="$arch" scripts/wine-prefix.sh boot "$prefix" "$PWD/build/$preset/bin/desktop_keeper.exe"
  run_long "$preset"
  ctest --preset "$preset" -LE long -j "$rest_jobs"
done
wait_long
