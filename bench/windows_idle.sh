#!/bin/sh
# Resident memory of proxy.exe under Wine with idle keep-alive connections
# and idle tunnels, measured as bench/proxy_load.sh measures the Linux
# program (same holder, same upstream, a fresh proxy for each figure).
# Runs itself inside the test network namespace with a private Wine folder
# in /tmp (so that the Wine server of this namespace holds the sockets).
# Needs `make windows` and nginx-light (scripts/install-deps.sh bench).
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
# A Wine server of this namespace only (see scripts/windows-test.sh).
wine_dir="/tmp/.wine-$(id -u)"
mkdir -p -m 700 "$wine_dir"
mount -t tmpfs -o mode=0700 tmpfs "$wine_dir"
export WINEDEBUG=-all
. bench/lib.sh

cleanup() {
  bench_stop_all
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

bench_nginx "$NGINX_PORT"
scripts/wine-run.sh "$prefix" cmd /c exit


# The program's own memory is the Wine process's; the sockets themselves are
# kept by the Wine server (as by the kernel on Windows), shown apart.
server_pid() {  # the newest Wine server of this prefix
  for pid in $(pgrep wineserver); do
    tr '\0' '\n' < "/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "$pid"
  done | tail -n 1
}

idle_figure() {  # mode
  hold_idle_warm "$PROXY_PORT" "$NGINX_PORT" "$1"
  before=$(rss_kib "$proxy_pid")
  server_before=$(rss_kib "$(server_pid)")
  hold_idle_start "$PROXY_PORT" "$NGINX_PORT" "$IDLE" "$1"
  after=$(rss_kib "$proxy_pid")
  server_after=$(rss_kib "$(server_pid)")
  hold_idle_end
  per() { awk -v a="$2" -v b="$1" -v n="$IDLE" 'BEGIN { printf "%.1f", (a - b) / n }'; }
  echo "$1: proxy.exe RSS before $before KiB, with $IDLE idle: $after KiB, per connection $(per "$before" "$after") KiB;" \
    "Wine server $server_before -> $server_after KiB ($(per "$server_before" "$server_after") KiB per connection)"
}

echo "== resident memory of proxy.exe under Wine"
for mode in keepalive tunnel; do
  start_proxy "$START_TIMEOUT_SECONDS" scripts/wine-run.sh "$prefix" "$BUILD/proxy/proxy.exe" -port "$PROXY_PORT"
  idle_figure "$mode"
  stop_proxy
done
