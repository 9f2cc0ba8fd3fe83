#!/usr/bin/env bash
# Builds the optimised native library and peer_bench (native-release), runs
# it and draws its plot: sessionlink beside Boost.Interprocess
# message_queue, POSIX mq, a Unix seqpacket socket and a futex ring, two
# processes per row. Everything goes to build/bench/ (results.json,
# results.csv, rtt_samples.csv, tables.md, peer_bench.png); the tables are
# printed. Arguments go to peer_bench (for example --rows boost-mq,futex-ring
# or --stream-ms 2000). Then the gateway row (bench/gateway): two gateways
# beside raw ZeroMQ, into gateway.md and gateway.json. About six minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target peer_bench
# The plot is drawn from the folder the bench wrote: build/bench, or the
# one an --out among the arguments names.
out=build/bench
prev=""
for arg in "$@"; do
  [ "$prev" = --out ] && out="$arg"
  prev="$arg"
done
mkdir -p "$out"
status=0
build/native-release/bin/peer_bench --out build/bench "$@" || status=$?
# Debian's matplotlib is for Debian's python3, which another python3 on the
# PATH may hide.
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" bench/peer/plot.py "$out"
# Through two sessionlink gateways beside raw ZeroMQ, in the same run.
cmake --build --preset native-release --target sessionlink_gateway gateway_bench_peer
"$py" bench/gateway/gateway_bench.py build/native-release/bin "$out" || status=$?
exit "$status"
