#!/usr/bin/env bash
# fuzz.sh SECONDS: runs the record-decoder fuzzer (native build) for a bounded
# time, starting from the committed seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
fuzzer=build/native/bin/decode_packet_fuzzer
if [ ! -x "$fuzzer" ]; then
  echo "fuzz: $fuzzer not built; skipping" >&2
  exit 0
fi
work=build/native/fuzz-corpus
mkdir -p "$work"
"$fuzzer" -max_total_time="$seconds" -print_final_stats=0 "$work" fuzz/corpus 2>&1 | tail -n 3
