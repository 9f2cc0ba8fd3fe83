#!/usr/bin/env bash
# planted_access_test.sh SOURCE COMPILER FLAGS...: the thread-safety analysis,
# with the flags the library is built with, refuses each planted case of
# SOURCE (an access without the lock that guards it, a lock taken twice) at
# the planted line and as a thread-safety error, and accepts SOURCE with none
# planted.
set -euo pipefail
source="$1"
compiler="$2"
shift 2
flags=("$@")
file=$(basename "$source")
file=${file//./\\.}
compile() {
  timeout 120 "$compiler" "${flags[@]}" -fsyntax-only "$@" "$source" 2>&1
}

if ! out=$(compile); then
  echo "FAIL: nothing planted, and it does not compile:"
  echo "$out"
  exit 1
fi

failed=0
count=0
while IFS=: read -r line rest; do
  name=${rest##*planted: }
  count=$((count + 1))
  # The cases are numbered in the order they appear in the file.
  if out=$(compile -DPLANTED="$count"); then
    echo "FAIL: $name (line $line) compiles"
    failed=1
  elif ! grep -Eq "^[^:]*$file:$line:[0-9]+: error: .*\[-Werror,-Wthread-safety" <<<"$out"; then
    echo "FAIL: $name refused, but not as a thread-safety error at line $line:"
    echo "$out"
    failed=1
  else
    echo "ok: $name refused at line $line"
  fi
done < <(grep -n "// planted: " "$source" | grep -v "^[0-9]*: *//")

if [ "$count" -eq 0 ]; then
  echo "FAIL: no planted case found in $source"
  exit 1
fi
exit "$failed"
