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
# Every function the installed header declares has its own page (a page of
# its own or a link to the one it shares), found by man in the prefix, with
# the sections a reference page has and its declaration; and every code a
# page lists is one the header defines.
defined=$(sed -nE 's/^#define (SESSIONLINK_E_[A-Z_]+) .*/\1/p' "$header")
# The name of each declaration: the first NAME( on its line, or on the next
# one when the line ends at the calling convention.
functions=$(awk '/^(SESSIONLINK_PLAIN_ONLY )?SESSIONLINK_API / { pending = 1 }
                 pending && match($0, /[A-Za-z]+\(/) {
                   print substr($0, RSTART, RLENGTH - 1); pending = 0 }' "$header" | sort)
[ -n "$functions" ] || { echo "no function found in $header"; exit 1; }
for f in $functions; do
  found=$(man -w 3 "$f" 2>/dev/null) || { echo "man 3 $f: no page"; fail=1; continue; }
  case "$found" in
    "$MANPATH"/man3/*) ;;
    *) echo "man 3 $f found $found, not a page under $MANPATH"; fail=1; continue ;;
  esac
  text=$(MANWIDTH=200 man -P cat 3 "$f" 2>/dev/null)
  for want in "SYNOPSIS" "RETURN VALUE" "ERRORS" "THREADS" " $f("; do
    grep -qF "$want" <<<"$text" || { echo "man 3 $f lacks: $want"; fail=1; }
  done
  for code in $(grep -oE 'SESSIONLINK_E_[A-Z_]+' <<<"$text" | sort -u); do
    grep -qx "$code" <<<"$defined" || { echo "man 3 $f lists $code, which the header lacks"; fail=1; }
  done
done
# The command's page stays installed beside the library's.
if [ -x "$prefix/usr/bin/sessionlink" ]; then
  case "$(man -w 1 sessionlink 2>/dev/null)" in
    "$MANPATH"/man1/sessionlink.1*) ;;
    *) echo "man 1 sessionlink: not the installed page"; fail=1 ;;
  esac
fi
# So does the gateway's, where the gateway is built.
if [ -x "$prefix/usr/bin/sessionlink-gateway" ]; then
  case "$(man -w 1 sessionlink-gateway 2>/dev/null)" in
    "$MANPATH"/man1/sessionlink-gateway.1*)
      for want in CONFIGURATION STATUS "EXIT STATUS"; do
        MANWIDTH=200 man -P cat 1 sessionlink-gateway 2>/dev/null | grep -qF "$want" ||
          { echo "man 1 sessionlink-gateway lacks: $want"; fail=1; }
      done ;;
    *) echo "man 1 sessionlink-gateway: not the installed page"; fail=1 ;;
  esac
fi
[ "$fail" -eq 0 ] && echo "man 3 sessionlink: $where; a page for each of:" $functions
exit "$fail"
