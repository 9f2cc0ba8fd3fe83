#!/usr/bin/env bash
# Builds the DLL and runs the demo under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 --target share_memory_demo >/dev/null
prefix="$PWD/build/windows-i686/wineprefix"
scripts/wine-prefix.sh boot "$prefix"
trap 'scripts/wine-prefix.sh stop "$prefix"' EXIT
cmake/wine-run.sh "$prefix" build/windows-i686/bin/share_memory_demo.exe
