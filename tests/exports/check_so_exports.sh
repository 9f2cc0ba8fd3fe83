#!/usr/bin/env bash
# check_so_exports.sh LIBRARY SONAME
#
# Holds libsessionlink.so's dynamic symbol table to the public header: it
# defines exactly the plain names of the functions the header declares (the
# 27 and the plain-only ones, as scripts/export_names.py derives them with
# clang), and nothing else; its soname is SONAME.
set -euo pipefail
so="$1"
soname="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
header="$root/include/sessionlink/sessionlink.h"
derive() {
  python3 "$root/scripts/export_names.py" --target x86_64-pc-windows-msvc --header "$header" "$@"
}
want=$( (derive --list | awk '{ print $1 }'; derive --list-plain-only) | sort)
got=$(nm -D --defined-only "$so" | awk '{ print $3 }' | sort)
fail=0
if [ "$got" != "$want" ]; then
  echo "$(basename "$so") does not define exactly the header's functions:"
  diff <(echo "$want") <(echo "$got") | sed -n 's/^< /  missing: /p; s/^> /  unexpected: /p'
  fail=1
fi
have_soname=$(objdump -p "$so" | awk '$1 == "SONAME" { print $2 }')
if [ "$have_soname" != "$soname" ]; then
  echo "soname is '$have_soname', expected '$soname'"; fail=1
fi
[ "$fail" -eq 0 ] && echo "$(basename "$so"): $(wc -l <<<"$got") functions, the header's plain names; soname $have_soname"
exit "$fail"
