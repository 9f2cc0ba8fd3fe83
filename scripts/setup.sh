#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, once.
# Safe to run again: it only installs what is missing.
set -euo pipefail

need_pkgs=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# GoogleTest installed for the native tests (libgtest-dev) and as sources
# for the cross builds (googletest), gcc beside clang (the embedding test
# builds with it), pkg-config (the installed-library tests), dpkg-dev (the
# Debian packages: dpkg-shlibdeps) and lintian (their check), 32-bit and 64-bit
# mingw-w64 (posix threads), Wine for both (wine64 runs 64-bit programs and,
# in a 64-bit prefix, 32-bit ones through wine32), clang and LLVM's tools
# (the export names, the MSVC import libraries and callers: llvm-dlltool,
# lld-link; llvm-profdata and llvm-cov for make coverage), clang-tidy for the
# static analysis, zip for the release archive, pytest, venv and wheel for the
# tests of the sessionlink command and the Python module (and its wheels); for make bench the Boost
# headers (its message_queue row) and matplotlib (its plot, and make soak's);
# man-db and groff-base, with which the tests read the installed manual pages;
# libzmq (sessionlink-gateway, and the raw ZeroMQ row of make bench).
for p in cmake ninja-build googletest libgtest-dev g++ pkg-config dpkg-dev lintian \
         g++-mingw-w64-i686 g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686 \
         g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64 \
         clang clang-tidy llvm lld libclang-rt-14-dev python3 python3-pytest python3-venv python3-wheel \
         wine wine64 zip unzip libboost-dev python3-matplotlib man-db groff-base \
         libzmq3-dev; do
  have "$p" || need_pkgs+=("$p")
done
have wine32:i386 || need_pkgs+=("wine32:i386")

[ ${#need_pkgs[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  SUDO=""
elif command -v sudo >/dev/null 2>&1; then
  SUDO="sudo"
else
  echo "setup: these Debian packages are missing and I am neither root nor able to sudo:" >&2
  printf '  %s\n' "${need_pkgs[@]}" >&2
  echo "setup: install them (wine32:i386 needs 'dpkg --add-architecture i386' first) and run again." >&2
  exit 1
fi

echo "setup: installing ${need_pkgs[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${need_pkgs[@]}"
