#!/usr/bin/env bash
# check_exports.sh DLL: the DLL exports every function it implements under its
# plain name and under the decorated name clang's MSVC mangler derives from
# the public header, both at one address; the one destroy entry point serves
# ShareMemoryDestroy and SessionManagerDestroy; and the DLL imports nothing
# but system DLLs.
set -euo pipefail
dll="$1"
root="$(cd "$(dirname "$0")/../.." && pwd)"
fail=0

# "name rva" for each export.
exports=$(llvm-readobj --coff-exports "$dll" |
          awk '/Name:/ { n = $2 } /RVA:/ { print n, $2 }')
rva_of() { awk -v n="$1" '$1 == n { print $2 }' <<<"$exports"; }

# The functions implemented so far; the rest of the header joins as it lands.
expected="$(grep -vE '^\s*(;|$)' "$root/tests/exports/implemented.txt")"

while read -r plain decorated; do
  want=no
  grep -qx "$plain" <<<"$expected" && want=yes
  p=$(rva_of "$plain"); d=$(rva_of "$decorated")
  if [ "$want" = yes ]; then
    if [ -z "$p" ] || [ -z "$d" ]; then
      echo "missing export: $plain / $decorated"; fail=1
    elif [ "$p" != "$d" ]; then
      echo "$plain and $decorated differ in address"; fail=1
    fi
  elif [ -n "$p$d" ]; then
    echo "exported but not listed as implemented: $plain"; fail=1
  fi
done < <("$root/scripts/decorated-names.sh")

count=$(wc -l <<<"$exports")
want_count=$(( $(wc -l <<<"$expected") * 2 ))
if [ "$count" -ne "$want_count" ]; then
  echo "export table has $count names, expected $want_count:"; echo "$exports"; fail=1
fi

if grep -qx SessionManagerDestroy <<<"$expected"; then
  if [ "$(rva_of ShareMemoryDestroy)" != "$(rva_of SessionManagerDestroy)" ]; then
    echo "ShareMemoryDestroy and SessionManagerDestroy are not one entry point"; fail=1
  fi
fi

imports=$(llvm-readobj --coff-imports "$dll" | awk '/Name:/ && /\.dll/ { print tolower($2) }' | sort -u)
for i in $imports; do
  case "$i" in
    kernel32.dll|user32.dll|msvcrt.dll) ;;
    *) echo "imports a non-system DLL: $i"; fail=1 ;;
  esac
done

[ "$fail" -eq 0 ] && echo "exports and imports as expected ($count names; imports: $(echo $imports))"
exit "$fail"
