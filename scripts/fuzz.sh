#!/usr/bin/env bash
# fuzz.sh SECONDS: runs each decoder fuzzer (native build) for a bounded
# time, starting from its committed seed corpus: the queue-record decoder
# (fuzz/corpus) and, where the gateway is built, its frame decoder
# (fuzz/gateway_corpus). On a failure it prints the fuzzer's report and keeps
# the failing input under build/native/fuzz-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
run_fuzzer() {
  local name=$1 seeds=$2
  local fuzzer=build/native/bin/$name
  if [ ! -x "$fuzzer" ]; then
    echo "fuzz: $fuzzer not built; skipping" >&2
    return 0
  fi
  local work=build/native/fuzz-corpus/$name
  local artifacts=build/native/fuzz-artifacts/
  local log=build/native/fuzz-$name.log
  mkdir -p "$work" "$artifacts"
  local status=0
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$artifacts" \
    "$work" "$seeds" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 100 "$log" >&2
    echo "fuzz: $name failed (exit $status); full log in $log" >&2
    exit "$status"
  fi
  echo "fuzz: $name: $(tail -n 1 "$log")"
}
run_fuzzer decode_packet_fuzzer fuzz/corpus
run_fuzzer decode_gateway_frame_fuzzer fuzz/gateway_corpus
