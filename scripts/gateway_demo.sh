#!/usr/bin/env bash
# gateway_demo.sh: two "hosts" on this machine (two namespace directories),
# a gateway for each on 127.0.0.1, and a request/reply pair through them:
# prints the round trips and both gateways' --status. Builds the optimised
# native programs first (native-release).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset native-release >/dev/null
cmake --build --preset native-release --target sessionlink_gateway gateway_bench_peer
py=python3
[ -x /usr/bin/python3 ] && py=/usr/bin/python3
"$py" bench/gateway/gateway_bench.py build/native-release/bin build/bench --demo
