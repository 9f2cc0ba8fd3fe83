#!/usr/bin/env bash
# installed_man_page.sh BUILD-DIR: installs the build into a fresh prefix and
# reads the library's manual page as a user does, `man 3 sessionlink` with
# MANPATH naming the prefix's man folder. The page must be the installed one
# and must render with its sections and the error codes of the header.
set -euo pipefail
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix/usr" >/dev/null
export MANPATH="$prefix/usr/share/man"
where=$(man -w 3 sessionlink)
case "$where" in
  "$MANPATH"/man3/sessionlink.3*) ;;
  *) echo "man found $where, not the installed page under $MANPATH"; exit 1 ;;
esac
page=$(MANWIDTH=80 man -P cat 3 sessionlink 2>/dev/null)
fail=0
for want in "RETURN VALUE" "ERRORS" "SESSIONLINK_E_ACCESS_DENIED" "SessionLinkGetLastError"; do
  grep -q "$want" <<<"$page" || { echo "the page lacks: $want"; fail=1; }
done
# Every code the header defines is explained in the page.
header="$prefix/usr/include/sessionlink/sessionlink.h"
for code in $(sed -nE 's/^#define (SESSIONLINK_E_[A-Z_]+) .*/\1/p' "$header"); do
  grep -q "$code" <<<"$page" || { echo "the page does not explain $code"; fail=1; }
done
[ "$fail" -eq 0 ] && echo "man 3 sessionlink: $where"
exit "$fail"
