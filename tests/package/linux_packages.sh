#!/usr/bin/env bash
# linux_packages.sh SOURCE-DIR BUILD-DIR CC [FLAG...]
#
# The Linux packages of a native build as make dist makes them (CPack,
# through scripts/dist.sh, which also holds their lists of files to those
# of docs/packaging.md), then what a user of the .debs gets:
# - lintian finds no error in them nor in their debug packages (when it
#   is installed);
# - a dist whose packages do not match their lists fails and leaves no
#   package behind;
# - both unpacked into a scratch root (dpkg -x), the -dev package depending
#   on the library package of the same version;
# - the .pc names /usr in plain paths, so that pkg-config leaves the system
#   folders out of the flags;
# - a C program (the shared-memory demo) built against the root's header
#   and library through its pkg-config file,
#   run with the root's libsessionlink.so.0.1.
# FLAGs are the build's sanitizer flags, which a program linking a
# sanitized library needs too.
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
  { cat "$tmp/dist.log"; echo "the packages did not come out as docs/packaging.md lists them"; exit 1; }
grep '^dist:' "$tmp/dist.log"

fail=0
if command -v lintian >/dev/null; then
  # Errors fail; warnings are printed (docs/packaging.md lists those expected).
  lintian --allow-root "$tmp"/out/*.deb "$tmp"/out/*.ddeb >"$tmp/lintian.log" 2>&1 || true
  cat "$tmp/lintian.log"
  ! grep -q '^E: ' "$tmp/lintian.log" || { echo "lintian finds errors in the packages"; fail=1; }
else
  echo "lintian is not installed: the packages are not linted"
fi

# One line missing from a list: the dist fails and leaves nothing in its
# out folder, not even the packages that matched.
grep -v 'usr/share/doc/libsessionlink-dev/copyright' "$source_dir/docs/packaging.md" >"$tmp/short.md"
if bash "$source_dir/scripts/dist.sh" --no-build --native "$build" --out "$tmp/refused" \
     --listings "$tmp/short.md" >"$tmp/refused.log" 2>&1; then
  echo "a dist whose package differs from its list succeeded"; fail=1
fi
left=$(ls -A "$tmp/refused" 2>/dev/null || true)
[ -z "$left" ] || { echo "a failed dist left packages behind: $left"; fail=1; }

runtime=$(ls "$tmp"/out/libsessionlink[0-9]*.deb)
dev=$(ls "$tmp"/out/libsessionlink-dev_*.deb)
version=$(dpkg-deb -f "$runtime" Version)
depends=$(dpkg-deb -f "$dev" Depends)
# The library package of its version, and what its command links (from
# dpkg-shlibdeps): the C library at least.
[ "${depends%%,*}" = "$(dpkg-deb -f "$runtime" Package) (= $version)" ] && [[ "$depends" == *"libc6 ("* ]] ||
  { echo "the -dev package depends on '$depends'"; fail=1; }
for deb in "$runtime" "$dev"; do dpkg -x "$deb" "$tmp/root"; done

libdir=$(ls -d "$tmp"/root/usr/lib/*/pkgconfig/.. 2>/dev/null | head -n 1)
[ -n "$libdir" ] || { echo "no multiarch library folder in the packages"; ls -R "$tmp/root/usr/lib"; exit 1; }
libdir=$(cd "$libdir" && pwd)
export PKG_CONFIG_PATH="$libdir/pkgconfig"
prefix=$(pkg-config --variable=prefix sessionlink)
[ "$prefix" = /usr ] || { echo "the .pc's prefix is '$prefix', not /usr"; fail=1; }
system_flags=$(pkg-config --cflags sessionlink)
[ -z "$system_flags" ] ||
  { echo "pkg-config gives '$system_flags' for a header in /usr/include"; fail=1; }
# The scratch root stands in for /usr, whose folders the compiler searches
# by itself: name them.
read -r -a cflags <<<"$(pkg-config --cflags sessionlink) -I$tmp/root/usr/include"
read -r -a libs <<<"$(pkg-config --libs sessionlink) -L$libdir"
"$cc" "${flags[@]}" -Wall -Wextra -Werror "${cflags[@]}" \
  "$source_dir/examples/linux_share_memory_demo.c" "${libs[@]}" "${extra[@]}" -o "$tmp/demo"
linked=$(LD_LIBRARY_PATH="$libdir" ldd "$tmp/demo" | awk '/libsessionlink/ { print $3 }')
[ "$linked" = "$libdir/libsessionlink.so.0.1" ] ||
  { echo "the demo loads '$linked', not the package's library"; fail=1; }
if out=$(LD_LIBRARY_PATH="$libdir" timeout 120 "$tmp/demo" 2>&1); then
  echo "$out"
else
  echo "the demo failed: $out"; fail=1
fi
grep -qxF '[reader] reads: "hello from the writer"' <<<"$out" ||
  { echo "the reader did not read the writer's text"; fail=1; }
exit "$fail"
