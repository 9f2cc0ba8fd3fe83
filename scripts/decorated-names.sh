#!/usr/bin/env bash
# Prints "plain-name decorated-name" for every exported function, deriving the
# decorated (MSVC C++) name from the declarations in the public header with
# clang's MSVC mangler, so that nobody mangles by hand.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

names=$(grep -oE 'SESSIONLINK_CALL [A-Za-z]+\(' "$root/include/sessionlink/sessionlink.h" |
        sed -E 's/SESSIONLINK_CALL ([A-Za-z]+)\(/\1/')
{
  echo '#define SESSIONLINK_CXX_LINKAGE'
  echo '#define SESSIONLINK_BUILDING'
  echo '#include "sessionlink/sessionlink.h"'
  echo 'void* sessionlink_refs[] = {'
  for n in $names; do echo "  (void*)&$n,"; done
  echo '};'
} > "$tmp/refs.cpp"
clang++ --target=i686-pc-windows-msvc -D_WIN32 -I"$root/include" -c "$tmp/refs.cpp" -o "$tmp/refs.o"
llvm-nm "$tmp/refs.o" | awk '$1 == "U" { print $2 }' > "$tmp/decorated"
for n in $names; do
  d=$(grep -E "^\?$n@@" "$tmp/decorated")
  echo "$n $d"
done
