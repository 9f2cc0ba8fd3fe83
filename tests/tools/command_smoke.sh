#!/usr/bin/env bash
# command_smoke.sh EXE CHURN [RUNNER...]: the sessionlink command of a
# Windows build under Wine (RUNNER is the build's emulator: cmake/wine-run.sh
# and its prefix): a listener in one process; list and stat from others, each
# looked at several times and right every time, while CHURN processes make
# and destroy named objects beside the listener's; the listener's published
# counters, pid and sessions, read from another process as they move; send,
# and send's answer once the listener is gone. Every wait has a time-out and every process
# started is killed on every path.
set -euo pipefail
exe="$1"; churn="$2"; shift 2
runner=("$@")
work="$(mktemp -d)"
name="smoke-$$-$RANDOM"
listener=""
churners=()
cleanup() {
  for p in "${churners[@]}" $listener; do kill "$p" 2>/dev/null || true; done
  for p in "${churners[@]}" $listener; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
run() { timeout 60 "${runner[@]}" "$exe" "$@"; }
fail() { echo "command_smoke: $*" >&2; echo "listener said:" >&2; cat "$work/err" "$work/out" >&2; exit 1; }
# waits up to 60 s for FILE to hold TEXT while PID runs
await() {
  for _ in $(seq 600); do
    grep -q "$2" "$1" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# timeout itself in the background (not a shell function): killing it ends
# the whole Wine process group it runs.
timeout 120 "${runner[@]}" "$exe" listen "$name" inbox --count 2 --timeout 60000 \
  >"$work/out" 2>"$work/err" &
listener=$!
await "$work/err" "listening as" "$listener" || fail "the listener did not start"

# stat NAME --json until CONDITION (python, on s) holds, up to 20 s: the
# listener publishes about once a second while idle.
stat_until() {
  for _ in $(seq 100); do
    run stat "$name" --json | tr -d '\r' >"$work/pub.json" || fail "stat: exit $?"
    python3 -c "import json,sys; s=json.load(open(sys.argv[1])); sys.exit(0 if ($1) else 1)" \
      "$work/pub.json" && return 0
    sleep 0.2
  done
  fail "stat never showed $1: $(cat "$work/pub.json")"
}
stat_until 's["publication"] == "ok" and s["sessions"] == ["inbox"] and s["pid"] > 0'
pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$work/pub.json")
run send "$name" inbox 4 "first" || fail "the first send: exit $?"
stat_until 's["counters"]["recordsRead"] == 1 and s["counters"]["handed"] == 1'

for i in 1 2 3; do
  timeout 120 "${runner[@]}" "$churn" 90 "$$-$i" >"$work/churn$i" 2>&1 &
  churners+=($!)
  await "$work/churn$i" churning "$!" || fail "churner $i did not start: $(cat "$work/churn$i")"
done

# Every look must see the listener alive with its ring: none is retried.
for look in 1 2 3 4 5 6 7 8; do
  run list --json | tr -d '\r' >"$work/list.json" || fail "list, look $look: exit $?"
  python3 - "$work/list.json" "$name" "$pid" <<'PY' || fail "list, look $look, does not show $name alive with its ring"
import json, sys
managers = {m["name"]: m for m in json.load(open(sys.argv[1]))["managers"]}
m = managers.get(sys.argv[2])
assert m and m["alive"] and m["ring_size"] == 0x7FFF0 and m["records"] == 0, m
assert m["pid"] == int(sys.argv[3]) and m["sessions"] == ["inbox"], m
PY
  run stat "$name" --json | tr -d '\r' >"$work/stat.json" || fail "stat, look $look: exit $?"
  python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); assert s["alive"] and s["count"] == 0, s' \
    "$work/stat.json" || fail "stat, look $look, does not show $name alive: $(cat "$work/stat.json")"
done
for p in "${churners[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
churners=()

run send "$name" inbox 5 "hello from wine" || fail "send to a live listener: exit $?"
timeout 60 tail --pid="$listener" -f /dev/null || fail "the listener did not end"
wait "$listener" || fail "the listener's exit status"
listener=""
grep -q "type=5 length=15 text: hello from wine" "$work/out" || fail "the packet did not arrive"
status=0
run send "$name" inbox 5 "to nobody" 2>/dev/null || status=$?
[ "$status" -eq 3 ] || fail "send to a gone manager: exit $status, not 3"
echo "command_smoke: list and stat under churn, published counters, send and listen under Wine"
