#!/usr/bin/env bash
# make soak MINUTES=10: 8 sender processes x 4 threads posting to one name
# while the receiver under it is replaced every 30 s (every other time by
# SIGKILL); each second the memory and descriptors of every process and the
# objects in the namespace. Runs the optimised native build (the sanitizers'
# own memory would hide the library's). Writes build/soak/soak.csv, the
# table to build/soak/soak.txt (make reliability shows its figures) and, with
# matplotlib, build/soak/soak.png.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target soak
mkdir -p build/soak
status=0
build/native-release/bin/soak --target=native --seconds=$((minutes * 60)) \
  --csv=build/soak/soak.csv | tee build/soak/soak.txt || status=1
# Debian's python3, whose matplotlib setup.sh installs (a python3 earlier on
# the PATH may be another one without it).
plotter=/usr/bin/python3
[ -x "$plotter" ] || plotter=python3
"$plotter" scripts/soak_plot.py build/soak/soak.csv build/soak/soak.png || status=1
exit "$status"
