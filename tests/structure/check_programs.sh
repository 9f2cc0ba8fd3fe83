#!/usr/bin/env bash
# check_programs.sh ROOT: the programs over the library stay above it.
# Prints each offence and fails on any.
#
# - gateway/ is a program over the public header and the installed library:
#   a quoted include names one of its own files or sessionlink/... only.
# - tools/sessionlink/ links the library whole (statically) and may read its
#   layers (src/'s folders), but nothing of another program.
# - Nothing under src/ includes a program's file (src/'s own layering check
#   refuses any folder outside its layers already; this says why).
set -euo pipefail
root="$1"
layers="platform object_holders packet queue session manager api"
fail=0
check() {  # check DIR ALLOWED_PREFIXES...
  local dir="$1"; shift
  local file inc ok prefix
  while IFS= read -r file; do
    while IFS= read -r inc; do
      ok=0
      [ -e "$(dirname "$file")/$inc" ] && ok=1
      for prefix in "$@"; do
        [ "${inc%%/*}" = "$prefix" ] && [ "$inc" != "$prefix" ] && ok=1
      done
      if [ "$ok" -eq 0 ]; then
        echo "${file#"$root"/}: includes \"$inc\", which is not its own nor allowed to ${dir#"$root"/}/"
        fail=1
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done < <(find "$dir" -name '*.cpp' -o -name '*.h' | sort)
}
check "$root/gateway" sessionlink
# shellcheck disable=SC2086
check "$root/tools/sessionlink" sessionlink $layers
exit "$fail"
