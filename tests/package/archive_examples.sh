#!/usr/bin/env bash
# archive_examples.sh ZIP WINEPREFIX TOOLCHAIN...
#
# The release archive as a user gets it: its README names every function
# of the header, the command, Dispatch and the error calls; each DLL
# stripped, with a link to the debug information beside it; the README's
# plain mingw-w64 command line builds a demo for each architecture; its
# examples/ build with the archive's own toolchain files and
# CMAKE_PREFIX_PATH, as its README says; and its examples/ as a user of a
# toolchain of their own builds them:
# examples/CMakeLists.txt configured on its own with each mingw-w64
# toolchain, finding the package through -Dsessionlink_DIR while the
# toolchain keeps find_package inside its sysroot
# (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY), built, each demo importing
# sessionlink.dll with the archive's DLL of its architecture beside it; then
# the last toolchain's shared-memory demo runs under Wine.
set -euo pipefail
zip="$1" wineprefix="$2"
shift 2
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
unzip -q "$zip" -d "$tmp"
archive=$(ls -d "$tmp"/sessionlink-*-windows)
fail=0
# The archive's README speaks of every function the header declares, and of
# what a Windows developer needs besides.
functions=$(python3 -c 'import re, sys
print("\n".join(re.findall(r"SESSIONLINK_CALL\s+(\w+)\s*\(", open(sys.argv[1]).read())))' \
  "$archive/include/sessionlink/sessionlink.h")
[ "$(wc -l <<<"$functions")" -ge 30 ] || { echo "found too few functions in the header"; fail=1; }
for word in $functions sessionlink.exe GetLastError toolchains/mingw-w64-; do
  grep -qF "$word" "$archive/README.md" || { echo "the archive's README does not mention $word"; fail=1; }
done
for arch in x86 x64; do
  [ -f "$archive/toolchains/mingw-w64-$([ $arch = x86 ] && echo i686 || echo x86_64).cmake" ] ||
    { echo "the archive has no $arch toolchain file"; fail=1; }
done
# The README's plain command line, from the archive's folder.
for cc in i686-w64-mingw32-gcc x86_64-w64-mingw32-gcc; do
  arch=x86
  [ "$cc" = x86_64-w64-mingw32-gcc ] && arch=x64
  (cd "$archive" && "$cc" -Wall -Wextra -Werror -Iinclude examples/share_memory_demo.c \
     -Llib/$arch -lsessionlink -static -o "$tmp/plain-$arch.exe") ||
    { echo "the README's command line fails with $cc"; fail=1; continue; }
  llvm-readobj --coff-imports "$tmp/plain-$arch.exe" | grep -qi 'Name: sessionlink.dll' ||
    { echo "the $arch program of the plain command line does not import sessionlink.dll"; fail=1; }
done
# The archive's own toolchain files, with CMAKE_PREFIX_PATH as its README
# says (and CMAKE_TOOLCHAIN_FILE, which every CMake since 3.0 reads).
for arch in i686 x86_64; do
  b="$tmp/own-$arch"
  if cmake -S "$archive/examples" -B "$b" -G Ninja \
       -DCMAKE_TOOLCHAIN_FILE="$archive/toolchains/mingw-w64-$arch.cmake" \
       -DCMAKE_PREFIX_PATH="$archive" >"$b.log" 2>&1 && cmake --build "$b" >>"$b.log" 2>&1; then
    echo "examples/ built with the archive's mingw-w64-$arch.cmake"
  else
    cat "$b.log"; echo "examples/ did not build with the archive's mingw-w64-$arch.cmake"; fail=1
  fi
done
# Each DLL without its debug information but with the link to it, and the
# file beside it holding it.
for arch in x86 x64; do
  dll="$archive/bin/$arch/sessionlink.dll"
  sections=$(x86_64-w64-mingw32-objdump -h "$dll")
  grep -q ' \.gnu_debuglink ' <<<"$sections" || { echo "the $arch DLL has no debug link"; fail=1; }
  if grep -q ' \.debug_info ' <<<"$sections"; then
    echo "the $arch DLL still carries its debug information"; fail=1
  fi
  x86_64-w64-mingw32-objdump -h "$dll.debug" | grep -q ' \.debug_info ' ||
    { echo "the $arch sessionlink.dll.debug holds no debug information"; fail=1; }
done
for toolchain in "$@"; do
  b="$tmp/build-$(basename "$toolchain" .cmake)"
  cmake -S "$archive/examples" -B "$b" -G Ninja --toolchain "$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY -Dsessionlink_DIR="$archive/lib/cmake/sessionlink" \
        >"$b.configure.log" 2>&1 ||
    { cat "$b.configure.log"; echo "examples/ did not configure with $toolchain"; exit 1; }
  cmake --build "$b" >"$b.build.log" 2>&1 ||
    { cat "$b.build.log"; echo "examples/ did not build with $toolchain"; exit 1; }
  for demo in share_memory_demo messaging_demo; do
    llvm-readobj --coff-imports "$b/$demo.exe" | grep -qi 'Name: sessionlink.dll' ||
      { echo "$demo.exe ($toolchain) does not import sessionlink.dll"; fail=1; }
  done
  machine=$(llvm-readobj --file-headers "$b/share_memory_demo.exe" | awk '/Machine:/ { print $2 }')
  case "$machine" in *AMD64*) arch=x64 ;; *) arch=x86 ;; esac
  cmp -s "$b/sessionlink.dll" "$archive/bin/$arch/sessionlink.dll" ||
    { echo "the DLL beside the $arch demos is not the archive's $arch one"; fail=1; }
  echo "examples/ built with $(basename "$toolchain") ($arch)"
  last="$b"
done
"$root/cmake/wine-run.sh" "$wineprefix" "$last/share_memory_demo.exe"
exit "$fail"
