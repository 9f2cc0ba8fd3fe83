#!/usr/bin/env bash
# run_embedded.sh SOURCE-DIR CC CXX
#
# Configures tests/embed/consumer (a project that add_subdirectory()s the
# source tree) with CC and CXX, without GoogleTest, builds it and runs the
# shared-memory demo linked both ways: against sessionlink::sessionlink and
# against sessionlink::sessionlink_static.
set -euo pipefail
source_dir="$1" cc="$2" cxx="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cmake -S "$source_dir/tests/embed/consumer" -B "$tmp" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DSESSIONLINK_SOURCE_DIR="$source_dir" \
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; echo "the embedding project did not configure"; exit 1; }
cmake --build "$tmp" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; echo "the embedding project did not build"; exit 1; }

fail=0
for program in demo_shared demo_static; do
  if out=$(timeout 120 "$tmp/$program" 2>&1); then
    echo "$program: $out"
  else
    echo "$program failed: $out"; fail=1
  fi
  grep -qxF '[reader] reads: "hello from the writer"' <<<"$out" ||
    { echo "$program: the reader did not read the writer's text"; fail=1; }
done
linked=$(ldd "$tmp/demo_shared" | awk '/libsessionlink/ { print $3 }')
[ "$linked" = "$tmp/sessionlink/bin/libsessionlink.so.0.1" ] ||
  { echo "demo_shared loads '$linked', not the embedded build's library"; fail=1; }
if ldd "$tmp/demo_static" | grep -q libsessionlink; then
  echo "demo_static loads libsessionlink"; fail=1
fi
exit "$fail"
