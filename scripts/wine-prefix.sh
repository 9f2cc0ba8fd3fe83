#!/usr/bin/env bash
# wine-prefix.sh boot PREFIX [KEEPER] | stop PREFIX
# Boots the private Wine prefix once before tests (so that every later Windows
# process starts fast and no Wine service inherits the test runner's pipes),
# or stops its server afterwards, which also ends every process in it.
#
# With KEEPER (the desktop_keeper.exe of the build), boot also starts that
# program in the background and waits until it holds its window: the desktop
# then stays up for the whole run instead of coming and going between tests.
#
# WINEARCH (win64 or win32), when set and not empty, is the architecture of a
# prefix that boot creates; an existing prefix keeps its own.
set -u
action="$1"
export WINEPREFIX="$2"
if [ -n "${WINEARCH:-}" ] && [ ! -e "$WINEPREFIX/system.reg" ]; then
  export WINEARCH
else
  unset WINEARCH
fi
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  boot)
    mkdir -p "$WINEPREFIX"
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit </dev/null >/dev/null 2>&1
    keeper="${3:-}"
    if [ -n "$keeper" ]; then
      # A keeper that was never built is a broken build, not a Wine habit.
      [ -f "$keeper" ] || { echo "wine-prefix: no desktop keeper at $keeper" >&2; exit 1; }
      ready="$(dirname "$keeper")/desktop_keeper.ready"
      rm -f "$ready"
      # The keeper's own first window can meet the same desktop race it is
      # there to prevent (it then exits at once): start it again, a few times.
      for attempt in 1 2 3 4 5; do
        setsid wine "$keeper" </dev/null >/dev/null 2>&1 &
        pid=$!
        for _ in $(seq 1 200); do
          [ -e "$ready" ] && break
          kill -0 "$pid" 2>/dev/null || break
          sleep 0.1
        done
        [ -e "$ready" ] && break
        kill "$pid" 2>/dev/null
        echo "wine-prefix: the desktop keeper did not start (attempt $attempt)" >&2
      done
      [ -e "$ready" ] || echo "wine-prefix: the desktop keeper did not start; going on without it" >&2
    fi
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
esac
exit 0
