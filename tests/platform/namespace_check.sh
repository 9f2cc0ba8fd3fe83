#!/usr/bin/env bash
# namespace_check.sh reset|empty DIR: the native test run's namespace.
#   reset: removes what an earlier run left, so that this run starts empty.
#   empty: passes when the directory holds no object: after a run that kills
#          processes at every step, nothing of theirs may be left behind.
# It only lists; it never uses the library (which would reclaim dead objects
# itself and hide a leak).
set -euo pipefail
mode="$1" dir="$2"
case "$mode" in
  reset) rm -rf -- "$dir"; echo "namespace $dir reset" ;;
  empty)
    if [ ! -d "$dir" ]; then echo "namespace $dir was never made"; exit 0; fi
    left=$(find "$dir" -mindepth 1 -maxdepth 1 -printf '%f %s bytes\n')
    if [ -n "$left" ]; then
      echo "objects left in $dir after the run:"; echo "$left"; exit 1
    fi
    echo "namespace $dir holds no object"; rmdir -- "$dir" ;;
  *) echo "usage: $0 reset|empty DIR" >&2; exit 2 ;;
esac
