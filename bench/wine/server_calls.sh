#!/usr/bin/env bash
# server_calls.sh BUILD_DIR [SHORT LONG]: the wineserver requests sessionlink
# makes per packet under Wine, for one Windows build (build/windows-i686 or
# build/windows-x86_64, with exchange_bench and desktop_keeper built).
#
# exchange_bench runs twice over sessionlink alone (64-byte packets, one
# sender, window 32): with --count SHORT and with --count LONG (300 and 900),
# each run SHORT or LONG round trips, then a stream of as many packets. Each
# run has a wineserver of its own, started here with its request trace on
# (-d1, on its stderr), which server_requests.awk reads as it comes and
# charges to the hub, the sender or another process, in the round-trip or the
# stream phase. The difference of the two runs, divided by LONG - SHORT, is
# the requests per round trip and per streamed packet: start-up, set-up and
# ending cost the same in both runs and drop out.
#
# The prefix is the script's own (BUILD_DIR/server-calls/wineprefix, made on
# the first run): a test suite's server in BUILD_DIR/wineprefix is never
# touched. Every process started here is ended on every path (wineserver -k
# of that prefix ends its Windows processes). The counts of each run, by
# request, stay in BUILD_DIR/server-calls/{short,long}.counts.
set -euo pipefail

usage() {
  echo "usage: $0 BUILD_DIR [SHORT LONG]   (counts default to 300 900)" >&2
  exit 2
}
[ $# -eq 1 ] || [ $# -eq 3 ] || usage
build=$(cd "$1" && pwd)
short=${2:-300}
long=${3:-900}
if ! [[ "$short" =~ ^[0-9]+$ && "$long" =~ ^[0-9]+$ ]] || [ "$short" -eq 0 ] || [ "$long" -le "$short" ]; then
  usage
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
bench="$build/bin/exchange_bench.exe"
keeper_built="$build/bin/desktop_keeper.exe"
for f in "$bench" "$keeper_built"; do
  [ -f "$f" ] || {
    echo "server_calls: no $f; build it first:" >&2
    echo "  cmake --build --preset $(basename "$build") --target exchange_bench desktop_keeper" >&2
    exit 1
  }
done

out="$build/server-calls"
export WINEPREFIX="$out/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$out"
# The keeper writes its ready file beside itself: a copy of its own keeps
# that file apart from a test run's keeper in BUILD_DIR/bin.
keeper="$out/desktop_keeper.exe"
cp "$keeper_built" "$keeper"

# The PE header's machine field, in hex (8664 for x86-64, 14c for i386).
pe_machine() {
  local offset
  offset=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((offset + 4)) -N2 "$1" | tr -d ' '
}
arch=""
[ "$(pe_machine "$bench")" = 8664 ] && arch=win64

# wait_for WHAT SECONDS COMMAND...: polls COMMAND every 0.1 s until it
# succeeds; fails, naming WHAT, after SECONDS.
wait_for() {
  local what=$1 tries=$(($2 * 10))
  shift 2
  until "$@"; do
    tries=$((tries - 1))
    if [ "$tries" -le 0 ]; then
      echo "server_calls: timed out waiting for $what" >&2
      return 1
    fi
    sleep 0.1
  done
}

server=""
counter=""
trace_fifo="$out/trace.fifo"
stop_server() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
  if [ -n "$server" ]; then
    # -k asks the server to end; it is ours, so wait for it (and end it
    # outright if it does not go).
    wait_for "wineserver $server to exit" 20 server_gone || kill -KILL "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
    server=""
  fi
  if [ -n "$counter" ]; then
    # The trace reader ends at the end of the trace, or it is ended here
    # (when no server ever opened the trace for writing).
    wait_for "the trace reader to end" 10 counter_gone || kill "$counter" 2>/dev/null || true
    wait "$counter" 2>/dev/null || true
    counter=""
  fi
}
server_gone() { ! kill -0 "$server" 2>/dev/null; }
counter_gone() { ! kill -0 "$counter" 2>/dev/null; }
cleanup() {
  local status=$?
  stop_server
  rm -f "$trace_fifo"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 141' PIPE
trap 'exit 143' TERM

# The server accepts clients once it holds its listening socket and the
# socket's name exists (the server removes a stale one first). Debian's Wine
# keeps the server directory under a temporary directory named in
# PREFIX/wineserver; upstream's is /tmp/.wine-UID.
server_listening() {
  local dev ino dir
  [ -n "$(find "/proc/$server/fd" -lname 'socket:*' 2>/dev/null | head -n 1)" ] || return 1
  dev=$(printf %x "$(stat -c %d "$WINEPREFIX")")
  ino=$(printf %x "$(stat -c %i "$WINEPREFIX")")
  for dir in "/tmp/$(cat "$WINEPREFIX/wineserver" 2>/dev/null)" "/tmp/.wine-$(id -u)"; do
    [ -S "$dir/server-$dev-$ino/socket" ] && return 0
  done
  return 1
}

# A fresh prefix is made once, with no trace, before any counted run.
if [ ! -e "$WINEPREFIX/system.reg" ]; then
  echo "server_calls: making the prefix $WINEPREFIX" >&2
  WINEARCH="$arch" "$repo/scripts/wine-prefix.sh" boot "$WINEPREFIX"
fi
# Whatever a run before this one left behind in this prefix is ended
# (wineserver -w waits for the prefix's server, if any, to exit).
"$repo/scripts/wine-prefix.sh" stop "$WINEPREFIX"
timeout 20 wineserver -w </dev/null >/dev/null 2>&1 || {
  echo "server_calls: the prefix's old server did not exit" >&2
  exit 1
}

# run_counted COUNT NAME: one exchange_bench run under a traced server of its
# own; the counts go to $out/NAME.counts, the bench's table to $out/NAME.out.
run_counted() {
  local count=$1 name=$2
  rm -f "$trace_fifo"
  mkfifo "$trace_fifo"
  awk -f "$here/server_requests.awk" <"$trace_fifo" >"$out/$name.counts" &
  counter=$!
  wineserver -f -p -d1 </dev/null >/dev/null 2>"$trace_fifo" &
  server=$!
  wait_for "wineserver to accept clients" 30 server_listening
  # Wine's services and the desktop keeper, up before the bench starts.
  "$repo/scripts/wine-prefix.sh" boot "$WINEPREFIX" "$keeper"
  local status=0
  "$repo/cmake/wine-run.sh" "$WINEPREFIX" "$bench" --only sessionlink --size 64 \
    --count "$count" --senders 1 --window 32 </dev/null >"$out/$name.out" 2>&1 || status=$?
  stop_server
  rm -f "$trace_fifo"
  if [ "$status" -ne 0 ] || grep -q failed "$out/$name.out"; then
    echo "server_calls: exchange_bench --count $count failed (status $status):" >&2
    cat "$out/$name.out" >&2
    exit 1
  fi
  for phase in roundtrip stream; do
    grep -q "^$phase	sender	" "$out/$name.counts" || {
      echo "server_calls: no $phase sender in the server's trace of the --count $count run" >&2
      exit 1
    }
  done
}

run_counted "$short" short
run_counted "$long" long

source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
commit=$(git -C "$source_dir" describe --always --dirty --abbrev=12 2>/dev/null || echo unknown)
subject=$(git -C "$source_dir" log -1 --format=%s 2>/dev/null | cut -c1-72 || true)
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
echo "wineserver requests per packet: exchange_bench --only sessionlink --size 64 --senders 1 --window 32"
echo "build:  $build ($build_type)"
echo "commit: $commit ($source_dir) $subject"
echo "$(wine --version 2>/dev/null || echo 'Wine ?'), ${arch:-default} prefix; counts $short and $long, difference / $((long - short))"
echo
awk -F '\t' -v short="$short" -v long="$long" -v rows="$out/by_request.txt" '
  FNR == 1 { run++ }
  {
    n = run == 1 ? -$4 : $4
    sum[$1 "\t" $2] += n
    if ($2 != "other") {
      runs[run, $1 "\t" $2] += $4
      runs[run, $1 "\tboth"] += $4
      sum[$1 "\tboth"] += n
      req[$3] = 1
      by[$1 "\t" $3] += n
    }
  }
  END {
    d = long - short
    printf "%-10s %-15s %10s %10s %12s\n", "phase", "process", "requests", "requests", "per packet"
    printf "%-10s %-15s %10s %10s %12s\n", "", "", "(" short ")", "(" long ")", "or round trip"
    split("roundtrip stream", phases, " ")
    split("hub sender both", whos, " ")
    for (p = 1; p <= 2; p++) {
      for (w = 1; w <= 3; w++) {
        k = phases[p] "\t" whos[w]
        printf "%-10s %-15s %10d %10d %12.2f\n", phases[p], whos[w] == "both" ? "hub + sender" : whos[w],
               runs[1, k], runs[2, k], sum[k] / d
      }
      printf "%-10s %-15s %10s %10s %12.2f\n", phases[p], "(other procs)", "", "",
             sum[phases[p] "\tother"] / d
    }
    for (r in req) {
      a = by["roundtrip\t" r] / d
      b = by["stream\t" r] / d
      if (a >= 0.01 || a <= -0.01 || b >= 0.01 || b <= -0.01)
        printf "%-32s %12.2f %12.2f\n", r, a, b > rows
    }
  }' "$out/short.counts" "$out/long.counts"
echo
echo "hub + sender by request, per round trip and per streamed packet (0.01 or more):"
printf "%-32s %12s %12s\n" request "round trip" stream
touch "$out/by_request.txt"
sort -k2,2gr -k3,3gr "$out/by_request.txt"
