#!/bin/sh
# Load figures of the proxy against the same local upstream reached directly,
# in one run: small keep-alive requests (requests/s, p99), 1 MiB bodies, bulk
# bytes through a CONNECT tunnel, resident memory with idle keep-alive
# connections and idle tunnels. Runs itself inside the test network
# namespace (loopback only). Needs a release build (make build) and
# nginx-light + wrk (scripts/install-deps.sh bench).
#   bench/proxy_load.sh [SECONDS] [CONNECTIONS]
set -eu
cd "$(dirname "$0")/.."
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns-run.sh sh "$0" "$@"
fi

SECONDS_PER_RUN=${1:-10}
CONNS=${2:-50}
IDLE=${IDLE:-1000}
BUILD=${BUILD:-build/release}
PROXY_BIN="$BUILD/proxy/proxy"
NGINX_PORT=18080
PROXY_PORT=18081
work=$(mktemp -d)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

cleanup() {
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The upstream: nginx with one worker, static files of the sizes we need.
mkdir -p "$work/www" "$work/tmp"
head -c 1024 /dev/urandom > "$work/www/1k"
head -c 1048576 /dev/urandom > "$work/www/1m"
truncate -s 2G "$work/www/2g"
chmod -R a+rX "$work"
cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  keepalive_requests 1000000;
  keepalive_timeout 3600s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf"

start_proxy() {
  "$PROXY_BIN" -port "$PROXY_PORT" > "$work/proxy.out" 2>> "$work/proxy.err" &
  proxy_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$PROXY_PORT/" && return
    sleep 0.05
  done
  echo "proxy did not start" >&2
  exit 1
}
stop_proxy() {
  kill "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}
start_proxy

direct="http://127.0.0.1:$NGINX_PORT"
for f in 1k 1m; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "$direct/$f")
  [ "$code" = 200 ] || { echo "upstream answers $code for /$f" >&2; exit 1; }
  code=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$PROXY_PORT" "$direct/$f")
  [ "$code" = 200 ] || { echo "proxy answers $code for /$f" >&2; exit 1; }
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$proxy_pid/stat"; }

# wrk output → "requests/s p99 requests"
wrk_figures() {
  awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} /requests in/ {n=$1} END {print rps, p99, n}'
}

run_wrk() {  # url via(direct|proxy)
  if [ "$2" = proxy ]; then
    TARGET="$1" wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency -s bench/proxy.lua "http://127.0.0.1:$PROXY_PORT" | wrk_figures
  else
    wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency "$1" | wrk_figures
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }
ticks_hz=$(getconf CLK_TCK)

# One load figure: direct, then through the proxy, back to back.
compare() {  # title url
  echo "== $1, $CONNS connections, ${SECONDS_PER_RUN}s each"
  set -- $(run_wrk "$2" direct) "$2"
  d_rps=$1; d_p99=$2; url=$4
  t0=$(cpu_ticks)
  set -- $(run_wrk "$url" proxy)
  p_rps=$1; p_p99=$2; p_n=$3
  t1=$(cpu_ticks)
  echo "direct: $d_rps req/s, p99 $d_p99"
  echo "proxy:  $p_rps req/s, p99 $p_p99, proxy CPU $(awk -v a="$t0" -v b="$t1" -v n="$p_n" -v hz="$ticks_hz" 'BEGIN { printf "%.1f", (b - a) * 1e6 / hz / n }') us per request"
  echo "ratio:  $(ratio "$p_rps" "$d_rps")"
}

compare "small (1 KiB) keep-alive requests" "$direct/1k"
compare "1 MiB bodies" "$direct/1m"

# Bulk bytes: the file is read once first so that both transfers find it in
# the page cache; then direct and tunnel take turns, twice each.
echo "== bulk bytes: 2 GiB, direct vs through a CONNECT tunnel (two turns each)"
curl -s --noproxy '*' -o /dev/null "$direct/2g"
d_total=0; p_total=0
for turn in 1 2; do
  d=$(curl -s --noproxy '*' -o /dev/null -w '%{speed_download}' "$direct/2g")
  p=$(curl -s -p -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null -w '%{speed_download}' "$direct/2g")
  echo "turn $turn: direct $(mbps "$d") MiB/s, tunnel $(mbps "$p") MiB/s"
  d_total=$(awk -v a="$d_total" -v b="$d" 'BEGIN { print a + b }')
  p_total=$(awk -v a="$p_total" -v b="$p" 'BEGIN { print a + b }')
done
echo "ratio:  $(ratio "$p_total" "$d_total")"

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$proxy_pid/status"; }

idle_figure() {  # mode
  fifo="$work/hold.$1"
  mkfifo "$fifo"
  # One connection first, so that what every process pays once (thread
  # stacks touched, the client's first buffers) is not counted per connection.
  python3 bench/proxy_idle.py "$PROXY_PORT" "$NGINX_PORT" 1 "$1" < /dev/null > /dev/null 2>&1 || true
  sleep 0.5
  before=$(rss_kib)
  python3 bench/proxy_idle.py "$PROXY_PORT" "$NGINX_PORT" "$IDLE" "$1" < "$fifo" > "$work/idle.$1" &
  holder=$!
  exec 3> "$fifo"
  for _ in $(seq 600); do grep -q ready "$work/idle.$1" 2>/dev/null && break; sleep 0.1; done
  sleep 1
  after=$(rss_kib)
  exec 3>&-
  wait "$holder" || true
  echo "$1: RSS before $before KiB, with $IDLE idle: $after KiB, per connection $(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN { printf "%.1f", (a - b) / n }') KiB"
}

# Memory on a fresh proxy each time: after the load above, freed memory kept
# by the allocator would hide what idle connections take.
echo "== resident memory of the proxy"
for mode in keepalive tunnel; do
  stop_proxy
  start_proxy
  idle_figure "$mode"
done

warns=$(grep -c WARN "$work/proxy.err" || true)
echo "proxy warnings logged: $warns"
