#!/usr/bin/env bash
# linux_packages.sh SOURCE-DIR BUILD-DIR CC [FLAG...]
#
# The Linux packages of a native build as make dist makes them (CPack,
# through scripts/dist.sh, which also holds their lists of files to the
# README's), then what a user of the .debs gets: both unpacked into a
# scratch root (dpkg -x), the -dev package depending on the library package
# of the same version, and a C program (the shared-memory demo) built
# against the root's header and library through its pkg-config file, run
# with the root's libsessionlink.so.0.1. FLAGs are the build's sanitizer
# flags, which a program linking a sanitized library needs too.
set -euo pipefail
source_dir="$1" build="$2" cc="$3"
shift 3
flags=("$@")
# A sanitized library's C++ parts need the C++ runtime, which a C program's
# driver leaves out.
extra=()
[ ${#flags[@]} -eq 0 ] || extra=(-lstdc++)
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
bash "$source_dir/scripts/dist.sh" --no-build --native "$build" --out "$tmp/out" >"$tmp/dist.log" 2>&1 ||
  { cat "$tmp/dist.log"; echo "the packages did not come out as the README lists them"; exit 1; }
grep '^dist:' "$tmp/dist.log"

fail=0
runtime=$(ls "$tmp"/out/libsessionlink[0-9]*.deb)
dev=$(ls "$tmp"/out/libsessionlink-dev_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
depends=$(dpkg-deb -f "$dev" Depends)
[ "$depends" = "$(dpkg-deb -f "$runtime" Package) (= $version)" ] ||
  { echo "the -dev package depends on '$depends'"; fail=1; }
for deb in "$runtime" "$dev"; do dpkg -x "$deb" "$tmp/root"; done

export PKG_CONFIG_PATH="$tmp/root/usr/lib/pkgconfig"
read -r -a cflags <<<"$(pkg-config --cflags sessionlink)"
read -r -a libs <<<"$(pkg-config --libs sessionlink)"
"$cc" "${flags[@]}" -Wall -Wextra -Werror "${cflags[@]}" \
  "$source_dir/examples/linux_share_memory_demo.c" "${libs[@]}" "${extra[@]}" -o "$tmp/demo"
linked=$(LD_LIBRARY_PATH="$tmp/root/usr/lib" ldd "$tmp/demo" | awk '/libsessionlink/ { print $3 }')
[ "$linked" = "$tmp/root/usr/lib/libsessionlink.so.0.1" ] ||
  { echo "the demo loads '$linked', not the package's library"; fail=1; }
if out=$(LD_LIBRARY_PATH="$tmp/root/usr/lib" timeout 120 "$tmp/demo" 2>&1); then
  echo "$out"
else
  echo "the demo failed: $out"; fail=1
fi
grep -qxF '[reader] reads: "hello from the writer"' <<<"$out" ||
  { echo "the reader did not read the writer's text"; fail=1; }
exit "$fail"
