#!/usr/bin/env bash
# wine-prefix.sh boot|stop PREFIX
# Boots the private Wine prefix once before tests (so that every later Windows
# process starts fast and no Wine service inherits the test runner's pipes),
# or stops its server afterwards.
set -u
action="$1"
export WINEPREFIX="$2"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  boot)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
exit 0
