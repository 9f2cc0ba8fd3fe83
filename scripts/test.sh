#!/usr/bin/env bash
# Builds everything and runs every test: the portable pieces and the posix
# platform backend natively under ASan/UBSan (with a bounded fuzzing run) and
# under ThreadSanitizer, then the DLL and its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake --preset native >/dev/null
cmake --build --preset native
ctest --preset native -j "$jobs"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

cmake --preset native-tsan >/dev/null
cmake --build --preset native-tsan
ctest --preset native-tsan -j "$jobs"

cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686
prefix="$PWD/build/windows-i686/wineprefix"
scripts/wine-prefix.sh boot "$prefix" "$PWD/build/windows-i686/bin/desktop_keeper.exe"
trap 'scripts/wine-prefix.sh stop "$prefix"' EXIT
ctest --preset windows-i686 -j "$jobs"
