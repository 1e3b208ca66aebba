#!/bin/sh
# Soak benchmark of the proxy (a benchmark, not a test): 1,000 restarts
# (block lists alternating through blockctl) while wrk keeps 64 keep-alive
# connections busy and 50 tunnels carry requests; then 20,000 short
# connections and 2,000 tunnels opened and closed. Prints crashes, refused
# connections, client errors other than connections closed by a restart, and
# the proxy's resident memory and open descriptors at start, after the load
# and 5 s later. Also
# the memory held by 1,000 connections each holding an unfinished 60 KiB
# header, and after they close. Runs itself inside the test network
# namespace (loopback only; the control port 9090 is the namespace's own).
# Needs a release build (make build) and nginx-light, wrk and python3
# (scripts/install-deps.sh bench).
#   bench/soak.sh [RESTARTS]
set -eu
cd "$(dirname "$0")/.."
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns-run.sh sh "$0" "$@"
fi

RESTARTS=${1:-1000}
BUILD=${BUILD:-build/release}
PROXY_BIN="$BUILD/proxy/proxy"
BLOCKCTL_BIN="$BUILD/blockctl/blockctl"
NGINX_PORT=18080        # tunnel target: keeps idle connections for an hour
NGINX_PLAIN_PORT=18082  # target of proxied requests: drops idle ones after 2 s
PROXY_PORT=18081
PROXY_START_TIMEOUT_SECONDS=5
. bench/lib.sh

cleanup() {
  [ -n "${wrk_pid:-}" ] && kill "$wrk_pid" 2>/dev/null || true
  bench_stop_all
}
trap cleanup EXIT

# The upstream: nginx with one worker serving a 1 KiB file. Proxied requests
# go to a server that drops idle connections after 2 s, as web servers do
# after their keep-alive time, so that the descriptors counted 5 s after the
# load are those the proxy keeps of its own accord.
bench_nginx "$NGINX_PORT" "  server {
    listen 127.0.0.1:$NGINX_PLAIN_PORT;
    keepalive_timeout 2s;
    root $work/www;
  }"

start_proxy "$PROXY_START_TIMEOUT_SECONDS" "$PROXY_BIN" -port "$PROXY_PORT"

fds() { ls "/proc/$proxy_pid/fd" | wc -l; }
alive() { kill -0 "$proxy_pid" 2>/dev/null; }
within10() {  # now start
  awk -v a="$1" -v b="$2" 'BEGIN { d = a - b; if (d < 0) d = -d; print (d <= b * 0.10) ? "yes" : "NO" }'
}

# One request through each path first, so that what the process pays once
# (thread stacks, the trust store, first buffers) is in the start figures.
curl -s -o /dev/null -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$NGINX_PLAIN_PORT/1k"
curl -s -o /dev/null -p -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$NGINX_PORT/1k"
sleep 0.5
rss_start=$(rss_kib "$proxy_pid")
fds_start=$(fds)
echo "== start: RSS $rss_start KiB, $fds_start open descriptors"

# Phase 1: restarts under load.
echo "== $RESTARTS restarts while wrk keeps 64 keep-alive connections busy and 50 tunnels carry requests"
TARGET="http://127.0.0.1:$NGINX_PLAIN_PORT/1k" wrk -t2 -c64 -d3600s -s bench/proxy.lua "http://127.0.0.1:$PROXY_PORT" \
  > "$work/wrk.out" 2>&1 &
wrk_pid=$!
python3 bench/soak_clients.py "$PROXY_PORT" "$NGINX_PORT" tunnels 50 "$work/stop" > "$work/tunnels.out" 2>&1 &
tunnels_pid=$!
sleep 1
t0=$(date +%s)
failed_calls=0
i=0
while [ "$i" -lt "$RESTARTS" ]; do
  if [ $((i % 2)) -eq 0 ]; then list=soak-a.test; else list=soak-b.test; fi
  "$BLOCKCTL_BIN" -blacklist "$list" > /dev/null 2>> "$work/blockctl.err" || failed_calls=$((failed_calls + 1))
  i=$((i + 1))
done
t1=$(date +%s)
sleep 1
kill -INT "$wrk_pid"
wait "$wrk_pid" 2>/dev/null || true
wrk_pid=
touch "$work/stop"
wait "$tunnels_pid" || true
echo "restarts took $((t1 - t0)) s; failed control calls: $failed_calls"
# wrk counts connections cut by a restart as read or write errors, and a
# refused connect as a connect error (the port stays open across restarts,
# so there should be none); time-outs and replies other than 2xx/3xx are
# client errors.
awk '/requests in/ {print "wrk: " $1 " requests"}
     /Socket errors/ {print "wrk: socket errors (closed by a restart): " $0}
     /Non-2xx/ {print "wrk: client errors: " $0}' "$work/wrk.out"
wrk_timeouts=$(awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i == "timeout") print $(i + 1)}' "$work/wrk.out")
wrk_non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.out")
wrk_refused=$(awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i == "connect") print $(i + 1)}' "$work/wrk.out" | tr -d ,)
# wrk connects without blocking: a connect refused after it began shows up
# as a write error (or a read error: a connection reset in the backlog of a
# closed listener).
wrk_write=$(awk '/Socket errors/ {for (i = 1; i <= NF; i++) if ($i == "write") print $(i + 1)}' "$work/wrk.out" | tr -d ,)
echo "wrk client errors: ${wrk_non2xx:-0} non-2xx replies, ${wrk_timeouts:-0} time-outs"
busy=$(cat "$work/tunnels.out")
echo "$busy"

# Phase 2: short connections and tunnels, no restarts.
echo "== 20,000 short connections, then 2,000 tunnels opened and closed"
short=$(python3 bench/soak_clients.py "$PROXY_PORT" "$NGINX_PLAIN_PORT" short 20000)
echo "$short"
openclose=$(python3 bench/soak_clients.py "$PROXY_PORT" "$NGINX_PORT" open-close 2000)
echo "$openclose"

crashes=0
alive || crashes=1
if [ "$crashes" -eq 0 ]; then
  rss_after=$(rss_kib "$proxy_pid")
  fds_after=$(fds)
  sleep 5
  rss_later=$(rss_kib "$proxy_pid")
  fds_later=$(fds)
fi

# Memory under unfinished headers: 1,000 connections that each send 60 KiB
# of header and stop, then close.
if [ "$crashes" -eq 0 ]; then
  echo "== 1,000 connections each holding an unfinished 60 KiB header"
  cat > "$work/hold.py" <<'PY'
import socket, sys
conns = []
for i in range(1000):
    s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    s.sendall(b"GET http://127.0.0.1/ HTTP/1.1\r\nX-Pad: " + b"p" * (60 * 1024))
    conns.append(s)
print("ready", flush=True)
sys.stdin.read()
PY
  rss_before=$(rss_kib "$proxy_pid")
  mkfifo "$work/hold"
  python3 "$work/hold.py" "$PROXY_PORT" < "$work/hold" > "$work/held" &
  holder=$!
  exec 3> "$work/hold"
  for _ in $(seq 600); do grep -q ready "$work/held" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  rss_held=$(rss_kib "$proxy_pid")
  exec 3>&-
  wait "$holder" || true
  sleep 2
  rss_closed=$(rss_kib "$proxy_pid")
  echo "RSS before $rss_before KiB, while held $rss_held KiB, 2 s after they closed $rss_closed KiB"
  alive || crashes=1
fi

# Connections cut by a restart in the first phase are expected; anything
# else is a client error (in the second phase there are no restarts).
field() { echo "$1" | tr ' ' '\n' | awk -F= -v k="$2" '$1 == k {print $2}'; }
client_errors=$(( ${wrk_non2xx:-0} + ${wrk_timeouts:-0} + $(field "$busy" errors) + $(field "$short" errors) + \
  $(field "$short" restart_closes) + $(field "$openclose" errors) + $(field "$openclose" restart_closes) ))
refused=$(( ${wrk_refused:-0} + $(field "$busy" refused) + $(field "$short" refused) + $(field "$openclose" refused) ))
echo "== summary"
echo "crashes: $crashes"
echo "refused connections: $refused (wrk connects ${wrk_refused:-0}, tunnels $(field "$busy" refused), short $(field "$short" refused), open-close $(field "$openclose" refused)); wrk write errors, where its refused connects show: ${wrk_write:-0}"
echo "client errors other than connections closed by a restart: $client_errors"
if [ "$crashes" -eq 0 ]; then
  echo "RSS: start $rss_start KiB, after the load $rss_after KiB, 5 s later $rss_later KiB (within 10 % of the start: $(within10 "$rss_later" "$rss_start"))"
  echo "descriptors: start $fds_start, after the load $fds_after, 5 s later $fds_later (within 10 % of the start: $(within10 "$fds_later" "$fds_start"))"
fi
echo "proxy log lines: $(wc -l < "$work/proxy.err") (warnings: $(grep -c WARN "$work/proxy.err" || true))"
grep -v WARN "$work/proxy.err" | sort | uniq -c | sort -rn | head -5 || true
