#!/usr/bin/env bash
# check_exports.sh DLL MSVC-TARGET [HEADER [EXPECTED [EXPECTED-PLAIN-ONLY]]]
#
# Holds the DLL's export table to the functions the public header declares,
# as scripts/export_names.py derives them with clang (EXPECTED of them, 27
# unless given, under both names; EXPECTED-PLAIN-ONLY, 6 unless given, under
# their plain name alone):
#   - exactly two names per function of the first kind: its plain C name and
#     its MSVC-decorated name for MSVC-TARGET, both at one address;
#   - exactly the plain name of each plain-only function;
#   - no other name;
#   - ShareMemoryDestroy and SessionManagerDestroy at one address (the one
#     destroy entry point);
#   - imports from system DLLs only.
# HEADER defaults to the repository's include/sessionlink/sessionlink.h; the
# negative test passes an altered copy.
set -euo pipefail
dll="$1"
target="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
header="${3:-$root/include/sessionlink/sessionlink.h}"
expected="${4:-27}"
expected_plain_only="${5:-12}"
fail=0

derive() {
  python3 "$root/scripts/export_names.py" --target "$target" --header "$header" \
    --expect "$expected" --expect-plain-only "$expected_plain_only" "$@"
}
derived=$(derive --list) || { echo "could not derive the exported names"; exit 1; }
plain_only=$(derive --list-plain-only) || { echo "could not derive the exported names"; exit 1; }

# "name rva" for each export of the DLL.
exports=$(llvm-readobj --coff-exports "$dll" |
          awk '/Name:/ { n = $2 } /RVA:/ { print n, $2 }')
[ -n "$exports" ] || { echo "no export table in $dll"; exit 1; }
rva_of() { awk -v n="$1" '$1 == n { print $2 }' <<<"$exports"; }

while read -r plain decorated; do
  p=$(rva_of "$plain"); d=$(rva_of "$decorated")
  [ -n "$p" ] || { echo "missing export: $plain"; fail=1; }
  [ -n "$d" ] || { echo "missing export: $decorated (decorated $plain)"; fail=1; }
  if [ -n "$p" ] && [ -n "$d" ] && [ "$p" != "$d" ]; then
    echo "$plain ($p) and $decorated ($d) differ in address"; fail=1
  fi
done <<<"$derived"

while read -r plain; do
  [ -n "$plain" ] || continue
  [ -n "$(rva_of "$plain")" ] || { echo "missing export: $plain (plain only)"; fail=1; }
done <<<"$plain_only"

# Every name in the table is one of the derived ones.
known=$(tr ' ' '\n' <<<"$derived"; echo "$plain_only")
while read -r name _; do
  grep -qxF -- "$name" <<<"$known" || { echo "exported but not declared in the header: $name"; fail=1; }
done <<<"$exports"

count=$(wc -l <<<"$exports")
want_count=$(( $(wc -l <<<"$derived") * 2 + $(grep -c . <<<"$plain_only" || true) ))
if [ "$count" -ne "$want_count" ]; then
  echo "export table has $count names, expected $want_count"; fail=1
fi

if [ "$(rva_of ShareMemoryDestroy)" != "$(rva_of SessionManagerDestroy)" ]; then
  echo "ShareMemoryDestroy and SessionManagerDestroy are not one entry point"; fail=1
fi

imports=$(llvm-readobj --coff-imports "$dll" | awk '/Name:/ && /\.dll/ { print tolower($2) }' | sort -u)
for i in $imports; do
  case "$i" in
    kernel32.dll|user32.dll|msvcrt.dll) ;;
    *) echo "imports a non-system DLL: $i"; fail=1 ;;
  esac
done

if [ "$fail" -eq 0 ]; then
  pairs=$(wc -l <<<"$derived")
  echo "$(basename "$dll"): $count names ($pairs plain and $pairs decorated for $target, each pair" \
       "at one address; plain only: $(echo $plain_only)); imports: $(echo $imports)"
fi
exit "$fail"
