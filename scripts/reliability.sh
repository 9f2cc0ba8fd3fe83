#!/usr/bin/env bash
# make reliability: the kill storm and the hostile writer at full size on
# every target and a short soak, then their figures as one table. The short
# versions of the same programs run inside make test (ctest label
# "reliability"); `make soak` runs the long soak and prints its own table.
#
#   native          kill_storm (1000 sender kills, 100 receiver kills) and
#                   hostile_writer (10^6 writes) and scribbler (10^6 writes
#                   into the object files' header pages while managers
#                   start and stop), against the ASan+UBSan .so
#   windows-i686    kill_storm on the 32-bit DLL under Wine
#   windows-x86_64  kill_storm on the 64-bit DLL under 64-bit Wine
#   mixed           the 64-bit harness with 32-bit senders and receivers,
#                   and the 32-bit harness with 64-bit ones
#   soak            natively, against the optimised .so (the sanitizers' own
#                   memory would hide the library's): RELIABILITY_SOAK_SECONDS
#                   (30) with the receiver replaced every 5 s; its series in
#                   build/reliability/soak.csv. The soak is native only: its
#                   memory and descriptor figures are read from /proc.
#
# Under Wine a process takes tens of milliseconds to start (more under load),
# so a sender's random life there spans 0-1500 ms instead of 0-400 ms.
# The runs go in parallel (each in its own namespace or with names of its
# own); their outputs are in build/reliability/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
out=build/reliability
mkdir -p "$out"
rm -f "$out"/*.txt

cmake --preset native >/dev/null
cmake --build --preset native --target kill_storm hostile_writer scribbler
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target soak
for preset in windows-i686 windows-x86_64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target kill_storm
done

prefixes=()
stop_prefixes() {
  for p in "${prefixes[@]}"; do scripts/wine-prefix.sh stop "$p"; done
}
trap stop_prefixes EXIT
for preset in windows-i686 windows-x86_64; do
  arch=""
  [ "$preset" = windows-x86_64 ] && arch=win64
  prefix="$PWD/build/$preset/wineprefix"
  prefixes+=("$prefix")
  WINEARCH="$arch" scripts/wine-prefix.sh boot "$prefix" "$PWD/build/$preset/bin/desktop_keeper.exe"
done

wine_storm=(--max-life-ms=1500 --receiver-max-life-ms=500)
w32="$PWD/build/windows-i686"
w64="$PWD/build/windows-x86_64"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
pids=()
run() {  # run NAME COMMAND...: in the background, output to build/reliability/NAME.txt
  local name="$1"
  shift
  echo "reliability: $name started"
  "$@" >"$out/$name.txt" 2>&1 &
  pids+=($!)
}
run native-storm build/native/bin/kill_storm --target=native
run native-hostile build/native/bin/hostile_writer --target=native
run native-scribbler build/native/bin/scribbler --target=native
run native-soak build/native-release/bin/soak --target=native \
  "--seconds=${RELIABILITY_SOAK_SECONDS:-30}" --restart-s=5 "--csv=$out/soak.csv"
run i686-storm cmake/wine-run.sh "$w32/wineprefix" "$w32/bin/kill_storm.exe" --target=windows-i686 "${wine_storm[@]}"
run x86_64-storm cmake/wine-run.sh "$w64/wineprefix" "$w64/bin/kill_storm.exe" --target=windows-x86_64 "${wine_storm[@]}"
run mixed-64-storm cmake/wine-run.sh "$w64/wineprefix" "$w64/bin/kill_storm.exe" --target=mixed-64-with-32 \
  "--peer=Z:$w32/bin/kill_storm.exe" "${wine_storm[@]}"
run mixed-32-storm cmake/wine-run.sh "$w64/wineprefix" "$w32/bin/kill_storm.exe" --target=mixed-32-with-64 \
  "--peer=Z:$w64/bin/kill_storm.exe" "${wine_storm[@]}"
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done

echo
echo "Reliability figures ($(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) processors, commit $(git rev-parse --short HEAD 2>/dev/null || echo '?'), load average $load_before at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end):"
python3 scripts/reliability_table.py "$out"/*.txt || status=1
for f in "$out"/*.txt; do
  if grep -q '^FAILED' "$f"; then
    echo
    echo "--- $f"
    grep '^FAILED' "$f" | head -20
  fi
done
exit "$status"
