#!/usr/bin/env bash
# dist.sh [--no-build] [--builds DIR...] [--out DIR]
#
# Makes the release archive sessionlink-<version>-windows.zip: the 32-bit and
# 64-bit builds installed into one folder (include/, bin/x86 and bin/x64,
# lib/x86 and lib/x64 with both import libraries, lib/cmake/sessionlink/),
# with the README, the LICENSE and examples/. Prints the archive's contents,
# and fails when its list of files differs from the one in the README.
#
#   --no-build   use the builds as they are (the test run does that)
#   --builds     the build folders to install (default: both Windows presets)
#   --out        where the archive goes (default: build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build=yes
builds=()
out="$root/build/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=no; shift ;;
    --out) out="$2"; shift 2 ;;
    --builds)
      shift
      while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do builds+=("$1"); shift; done ;;
    *) echo "dist: unknown argument $1" >&2; exit 2 ;;
  esac
done
presets=(windows-i686 windows-x86_64)
if [ ${#builds[@]} -eq 0 ]; then
  for p in "${presets[@]}"; do builds+=("$root/build/$p"); done
fi

if [ "$build" = yes ]; then
  bash scripts/setup.sh
  for p in "${presets[@]}"; do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" --target sessionlink sessionlink_msvc_import_lib
  done
fi

version=""
for b in "${builds[@]}"; do
  v=$(cat "$b/sessionlink-version.txt")
  if [ -n "$version" ] && [ "$v" != "$version" ]; then
    echo "dist: the builds disagree on the version ($version, $v)" >&2; exit 1
  fi
  version="$v"
done
name="sessionlink-$version-windows"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
zip="$out/$name.zip"

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
stage="$tmp/$name"
for b in "${builds[@]}"; do
  # Stripped: the DWARF debug information is of no use to Windows tools.
  cmake --install "$b" --prefix "$stage" --strip >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; echo "dist: install of $b failed" >&2; exit 1; }
done
cp README.md LICENSE "$stage/"
mkdir -p "$stage/examples"
# The Linux examples (linux_*) belong to the native install, not to this one.
for f in examples/*; do
  case "$(basename "$f")" in linux_*) ;; *) cp "$f" "$stage/examples/" ;; esac
done
rm -f "$zip"
(cd "$tmp" && zip -q -r -X "$zip" "$name")

echo "$zip:"
unzip -l "$zip" | sed '1,1d'

# The README lists the archive's files between these two marker lines.
listed=$(sed -n '/^<!-- dist-listing-begin -->$/,/^<!-- dist-listing-end -->$/p' README.md |
         sed -n 's/^    //p')
actual=$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$name/||" | LC_ALL=C sort)
if [ "$listed" != "$actual" ]; then
  echo "dist: the archive's files differ from the README's list (< README, > archive):" >&2
  diff <(echo "$listed") <(echo "$actual") >&2 || true
  exit 1
fi
echo "dist: $(wc -l <<<"$actual") files, as the README lists them"
