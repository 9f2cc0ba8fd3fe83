#!/usr/bin/env bash
# check_linked_one_way.sh PROGRAM NM OBJDUMP OWN_NAMESPACE
#
# A program gets the library one way: it loads the shared library
# (libsessionlink.so, sessionlink.dll), or it holds the library's code
# itself (linked statically), never both. Both ways would put two copies of
# the library's process-wide state in one process (the platform layer's
# registries, its fork handlers, the log sink, the fault-injection table),
# each half of the program using its own without knowing of the other.
# The library's code is what the program defines in namespace sessionlink
# outside its own (OWN_NAMESPACE, such as sessionlink::cli); what it loads are
# its needed libraries.
set -euo pipefail
program="$1"
nm="$2"
objdump="$3"
own="$4"

loads=$("$objdump" -p "$program" |
  awk '($1 == "NEEDED" && $2 ~ /^libsessionlink\.so/) ||
       ($1 == "DLL" && $2 == "Name:" && tolower($3) == "sessionlink.dll") { print $NF }')
# Only the symbols of code and data, not the type information of the
# program's own templates that merely names the library's types.
holds=$("$nm" -C --defined-only "$program" |
  awk '$2 ~ /^[TtDdBbRr]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
  grep -E '^sessionlink::' | grep -vF "$own::" || true)

name=$(basename "$program")
if [ -n "$loads" ] && [ -n "$holds" ]; then
  echo "$name is linked both ways: it loads $loads and holds $(wc -l <<<"$holds") of the" \
       "library's own symbols, among them:"
  head -5 <<<"$holds" | sed 's/^/  /'
  exit 1
fi
if [ -z "$loads" ] && [ -z "$holds" ]; then
  echo "$name neither loads the library nor holds it: nothing to check"
  exit 1
fi
if [ -n "$loads" ]; then
  echo "$name loads $loads and holds none of the library's code"
else
  echo "$name holds the library ($(wc -l <<<"$holds") symbols) and loads no copy of it"
fi
