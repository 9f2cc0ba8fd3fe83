#!/usr/bin/env bash
# Builds everything and runs every test: the portable pieces and the posix
# platform backend natively under ASan/UBSan (with a bounded fuzzing run) and
# under ThreadSanitizer, clang-tidy over src/, the native suite for its
# coverage figures, then the 32-bit DLL and all its tests under Wine,
# then the 64-bit DLL and the tests that matter for it (exports, every suite
# through the DLL, the MSVC-ABI callers, 32/64-bit interop, the package)
# under 64-bit Wine.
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

cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native -j "$jobs"
reliability_figures native
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
# Static analysis of src/ over the native build's compile commands.
bash scripts/tidy.sh

cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan
ctest --preset native-tsan -j "$jobs"

# The native suite once more, built for coverage (no sanitizers): the
# figures of src/ (make coverage), and the short soak (no sanitizers here).
bash scripts/coverage.sh
reliability_figures native-coverage

# Both Windows builds first: the 64-bit tests start 32-bit programs.
for preset in windows-i686 windows-x86_64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
done

prefixes=()
stop_prefixes() {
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
  ctest --preset "$preset" -j "$jobs"
  reliability_figures "$preset"
done
