#!/usr/bin/env bash
# planted_programs_test.sh CHECK ROOT: check_programs.sh passes on a copy of
# the programs, and refuses each offence planted in it (the gateway reaching
# into a layer of the library, the command including the gateway's code),
# naming the planted file.
set -euo pipefail
check="$1"
root="$2"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fresh() {
  rm -rf "$work/tree"; mkdir -p "$work/tree/tools"
  cp -r "$root/gateway" "$work/tree/gateway"
  cp -r "$root/tools/sessionlink" "$work/tree/tools/sessionlink"
}
fresh
bash "$check" "$work/tree" >/dev/null || { echo "FAIL: the unaltered copy is refused"; exit 1; }
plant() {  # plant NAME FILE LINE
  fresh
  printf '%s\n' "$3" >>"$work/tree/$2"
  local out
  if out=$(bash "$check" "$work/tree"); then echo "FAIL: $1 passes"; exit 1; fi
  case "$out" in *"$2"*) ;; *) echo "FAIL: $1 is refused without naming $2: $out"; exit 1 ;; esac
}
plant "the gateway reaching into the manager" gateway/gateway.cpp '#include "manager/session_manager.h"'
plant "the gateway reaching into the platform" gateway/main.cpp '#include "platform/status.h"'
plant "the command including the gateway" tools/sessionlink/main.cpp '#include "gateway/frame_codec.h"'
echo "every planted offence refused"
