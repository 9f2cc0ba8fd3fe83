#!/usr/bin/env bash
# header_standards.sh CC CXX SOURCE-DIR
#
# The public header compiles, with every warning an error, under each
# language standard a caller may still build with: C89, C99 and C11 through
# CC, C++98, C++11 and C++20 through CXX (this build's compilers: natively
# clang, in the Windows builds mingw-w64 for the DLL's architecture). The
# layout checks need C++11 (static_assert) or C11 (_Static_assert); an older
# standard gets the declarations without them. -pedantic is left out for C89:
# the counters are unsigned long long and the results bool, which C89 lacks
# and every C89 compiler in use offers.
set -uo pipefail
cc="$1" cxx="$2" source_dir="$3"
program="$source_dir/tests/exports/header_standards.c"
fail=0
while read -r compiler lang std; do
  [ -n "$compiler" ] || continue
  tool=$cc
  [ "$compiler" = cxx ] && tool=$cxx
  if out=$("$tool" -x "$lang" -std="$std" -Wall -Wextra -Werror -fsyntax-only \
             -I"$source_dir/include" "$program" 2>&1); then
    echo "$std: compiles"
  else
    echo "$std: the header does not compile:"
    echo "$out"
    fail=1
  fi
done <<'TABLE'
cc  c   c89
cc  c   c99
cc  c   c11
cxx c++ c++98
cxx c++ c++11
cxx c++ c++20
TABLE
exit "$fail"
