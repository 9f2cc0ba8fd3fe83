#!/usr/bin/env bash
# check_exports_negative.sh DLL MSVC-TARGET
#
# check_exports.sh must fail when the header declares a function the DLL does
# not export. The altered header declares one more, broken over several lines
# the way clang-format breaks a long declaration (a text pattern over the
# header once missed one like that):
#   - with the usual count, the derivation refuses 28 functions;
#   - told to expect 28, the check finds both names of the new one missing.
# The same declaration marked plain-only: inside the block that
# SESSIONLINK_CXX_LINKAGE drops, it is refused for its C++ linkage; among the
# plain-only functions, the derivation refuses one more than the 12 it
# expects, and told to expect 13, the check finds its plain name missing. A header without one of the 27
# makes the derivation refuse 26.
# An unaltered copy of the header in the same place must pass, so the
# failures come from the added declaration alone.
set -euo pipefail
dll="$1"
target="$2"
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/sessionlink"
header="$tmp/sessionlink/sessionlink.h"
fail=0

expect_failure() {  # expect_failure WHAT PATTERN ARGS...
  local what="$1" pattern="$2"
  shift 2
  local out status=0
  out=$(bash "$here/check_exports.sh" "$dll" "$target" "$@" 2>&1) || status=$?
  if [ "$status" -eq 0 ]; then
    echo "FAILED: $what: the check passed"; fail=1
  elif ! grep -qF -- "$pattern" <<<"$out"; then
    echo "FAILED: $what: the check failed, but not with \"$pattern\":"; echo "$out"; fail=1
  else
    echo "ok: $what: $(grep -F -- "$pattern" <<<"$out" | head -n 1)"
  fi
}

cp "$root/include/sessionlink/sessionlink.h" "$header"
if ! out=$(bash "$here/check_exports.sh" "$dll" "$target" "$header" 2>&1); then
  echo "FAILED: the unaltered header does not pass:"; echo "$out"; exit 1
fi

# The new declaration goes last in the extern "C" block, just before the
# block's closing guard (the second of its two guards).
awk '/^#if defined\(__cplusplus\) && !defined\(SESSIONLINK_CXX_LINKAGE\)/ && ++guards == 2 {
       print "SESSIONLINK_API bool SESSIONLINK_CALL"
       print "SessionProbeUnexported(void* session,"
       print "                       const char* name);"
     }
     { print }' "$root/include/sessionlink/sessionlink.h" >"$header"
if [ "$(grep -c SessionProbeUnexported "$header")" -ne 1 ]; then
  echo "FAILED: could not add the declaration to the header copy"; exit 1
fi

expect_failure "one declaration more than 27" \
  "declares 28 functions exported under both names, expected 27" "$header"
expect_failure "plain name not exported" "missing export: SessionProbeUnexported" "$header" 28
expect_failure "decorated name not exported" "missing export: ?SessionProbeUnexported@@" "$header" 28

# Marked plain-only where SESSIONLINK_CXX_LINKAGE gives it C++ linkage.
sed -i 's/^SessionProbeUnexported(/SESSIONLINK_PLAIN_ONLY SessionProbeUnexported(/' "$header"
expect_failure "plain-only declaration with C++ linkage" \
  "is plain-only but has C++ linkage with SESSIONLINK_CXX_LINKAGE" "$header"
# Marked plain-only in the block of the plain-only functions.
awk '/^SESSIONLINK_PLAIN_ONLY SESSIONLINK_API int SESSIONLINK_CALL SessionManagerDispatch/ {
       print "SESSIONLINK_PLAIN_ONLY SESSIONLINK_API bool SESSIONLINK_CALL"
       print "SessionProbeUnexported(void* session,"
       print "                       const char* name);"
     }
     { print }' "$root/include/sessionlink/sessionlink.h" >"$header"
if [ "$(grep -c SessionProbeUnexported "$header")" -ne 1 ]; then
  echo "FAILED: could not add the plain-only declaration to the header copy"; exit 1
fi
expect_failure "one plain-only declaration more than 12" \
  "declares 13 plain-only functions, expected 12" "$header"
expect_failure "plain-only name not exported" \
  "missing export: SessionProbeUnexported (plain only)" "$header" 27 13

grep -v 'SessionSetUserData(void\* session, void\* userData);' \
  "$root/include/sessionlink/sessionlink.h" >"$header"
expect_failure "one of the 27 missing" \
  "declares 26 functions exported under both names, expected 27" "$header"
exit "$fail"
