#!/usr/bin/env bash
# check_layering.sh SRC: every #include "folder/..." in src/ names the file's
# own folder or one below it, so dependencies run one way:
#   platform < kernel < packet < queue < session < manager < api
# (the public header, sessionlink/, is below them all). Prints each offence.
set -euo pipefail
src="$1"
rank() {
  case "$1" in
    sessionlink) echo 0 ;; platform) echo 1 ;; kernel) echo 2 ;; packet) echo 3 ;;
    queue) echo 4 ;; session) echo 5 ;; manager) echo 6 ;; api) echo 7 ;;
    *) echo -1 ;;
  esac
}
fail=0
checked=0
while IFS= read -r file; do
  dir=$(basename "$(dirname "$file")")
  [ "$dir" = win32 ] || [ "$dir" = posix ] && dir=platform
  mine=$(rank "$dir")
  if [ "$mine" -lt 0 ]; then echo "$file: folder $dir has no place in the layering"; fail=1; continue; fi
  while IFS= read -r inc; do
    target=${inc%%/*}
    theirs=$(rank "$target")
    checked=$((checked + 1))
    if [ "$theirs" -lt 0 ] || [ "$theirs" -gt "$mine" ]; then
      echo "$file includes $inc: $dir may include only its own folder or those below it"; fail=1
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+\/[^"]+)".*/\1/p' "$file")
done < <(find "$src" -mindepth 2 -name '*.h' -o -mindepth 2 -name '*.cpp')
[ "$checked" -gt 0 ] || { echo "no includes found under $src"; exit 1; }
[ "$fail" -eq 0 ] && echo "layering holds ($checked includes checked)"
exit "$fail"
