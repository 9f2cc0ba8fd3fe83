#!/usr/bin/env bash
# run_consumer.sh CONSUMER-SOURCE TOOLCHAIN WINEPREFIX BUILD-DIR...
#
# Installs each build into one temporary prefix (cmake --install), configures
# and builds the consumer project against it with find_package, checks that
# the program imports sessionlink.dll and has the installed DLL beside it,
# and runs it under Wine.
set -euo pipefail
source_dir="$1"
toolchain="$2"
wineprefix="$3"
shift 3
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

for build in "$@"; do
  cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; echo "install of $build failed"; exit 1; }
done
echo "installed into the prefix:"
(cd "$prefix" && find . -type f | sort | sed 's/^/  /')

cmake -S "$source_dir" -B "$tmp/build" -G Ninja --toolchain "$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/configure.log" 2>&1 ||
  { cat "$tmp/configure.log"; echo "the consumer did not configure"; exit 1; }
cmake --build "$tmp/build" >"$tmp/build.log" 2>&1 ||
  { cat "$tmp/build.log"; echo "the consumer did not build"; exit 1; }

program="$tmp/build/consumer.exe"
if ! llvm-readobj --coff-imports "$program" | grep -qi 'Name: sessionlink.dll'; then
  echo "consumer.exe does not import sessionlink.dll"; exit 1
fi
# The DLL beside it is the installed one for the consumer's architecture.
machine=$(llvm-readobj --file-headers "$program" | awk '/Machine:/ { print $2 }')
found=""
for dll in "$prefix"/bin/*/sessionlink.dll; do
  if [ "$(llvm-readobj --file-headers "$dll" | awk '/Machine:/ { print $2 }')" = "$machine" ]; then
    found="$dll"
  fi
done
if [ -z "$found" ] || ! cmp -s "$found" "$tmp/build/sessionlink.dll"; then
  echo "the DLL beside consumer.exe is not the installed $machine one"; exit 1
fi

"$root/cmake/wine-run.sh" "$wineprefix" "$program"
