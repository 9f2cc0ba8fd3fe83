#!/usr/bin/env bash
# check_layering.sh SRC: the source tree's two structural rules. Prints each
# offence and fails on any.
#
# 1. Every #include "folder/..." in src/ names the file's own folder or one
#    below it, so dependencies run one way:
#      platform < kernel < packet < queue < session < manager < api
#    (the public header, sessionlink/, is below them all).
# 2. Only src/platform/ reaches the operating system: outside it a file
#    includes no system header (<windows.h>, <unistd.h>, <sys/...>, any
#    <...> but the C++ library's and the C library's own) and no backend
#    header ("platform/win32/...", "platform/posix/...", "platform/win32.h").
set -euo pipefail
src="$1"
rank() {
  case "$1" in
    sessionlink) echo 0 ;; platform) echo 1 ;; kernel) echo 2 ;; packet) echo 3 ;;
    queue) echo 4 ;; session) echo 5 ;; manager) echo 6 ;; api) echo 7 ;;
    *) echo -1 ;;
  esac
}
# The C library's headers: portable, no system call of their own.
c_library=" assert.h ctype.h errno.h float.h inttypes.h limits.h locale.h math.h setjmp.h"
c_library+=" stdalign.h stdarg.h stdatomic.h stdbool.h stddef.h stdint.h stdio.h stdlib.h"
c_library+=" string.h uchar.h wchar.h wctype.h "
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
    if [ "$dir" != platform ]; then
      case "$inc" in
        platform/win32/* | platform/posix/* | platform/win32.h)
          echo "$file includes \"$inc\": only src/platform/ includes a backend's headers"; fail=1 ;;
      esac
    fi
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+\/[^"]+)".*/\1/p' "$file")
  [ "$dir" = platform ] && continue
  while IFS= read -r inc; do
    checked=$((checked + 1))
    # A C++ library header has neither an extension nor a folder.
    [[ "$inc" =~ ^[a-z_]+$ ]] && continue
    [[ "$c_library" == *" $inc "* ]] && continue
    echo "$file includes <$inc>: only src/platform/ includes system headers"; fail=1
  done < <(sed -nE 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/\1/p' "$file")
done < <(find "$src" -mindepth 2 \( -name '*.h' -o -name '*.cpp' \))
[ "$checked" -gt 0 ] || { echo "no includes found under $src"; exit 1; }
[ "$fail" -eq 0 ] && echo "layering holds ($checked includes checked)"
exit "$fail"
