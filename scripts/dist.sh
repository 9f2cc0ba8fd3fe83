#!/usr/bin/env bash
# dist.sh [--no-build] [--builds DIR DIR] [--native DIR] [--out DIR] [--listings FILE]
#
# Makes the release packages with CPack and checks what they hold:
# - sessionlink-<version>-windows.zip: the 32-bit and 64-bit builds
#   installed into one folder (include/, bin/x86 and bin/x64 with each DLL's
#   debug information and the sessionlink command, lib/x86 and lib/x64 with
#   both import libraries, lib/cmake/sessionlink/), with the user README,
#   the LICENSE and examples/;
# - sessionlink-<version>-linux-<arch>.tar.gz and the Debian packages
#   libsessionlink<major>.<minor>_<version>_<arch>.deb (the shared library)
#   and libsessionlink-dev_<version>_<arch>.deb (everything to build with
#   it), with their debug information in -dbgsym_<version>_<arch>.ddeb, from
#   the native-package build.
# Each package comes with its SHA-256 sum (<package>.sha256). Prints each
# package's contents, and fails when one's list of files differs from the
# one in docs/packaging.md. Every package is made and checked in a scratch
# folder first: the out folder gets all of them or, on any failure, none.
#
#   --no-build   use the builds as they are (the tests do that); then only
#                the packages of the builds given are made
#   --builds     the 32-bit and the 64-bit Windows build folders (default:
#                both Windows presets)
#   --native     the native build folder (default: the native-package preset)
#   --out        where the packages go (default: build/dist)
#   --listings   the file with the lists of files (default: docs/packaging.md)
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build=yes
windows=()
native=""
out="$root/build/dist"
listings="$root/docs/packaging.md"
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=no; shift ;;
    --out) out="$2"; shift 2 ;;
    --native) native="$2"; shift 2 ;;
    --listings) listings="$2"; shift 2 ;;
    --builds)
      shift
      while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do windows+=("$1"); shift; done ;;
    *) echo "dist: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$build" = yes ]; then
  [ ${#windows[@]} -gt 0 ] || windows=("$root/build/windows-i686" "$root/build/windows-x86_64")
  [ -n "$native" ] || native="$root/build/native-package"
  bash scripts/setup.sh
  # Each build makes what its install rules install (the library, the
  # import libraries, the command, the manual pages), nothing more.
  for p in windows-i686 windows-x86_64 native-package; do
    cmake --preset "$p" >/dev/null
    cmake --build --preset "$p" --target sessionlink_package_contents
  done
fi
mkdir -p "$out"
out="$(cd "$out" && pwd)"
listings="$(cd "$(dirname "$listings")" && pwd)/$(basename "$listings")"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# The packages are made here and moved to $out only when all are made and
# hold what they should.
made="$tmp/made"
mkdir -p "$made"

# listed NAME: the list between <!-- NAME-begin --> and <!-- NAME-end -->.
listed() {
  sed -n "/^<!-- $1-begin -->\$/,/^<!-- $1-end -->\$/p" "$listings" | sed -n 's/^    //p'
}
# check NAME WHAT ACTUAL: fails when ACTUAL differs from the list NAME. The
# CMake package's file for the build type is named after it
# (-release.cmake, -debug.cmake): the list writes <config>.
status=0
check() {
  local actual
  # The pages of the functions (one each, made from the header) are listed
  # as one line.
  actual=$(sed -E -e 's/-(release|debug|relwithdebinfo|minsizerel)\.cmake$/-<config>.cmake/' \
                  -e 's|(share/man/man3/)[A-Z][A-Za-z]*\.3(\.gz)?$|\1<Function>.3\2|' <<<"$3" | uniq)
  if [ "$(listed "$1")" != "$actual" ]; then
    echo "dist: $2 holds other files than $(basename "$listings") lists (< list, > package):" >&2
    diff <(listed "$1") <(echo "$actual") >&2 || true
    status=1
  else
    echo "dist: $2: $(wc -l <<<"$actual") files, as $(basename "$listings") lists them"
  fi
}
# package BUILD: runs CPack over BUILD's configuration into $made.
package() {
  cpack --config "$1/CPackConfig.cmake" -B "$tmp/cpack" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log" >&2; echo "dist: cpack in $1 failed; no package written to $out" >&2; exit 1; }
  for f in "$tmp/cpack"/*.ddeb; do
    [ -e "$f" ] && debug_package "$f"
  done
  find "$tmp/cpack" -maxdepth 1 -type f \( -name '*.zip' -o -name '*.tar.gz' -o -name '*.deb' -o -name '*.ddeb' \) \
    -exec cp {} "$made/" \; -print | sed 's|.*/||'
  find "$tmp/cpack" -maxdepth 1 -type f -name '*.sha256' -exec cp {} "$made/" \;
}
# debug_package DDEB: mends a debug package as CPack makes it, in place,
# and writes its sum (CPack writes none). CPack lists each file in its
# md5sums under the absolute path of its staging folder; and, as Debian's
# own debug packages do, its doc folder is a link to the one of the package
# it serves (copyright and changelog are there).
debug_package() {
  local dir="$tmp/ddeb" package served
  rm -rf "$dir"
  dpkg-deb -R "$1" "$dir"
  sed -i -E 's|^([0-9a-f]+  )/.*-dbgsym/|\1|' "$dir/DEBIAN/md5sums"
  package=$(sed -n 's/^Package: //p' "$dir/DEBIAN/control")
  served=${package%-dbgsym}
  mkdir -p "$dir/usr/share/doc"
  ln -s "$served" "$dir/usr/share/doc/$package"
  dpkg-deb --root-owner-group -Zgzip -b "$dir" "$1" >/dev/null
  (cd "$(dirname "$1")" && sha256sum "${1##*/}" >"${1##*/}.sha256")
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
  package "${windows[1]}" >/dev/null
  zip="$made/$name.zip"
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
        echo "$f:"
        tar tzvf "$made/$f"
        check linux-tgz-listing "$f" \
          "$(tar tzf "$made/$f" | grep -v '/$' | sed 's|^[^/]*/||' | LC_ALL=C sort)" ;;
      *-dbgsym_*.ddeb)
        # Debug files are named after each binary's build id.
        echo "$f:"
        dpkg-deb -c "$made/$f"
        stray=$(dpkg-deb -c "$made/$f" | awk '$1 !~ /^[dl]/ { print $6 }' |
                grep -Ev '^\./usr/lib/debug/\.build-id/[0-9a-f]{2}/[0-9a-f]+\.debug$' || true)
        [ -z "$stray" ] || { echo "dist: $f holds other files than debug files: $stray" >&2; status=1; } ;;
      libsessionlink-dev_*.deb)
        echo "$f:"
        dpkg-deb -c "$made/$f"
        check deb-dev-listing "$f" \
          "$(dpkg-deb -c "$made/$f" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)" ;;
      libsessionlink*.deb)
        echo "$f:"
        dpkg-deb -c "$made/$f"
        check deb-runtime-listing "$f" \
          "$(dpkg-deb -c "$made/$f" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' | LC_ALL=C sort)" ;;
    esac
  done <"$tmp/files"
fi
if [ "$status" -ne 0 ]; then
  echo "dist: no package written to $out" >&2
  exit "$status"
fi
made_names=()
for f in "$made"/*; do
  made_names+=("${f##*/}")
  rm -f "$out/${f##*/}"
  mv "$f" "$out/"
done
echo "dist: packages in $out:"
(cd "$out" && ls -1 -- "${made_names[@]}")
