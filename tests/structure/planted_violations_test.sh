#!/usr/bin/env bash
# planted_violations_test.sh CHECKER SRC: the structure check fails on each
# kind of offence planted in a copy of the tree, naming the planted file, and
# passes on the copy as it is.
set -euo pipefail
checker="$1"
src="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$src" "$work/clean"
if ! out=$(bash "$checker" "$work/clean" 2>&1); then
  echo "FAIL: the unplanted copy fails: $out"; exit 1
fi

# file to plant (relative to src) | its one line
cases=(
  "manager/planted.cpp|#include <windows.h>"
  "api/planted.cpp|#include <process.h>"
  "object_holders/planted.h|#include <unistd.h>"
  "queue/planted.cpp|  #  include <sys/mman.h>"
  "packet/planted.cpp|#include <pthread.h>"
  "session/planted.cpp|#include <linux/futex.h>"
  "manager/planted.h|#include \"platform/win32/win32_calls.h\""
  "api/planted.h|#include \"platform/posix/unique_fd.h\""
  "object_holders/planted.cpp|#include \"platform/win32_for_tests.h\""
  "object_holders/planted.cpp|#include \"manager/session_manager.h\""
  "packet/recycling/planted.cpp|#include \"queue/share_packet_queue.h\""
  "packet/recycling/planted.h|#include <sys/mman.h>"
  "platform/posix/planted.cpp|#include \"object_holders/share_memory.h\""
)
failed=0
for entry in "${cases[@]}"; do
  path=${entry%%|*}
  line=${entry#*|}
  tree="$work/planted"
  rm -rf "$tree"
  cp -r "$work/clean" "$tree"
  printf '%s\n' "$line" >"$tree/$path"
  if out=$(bash "$checker" "$tree" 2>&1); then
    echo "FAIL: $path with '$line' passed the check"; failed=1
  elif [[ "$out" != *"$tree/$path"* ]]; then
    echo "FAIL: $path with '$line' failed without naming it: $out"; failed=1
  else
    echo "ok: $path with '$line' refused"
  fi
done
# Standard headers stay allowed outside the platform layer.
tree="$work/planted"
rm -rf "$tree"
cp -r "$work/clean" "$tree"
printf '#include <atomic>\n#include <stdint.h>\n#include <cstring>\n' >"$tree/manager/planted.cpp"
if ! out=$(bash "$checker" "$tree" 2>&1); then
  echo "FAIL: standard headers refused: $out"; failed=1
fi
exit "$failed"
