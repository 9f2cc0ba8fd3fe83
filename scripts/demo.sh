#!/usr/bin/env bash
# Builds the DLL and the demos, then runs them under Wine: first two processes
# sharing a named region, then two processes exchanging packets through their
# session managers, with round-trip times and throughput; then both again
# natively on Linux (the messaging figures there are the library's own).
#
# With --native-only (make demo-native) it runs only the Linux demos, from a
# plain release build (build/demo-native: the default compiler, no tests, no
# GoogleTest), and installs nothing: cmake and a C/C++ compiler suffice.
set -euo pipefail
cd "$(dirname "$0")/.."
native_demos() {
  echo "== shared-memory region between two processes, natively on Linux =="
  "$1/bin/linux_share_memory_demo"
  echo
  echo "== messaging between two processes, natively on Linux =="
  "$1/bin/linux_messaging_demo"
}
if [ "${1:-}" = --native-only ]; then
  cmake -S . -B build/demo-native -DCMAKE_BUILD_TYPE=Release -DSESSIONLINK_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build build/demo-native --target linux_share_memory_demo linux_messaging_demo \
    -j "$(nproc)" >/dev/null
  native_demos build/demo-native
  exit 0
fi
bash scripts/setup.sh
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 --target share_memory_demo messaging_demo >/dev/null
prefix="$PWD/build/windows-i686/wineprefix"
scripts/wine-prefix.sh boot "$prefix"
trap 'scripts/wine-prefix.sh stop "$prefix"' EXIT
echo "== shared-memory region between two processes =="
cmake/wine-run.sh "$prefix" build/windows-i686/bin/share_memory_demo.exe
echo
echo "== messaging between two processes =="
cmake/wine-run.sh "$prefix" build/windows-i686/bin/messaging_demo.exe

# The two demos' Linux counterparts, natively: an optimised build without
# sanitizers, so that the messaging figures sit beside the Wine ones above.
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target linux_share_memory_demo linux_messaging_demo \
  >/dev/null
echo
native_demos build/native-release
