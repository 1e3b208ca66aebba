#!/bin/sh
# Time from a block-list change to its reply while 1,000 idle keep-alive
# connections and 1,000 idle tunnels are open through the proxy: the change
# restarts the proxy, which closes all of them before it replies. Beside it,
# the same call with the list unchanged (no restart, the connections stay)
# with the same connections open. Each call is one `blockctl -blacklist`
# run, start-up and connect included. Runs itself inside the test network
# namespace. Needs a release build, nginx-light and python3.
#   bench/restart_reply.sh [ROUNDS]
# BUILD names the build whose programs are measured (build/release unless
# told), so that two builds can be compared.
set -eu
cd "$(dirname "$0")/.."
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns-run.sh sh "$0" "$@"
fi

ROUNDS=${1:-5}
BUILD=${BUILD:-build/release}
NGINX_PORT=18080
PROXY_PORT=18081
CONNECTIONS=1000
PROXY_START_TIMEOUT_SECONDS=5
. bench/lib.sh
trap bench_stop_all EXIT

bench_nginx "$NGINX_PORT"
start_proxy "$PROXY_START_TIMEOUT_SECONDS" "$BUILD/proxy/proxy" -port "$PROXY_PORT"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $CONNECTIONS keep-alive connections and $CONNECTIONS tunnels"

# Milliseconds, to the microsecond, that one blockctl run takes.
timed_blockctl() {
  start=$(date +%s%N)
  "$BUILD/blockctl/blockctl" -blacklist "$1" > /dev/null
  end=$(date +%s%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e6 }'
}

# Starts a holder of idle connections (bench/proxy_idle.py) whose standard
# input is the fifo NAME, held open on descriptor FD; waits until its
# connections are open.
#   hold NAME keepalive|tunnel FD
hold() {
  mkfifo "$work/$1.in"
  python3 bench/proxy_idle.py "$PROXY_PORT" "$NGINX_PORT" "$CONNECTIONS" "$2" < "$work/$1.in" > "$work/$1.out" &
  holders="${holders:-} $!"
  eval "exec $3> \"\$work/\$1.in\""
  for _ in $(seq 600); do grep -q ready "$work/$1.out" 2>/dev/null && return 0; sleep 0.1; done
  echo "holder $1 did not get ready" >&2
  exit 1
}

list=initial.test
"$BUILD/blockctl/blockctl" -blacklist "$list" > /dev/null
round=1
while [ "$round" -le "$ROUNDS" ]; do
  hold idle keepalive 3
  hold tunnels tunnel 4
  same=$(timed_blockctl "$list")
  list="round-$round.test"
  changed=$(timed_blockctl "$list")
  echo "round $round: changed list (restart) $changed ms, unchanged list $same ms"
  echo "$changed $same" >> "$work/times"
  exec 3>&- 4>&-
  for pid in $holders; do wait "$pid" || true; done
  holders=
  rm -f "$work/idle.in" "$work/tunnels.in" "$work/idle.out" "$work/tunnels.out"
  round=$((round + 1))
done
sort -n "$work/times" | awk '{ c[NR] = $1 } END { printf "median of %d rounds: changed list %.3f ms\n", NR, c[int((NR + 1) / 2)] }'
awk '{ print $2 }' "$work/times" | sort -n | awk '{ s[NR] = $1 } END { printf "median of %d rounds: unchanged list %.3f ms\n", NR, s[int((NR + 1) / 2)] }'
kill -0 "$proxy_pid" 2>/dev/null && echo "proxy still running" || echo "proxy ended"
