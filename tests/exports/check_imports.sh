#!/usr/bin/env bash
# check_imports.sh PROGRAM MSVC-TARGET plain|decorated [SYSTEM-DLLS]
#
# PROGRAM imports from sessionlink.dll exactly the functions the public header
# declares, each under the one form of its name that its language gives it
# (the plain-only functions always under their plain name):
# the plain C name (C callers, and C++ callers through the header's extern "C"
# block) or the MSVC-decorated name for MSVC-TARGET (MSVC C++ callers of
# C++-linkage declarations). A program that imports all of them calls all of
# them; one that imports the other form would not load against a DLL that
# lacked it. Besides sessionlink.dll it may import only SYSTEM-DLLS
# (default: kernel32.dll user32.dll msvcrt.dll).
set -euo pipefail
program="$1"
target="$2"
form="$3"
system_dlls="${4:-kernel32.dll user32.dll msvcrt.dll}"
root="$(cd "$(dirname "$0")/../.." && pwd)"

derived=$(python3 "$root/scripts/export_names.py" --target "$target" \
          --header "$root/include/sessionlink/sessionlink.h" --list)
plain_only=$(python3 "$root/scripts/export_names.py" --target "$target" \
          --header "$root/include/sessionlink/sessionlink.h" --list-plain-only)
case "$form" in
  # The plain-only functions have C linkage for every caller.
  plain) want=$( (awk '{ print $1 }' <<<"$derived"; echo "$plain_only") | sort) ;;
  decorated) want=$( (awk '{ print $2 }' <<<"$derived"; echo "$plain_only") | sort) ;;
  *) echo "unknown form $form"; exit 2 ;;
esac

got=$(llvm-readobj --coff-imports "$program" |
      awk '/Name:/ { dll = tolower($2) } dll == "sessionlink.dll" && /Symbol:/ { print $2 }' | sort)

if [ "$got" != "$want" ]; then
  echo "$(basename "$program") does not import every $form name from sessionlink.dll:"
  diff <(echo "$want") <(echo "$got") | sed -n 's/^< /  not imported: /p; s/^> /  unexpected: /p'
  exit 1
fi
dlls=$(llvm-readobj --coff-imports "$program" | awk '/Name:/ && /\.dll/ { print tolower($2) }' | sort -u)
for d in $dlls; do
  if [ "$d" != sessionlink.dll ] && ! grep -qwF -- "$d" <<<"$system_dlls"; then
    echo "$(basename "$program") imports $d, which is neither sessionlink.dll nor one of: $system_dlls"
    exit 1
  fi
done
echo "$(basename "$program") imports all $(wc -l <<<"$got") functions from sessionlink.dll by $form name; DLLs: $(echo $dlls)"
