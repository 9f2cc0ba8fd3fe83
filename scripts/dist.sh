#!/usr/bin/env bash
# dist.sh [--no-build] [--builds DIR DIR] [--native DIR] [--out DIR]
#
# Makes the release packages with CPack and checks what they hold:
# - sessionlink-<version>-windows.zip: the 32-bit and 64-bit builds
#   installed into one folder (include/, bin/x86 and bin/x64 with each DLL's
#   debug information, lib/x86 and lib/x64 with both import libraries,
#   lib/cmake/sessionlink/), with the user README, the LICENSE and
#   examples/;
# - sessionlink-<version>-linux-<arch>.tar.gz and the Debian packages
#   libsessionlink<major>.<minor>_<version>_<arch>.deb (the shared library)
#   and libsessionlink-dev_<version>_<arch>.deb (everything to build with
#   it), from a native release build.
# Each package comes with its SHA-256 sum (<package>.sha256). Prints each
# package's contents, and fails when one's list of files differs from the
# one in the README.
#
#   --no-build   use the builds as they are (the tests do that); then only
#                the packages of the builds given are made
#   --builds     the 32-bit and the 64-bit Windows build folders (default:
#                both Windows presets)
#   --native     the native build folder (default: the native-release preset)
#   --out        where the packages go (default: build/dist)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build=yes
windows=()
native=""
out="$root/build/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=no; shift ;;
    --out) out="$2"; shift 2 ;;
    --native) native="$2"; shift 2 ;;
    --builds)
      shift
      while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do windows+=("$1"); shift; done ;;
    *) echo "dist: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$build" = yes ]; then
  [ ${#windows[@]} -gt 0 ] || windows=("$root/build/windows-i686" "$root/build/windows-x86_64")
  [ -n "$native" ] || native="$root/build/native-release"
  bash scripts/setup.sh
  for p in windows-i686 windows-x86_64 native-release; do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" --target sessionlink
  done
  cmake --build --preset windows-i686 --target sessionlink_msvc_import_lib
  cmake --build --preset windows-x86_64 --target sessionlink_msvc_import_lib
  cmake --build --preset native-release --target sessionlink_static
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# listed NAME: the README's list between <!-- NAME-begin --> and <!-- NAME-end -->.
listed() {
  sed -n "/^<!-- $1-begin -->\$/,/^<!-- $1-end -->\$/p" "$root/README.md" | sed -n 's/^    //p'
}
# check NAME WHAT ACTUAL: fails when ACTUAL differs from the README's list
# NAME. The CMake package's file for the build type is named after it
# (-release.cmake, -debug.cmake): the README writes <config>.
status=0
check() {
  local actual
  # The pages of the functions (one each, made from the header) are listed
  # as one line.
  actual=$(sed -E -e 's/-(release|debug|relwithdebinfo|minsizerel)\.cmake$/-<config>.cmake/' \
                  -e 's|(share/man/man3/)[A-Z][A-Za-z]*\.3$|\1<Function>.3|' <<<"$3" | uniq)
  if [ "$(listed "$1")" != "$actual" ]; then
    echo "dist: $2 holds other files than the README lists (< README, > package):" >&2
    diff <(listed "$1") <(echo "$actual") >&2 || true
    status=1
  else
    echo "dist: $2: $(wc -l <<<"$actual") files, as the README lists them"
  fi
}
# package BUILD: runs CPack over BUILD's configuration into $out.
package() {
  cpack --config "$1/CPackConfig.cmake" -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; echo "dist: cpack in $1 failed" >&2; exit 1; }
  find "$tmp/cpack" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' -o -name '*.deb' \) \
    -exec cp {} {}.sha256 "$out/" \; -print | sed 's|.*/||'
}

if [ ${#windows[@]} -gt 0 ]; then
  # The 64-bit build's configuration installs the 32-bit build it names
  # (SESSIONLINK_PEER32_BUILD_DIR) as well: it must be the one given.
  peer=$(sed -n 's/^SESSIONLINK_PEER32_BUILD_DIR:PATH=//p' "${windows[1]}/CMakeCache.txt")
  if [ "$(cd "$peer" && pwd)" != "$(cd "${windows[0]}" && pwd)" ]; then
    echo "dist: ${windows[1]} packages the 32-bit build $peer, not ${windows[0]}" >&2; exit 1
  fi
  version=$(cat "${windows[1]}/sessionlink-version.txt")
  name="sessionlink-$version-windows"
  rm -f "$out/$name.zip"
  package "${windows[1]}" >/dev/null
  zip="$out/$name.zip"
  echo "$zip:"
  unzip -l "$zip" | sed '1,1d'
  check dist-listing "$name.zip" \
    "$(unzip -Z1 "$zip" | grep -v '/$' | sed "s|^$name/||" | LC_ALL=C sort)"
fi

if [ -n "$native" ]; then
  rm -rf "$tmp/cpack"
  package "$native" >"$tmp/files"
  [ -s "$tmp/files" ] || { echo "dist: cpack in $native made no package" >&2; exit 1; }
  while read -r f; do
    case "$f" in
      *.tar.gz)
        echo "$out/$f:"
        tar tzvf "$out/$f"
        check linux-tgz-listing "$f" \
          "$(tar tzf "$out/$f" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)" ;;
      libsessionlink-dev_*.deb)
        echo "$out/$f:"
        dpkg-deb -c "$out/$f"
        check deb-dev-listing "$f" \
          "$(dpkg-deb -c "$out/$f" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)" ;;
      libsessionlink*.deb)
        echo "$out/$f:"
        dpkg-deb -c "$out/$f"
        check deb-runtime-listing "$f" \
          "$(dpkg-deb -c "$out/$f" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)" ;;
    esac
  done <"$tmp/files"
fi
exit "$status"
