#!/usr/bin/env bash
# check_layering.sh SRC: the source tree's two structural rules. Prints each
# offence and fails on any.
#
# 1. Every #include "folder/..." in src/ names the file's own folder or one
#    below it (a folder inside one, such as packet/recycling/, counts as it),
#    so dependencies run one way:
#      platform < object_holders < packet < queue < session < manager < api
#    (the public header, sessionlink/, is below them all).
# 2. Only src/platform/ reaches the operating system: outside it a file
#    includes no system header (<windows.h>, <unistd.h>, <sys/...>, any
#    <...> but the C++ library's and the C library's own) and no backend
#    header ("platform/win32/...", "platform/posix/...", "platform/win32_for_tests.h").
#
# Bash builtins only inside the loops (one sed per file): the check runs
# often, and beside many other tests.
set -euo pipefail
src="$1"
declare -A rank=([sessionlink]=0 [platform]=1 [object_holders]=2 [packet]=3 [queue]=4 [session]=5
                 [manager]=6 [api]=7)
# The C library's headers: portable, no system call of their own.
declare -A c_library=()
for h in assert ctype errno float inttypes limits locale math setjmp stdalign stdarg stdatomic \
         stdbool stddef stdint stdio stdlib string uchar wchar wctype; do
  c_library[$h.h]=1
done
fail=0
checked=0
while IFS= read -r file; do
  # A file's layer is its first folder under src/: those below it
  # (platform/posix/, packet/recycling/) belong to it.
  dir=${file#"$src"/}
  dir=${dir%%/*}
  mine=${rank[$dir]:--1}
  if [ "$mine" -lt 0 ]; then echo "$file: folder $dir has no place in the layering"; fail=1; continue; fi
  # One line per include: Q folder/file for "...", A name for <...>.
  while read -r kind inc; do
    if [ "$kind" = Q ]; then
      checked=$((checked + 1))
      theirs=${rank[${inc%%/*}]:--1}
      if [ "$theirs" -lt 0 ] || [ "$theirs" -gt "$mine" ]; then
        echo "$file includes $inc: $dir may include only its own folder or those below it"; fail=1
      fi
      if [ "$dir" != platform ]; then
        case "$inc" in
          platform/win32/* | platform/posix/* | platform/win32_for_tests.h)
            echo "$file includes \"$inc\": only src/platform/ includes a backend's headers"; fail=1 ;;
        esac
      fi
    elif [ "$dir" != platform ]; then
      checked=$((checked + 1))
      # A C++ library header has neither an extension nor a folder.
      [[ "$inc" =~ ^[a-z_]+$ ]] && continue
      [ -n "${c_library[$inc]:-}" ] && continue
      echo "$file includes <$inc>: only src/platform/ includes system headers"; fail=1
    fi
  done < <(sed -nE -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]+"([^"]+\/[^"]+)".*/Q \1/p' \
                   -e 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>]+)>.*/A \1/p' "$file")
done < <(find "$src" -mindepth 2 \( -name '*.h' -o -name '*.cpp' \))
[ "$checked" -gt 0 ] || { echo "no includes found under $src"; exit 1; }
[ "$fail" -eq 0 ] && echo "layering holds ($checked includes checked)"
exit "$fail"
