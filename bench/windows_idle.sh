#!/bin/sh
# Resident memory of proxy.exe under Wine with idle keep-alive connections
# and idle tunnels, measured as bench/proxy_load.sh measures the Linux
# program (same holder, same upstream, a fresh proxy for each figure).
# Runs itself inside the test network namespace with a private /tmp (so
# that the Wine server of this namespace holds the sockets). Needs `make
# windows` and nginx-light (scripts/install-deps.sh bench).
#   bench/windows_idle.sh [COUNT]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build/windows}
prefix="$root/$BUILD/wine"
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  exec scripts/netns-run.sh sh "$0" "$@"
fi

IDLE=${1:-1000}
NGINX_PORT=18080
PROXY_PORT=18081
# Waits for the proxy port: the first Wine start in a namespace starts Wine's
# services.
START_TIMEOUT_SECONDS=60
mount -t tmpfs tmpfs /tmp
work=$(mktemp -d)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export WINEDEBUG=-all

cleanup() {
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
head -c 1024 /dev/urandom > "$work/www/1k"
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
scripts/wine-run.sh "$prefix" cmd /c exit

start_proxy() {
  scripts/wine-run.sh "$prefix" "$BUILD/proxy/proxy.exe" -port "$PROXY_PORT" > "$work/proxy.out" 2>> "$work/proxy.err" &
  proxy_pid=$!
  started=$(date +%s)
  until curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$PROXY_PORT/"; do
    if [ $(($(date +%s) - started)) -ge "$START_TIMEOUT_SECONDS" ]; then
      echo "proxy.exe did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
}
stop_proxy() {
  kill "$proxy_pid"
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}

# The program's own memory is the Wine process's; the sockets themselves are
# kept by the Wine server (as by the kernel on Windows), shown apart.
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
server_pid() {  # the newest Wine server of this prefix
  for pid in $(pgrep wineserver); do
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "$pid"
  done | tail -n 1
}

idle_figure() {  # mode
  fifo="$work/hold.$1"
  mkfifo "$fifo"
  # One connection first, so that what every process pays once is not
  # counted per connection.
  python3 bench/proxy_idle.py "$PROXY_PORT" "$NGINX_PORT" 1 "$1" < /dev/null > /dev/null 2>&1 || true
  sleep 0.5
  before=$(rss_kib "$proxy_pid")
  server_before=$(rss_kib "$(server_pid)")
  python3 bench/proxy_idle.py "$PROXY_PORT" "$NGINX_PORT" "$IDLE" "$1" < "$fifo" > "$work/idle.$1" &
  holder=$!
  exec 3> "$fifo"
  for _ in $(seq 1200); do grep -q ready "$work/idle.$1" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$work/idle.$1" || { echo "$1: the connections were not all made" >&2; exit 1; }
  sleep 1
  after=$(rss_kib "$proxy_pid")
  server_after=$(rss_kib "$(server_pid)")
  exec 3>&-
  wait "$holder" || true
  per() { awk -v a="$2" -v b="$1" -v n="$IDLE" 'BEGIN { printf "%.1f", (a - b) / n }'; }
  echo "$1: proxy.exe RSS before $before KiB, with $IDLE idle: $after KiB, per connection $(per "$before" "$after") KiB;" \
    "Wine server $server_before -> $server_after KiB ($(per "$server_before" "$server_after") KiB per connection)"
}

echo "== resident memory of proxy.exe under Wine"
for mode in keepalive tunnel; do
  start_proxy
  idle_figure "$mode"
  stop_proxy
done
