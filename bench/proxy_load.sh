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

"$PROXY_BIN" -port "$PROXY_PORT" > "$work/proxy.out" 2> "$work/proxy.err" &
proxy_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$PROXY_PORT/" && break
  sleep 0.05
done

direct="http://127.0.0.1:$NGINX_PORT"
for f in 1k 1m; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "$direct/$f")
  [ "$code" = 200 ] || { echo "upstream answers $code for /$f" >&2; exit 1; }
  code=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$PROXY_PORT" "$direct/$f")
  [ "$code" = 200 ] || { echo "proxy answers $code for /$f" >&2; exit 1; }
done

# wrk output → "requests/s p99"
wrk_figures() {
  awk '/Requests\/sec/ {rps=$2} /^ +99%/ {p99=$2} END {print rps, p99}'
}

run_wrk() {  # name url via(direct|proxy)
  if [ "$3" = proxy ]; then
    TARGET="$2" wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency -s bench/proxy.lua "http://127.0.0.1:$PROXY_PORT" | wrk_figures
  else
    wrk -t2 -c"$CONNS" -d"${SECONDS_PER_RUN}s" --latency "$2" | wrk_figures
  fi
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

echo "== small (1 KiB) keep-alive requests, $CONNS connections, ${SECONDS_PER_RUN}s each"
set -- $(run_wrk small "$direct/1k" direct); d_rps=$1; d_p99=$2
set -- $(run_wrk small "$direct/1k" proxy); p_rps=$1; p_p99=$2
echo "direct: $d_rps req/s, p99 $d_p99"
echo "proxy:  $p_rps req/s, p99 $p_p99"
echo "ratio:  $(ratio "$p_rps" "$d_rps")"

echo "== 1 MiB bodies, $CONNS connections"
set -- $(run_wrk big "$direct/1m" direct); d_rps=$1; d_p99=$2
set -- $(run_wrk big "$direct/1m" proxy); p_rps=$1; p_p99=$2
echo "direct: $d_rps req/s ($(mbps "$(awk -v r="$d_rps" 'BEGIN{print r*1048576}')") MiB/s), p99 $d_p99"
echo "proxy:  $p_rps req/s ($(mbps "$(awk -v r="$p_rps" 'BEGIN{print r*1048576}')") MiB/s), p99 $p_p99"
echo "ratio:  $(ratio "$p_rps" "$d_rps")"

echo "== bulk bytes: 2 GiB, direct vs through a CONNECT tunnel"
d_speed=$(curl -s --noproxy '*' -o /dev/null -w '%{speed_download}' "$direct/2g")
p_speed=$(curl -s -p -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null -w '%{speed_download}' "$direct/2g")
echo "direct: $(mbps "$d_speed") MiB/s"
echo "tunnel: $(mbps "$p_speed") MiB/s"
echo "ratio:  $(ratio "$p_speed" "$d_speed")"

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$proxy_pid/status"; }

idle_figure() {  # mode
  before=$(rss_kib)
  fifo="$work/hold.$1"
  mkfifo "$fifo"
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

echo "== resident memory of the proxy"
idle_figure keepalive
sleep 1
idle_figure tunnel

warns=$(grep -c WARN "$work/proxy.err" || true)
echo "proxy warnings logged: $warns"
