#!/usr/bin/env bash
# archive_examples.sh ZIP WINEPREFIX TOOLCHAIN...
#
# The release archive as a user gets it: each DLL stripped, with a link to
# the debug information beside it; and its examples/ as a user builds them:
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
