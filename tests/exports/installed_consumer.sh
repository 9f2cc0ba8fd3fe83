#!/usr/bin/env bash
# installed_consumer.sh BUILD-DIR SOURCE CC CXX [--expect LINE]... [FLAG...]
#
# What a Linux user does: installs the build into a fresh prefix, then builds
# SOURCE (a two-process program from examples/) against the installed header
# and library, four ways: through pkg-config as C and as C++ against
# libsessionlink.so and as C against libsessionlink.a, and through the CMake
# package (find_package(sessionlink)) as C against sessionlink::sessionlink
# and sessionlink::sessionlink_static. Each program must run to exit
# status 0 and print every LINE given with --expect as a whole line of its
# output. FLAGs are the build's sanitizer flags, which a program linking a
# sanitized library needs too.
set -euo pipefail
build="$1" source="$2" cc="$3" cxx="$4"
shift 4
expected=()
while [ "${1:-}" = --expect ]; do
  expected+=("$2")
  shift 2
done
flags=("$@")
stem=$(basename "$source" .c)
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
pc_dir=$(dirname "$(find "$prefix/usr" -name sessionlink.pc)")
export PKG_CONFIG_PATH="$pc_dir"
libdir=$(pkg-config --variable=libdir sessionlink)
read -r -a cflags <<<"$(pkg-config --cflags sessionlink)"
read -r -a libs <<<"$(pkg-config --libs sessionlink)"
read -r -a static_libs <<<"$(pkg-config --static --libs-only-other --libs-only-l sessionlink |
                             sed 's/-lsessionlink//')"

"$cc" "${flags[@]}" -Wall -Wextra -Werror "${cflags[@]}" "$source" "${libs[@]}" -lstdc++ \
  -o "$prefix/${stem}_c"
"$cxx" "${flags[@]}" -Wall -Wextra -Werror -x c++ "${cflags[@]}" "$source" -x none "${libs[@]}" \
  -o "$prefix/${stem}_cxx"
"$cc" "${flags[@]}" -Wall -Wextra -Werror "${cflags[@]}" "$source" "$libdir/libsessionlink.a" \
  "${static_libs[@]}" -o "$prefix/${stem}_static"

# The package is in the multiarch folder (lib/x86_64-linux-gnu/cmake/),
# where find_package looks once the compiler's check has named the
# architecture; the static-library check this consumer needs (the sanitizer
# flags link nothing on their own) names none, so it is given.
arch_flags=()
[ "$(basename "$(dirname "$libdir")")" != lib ] ||
  arch_flags=(-DCMAKE_LIBRARY_ARCHITECTURE="$(basename "$libdir")")
mkdir "$prefix/consumer"
cat >"$prefix/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(sessionlink 0.1 REQUIRED)
add_executable(${stem}_cmake "$source")
target_link_libraries(${stem}_cmake PRIVATE sessionlink::sessionlink)
add_executable(${stem}_cmake_static "$source")
target_link_libraries(${stem}_cmake_static PRIVATE sessionlink::sessionlink_static)
CMAKE
cmake -S "$prefix/consumer" -B "$prefix/consumer/build" -G Ninja -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="${flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${flags[*]}" \
  -DCMAKE_C_STANDARD_LIBRARIES=-lstdc++ -DCMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY \
  -DCMAKE_PREFIX_PATH="$prefix/usr" "${arch_flags[@]}" >/dev/null
cmake --build "$prefix/consumer/build" >/dev/null
cp "$prefix/consumer/build/${stem}_cmake" "$prefix/consumer/build/${stem}_cmake_static" "$prefix/"

fail=0
for program in "${stem}_c" "${stem}_cxx" "${stem}_static" "${stem}_cmake" "${stem}_cmake_static"; do
  linked=$(LD_LIBRARY_PATH="$libdir" ldd "$prefix/$program" | awk '/libsessionlink/ { print $3 }')
  case "$program" in
    "${stem}_static" | "${stem}_cmake_static") [ -z "$linked" ] || { echo "$program loads $linked"; fail=1; } ;;
    *) [ "$linked" = "$libdir/libsessionlink.so.$(pkg-config --modversion sessionlink | cut -d. -f1-2)" ] ||
         { echo "$program loads '$linked', not the installed library"; fail=1; } ;;
  esac
  if out=$(LD_LIBRARY_PATH="$libdir" timeout 120 "$prefix/$program" 2>&1); then
    echo "$program: $out"
  else
    echo "$program failed: $out"; fail=1
  fi
  for line in "${expected[@]}"; do
    grep -qxF -- "$line" <<<"$out" || { echo "$program did not print: $line"; fail=1; }
  done
done
exit "$fail"
