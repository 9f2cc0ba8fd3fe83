#!/usr/bin/env bash
# fuzz.sh SECONDS: runs the record-decoder fuzzer (native build) for a bounded
# time, starting from the committed seed corpus. On a failure it prints the
# fuzzer's report and keeps the failing input under build/native/fuzz-artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
fuzzer=build/native/bin/decode_packet_fuzzer
if [ ! -x "$fuzzer" ]; then
  echo "fuzz: $fuzzer not built; skipping" >&2
  exit 0
fi
work=build/native/fuzz-corpus
artifacts=build/native/fuzz-artifacts/
log=build/native/fuzz.log
mkdir -p "$work" "$artifacts"
status=0
"$fuzzer" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$artifacts" \
  "$work" fuzz/corpus >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 100 "$log" >&2
  echo "fuzz: decode_packet_fuzzer failed (exit $status); full log in $log" >&2
  exit "$status"
fi
tail -n 1 "$log"
