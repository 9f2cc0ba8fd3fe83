#!/usr/bin/env bash
# command_smoke.sh EXE [RUNNER...]: the sessionlink command of a Windows
# build under Wine (RUNNER is the build's emulator: cmake/wine-run.sh and
# its prefix): a listener in one process, list, stat and send from others,
# and send's answer once the listener is gone. Every wait has a time-out and
# the listener is killed on every path.
set -euo pipefail
exe="$1"; shift
runner=("$@")
work="$(mktemp -d)"
name="smoke-$$-$RANDOM"
listener=""
cleanup() {
  [ -n "$listener" ] && kill "$listener" 2>/dev/null && wait "$listener" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
run() { timeout 60 "${runner[@]}" "$exe" "$@"; }
fail() { echo "command_smoke: $*" >&2; echo "listener said:" >&2; cat "$work/err" "$work/out" >&2; exit 1; }

run listen "$name" inbox --count 1 --timeout 60000 >"$work/out" 2>"$work/err" &
listener=$!
for _ in $(seq 600); do
  grep -q "listening as" "$work/err" && break
  kill -0 "$listener" 2>/dev/null || fail "the listener ended early"
  sleep 0.1
done
grep -q "listening as" "$work/err" || fail "the listener did not start"

# Wine's listing of the object directory can miss an entry while other
# processes make and remove objects beside it: a few looks, not one.
listed=""
for _ in 1 2 3 4 5; do
  run list --json | tr -d '\r' >"$work/list.json"
  if python3 - "$work/list.json" "$name" <<'PY'
import json, sys
managers = {m["name"]: m for m in json.load(open(sys.argv[1]))["managers"]}
m = managers[sys.argv[2]]
assert m["alive"] and m["ring_size"] == 0x7FFF0 and m["records"] == 0, m
PY
  then listed=yes; break; fi
  sleep 0.2
done
[ -n "$listed" ] || fail "list does not show $name alive"
stated=""
for _ in 1 2 3 4 5; do
  if run stat "$name" --json | tr -d '\r' |
    python3 -c 'import json,sys; s=json.load(sys.stdin); assert s["alive"] and s["count"] == 0, s'; then
    stated=yes; break
  fi
  sleep 0.2
done
[ -n "$stated" ] || fail "stat"
run send "$name" inbox 5 "hello from wine" || fail "send to a live listener: exit $?"
timeout 60 tail --pid="$listener" -f /dev/null || fail "the listener did not end"
wait "$listener" || fail "the listener's exit status"
listener=""
grep -q "type=5 length=15 text: hello from wine" "$work/out" || fail "the packet did not arrive"
status=0
run send "$name" inbox 5 "to nobody" 2>/dev/null || status=$?
[ "$status" -eq 3 ] || fail "send to a gone manager: exit $status, not 3"
echo "command_smoke: list, stat, send and listen under Wine"
