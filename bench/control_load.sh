#!/bin/sh
# What the control port costs the proxy (a benchmark, not a test): threads,
# resident memory and open descriptors idle, with 3,000 idle control
# connections, and during a storm of 200 connections making BlockSites calls
# back to back for 20 s (bench/control_load.py). Runs itself inside the test
# network namespace (the control port 9090 is the namespace's own). Needs a
# release build and python3.
#   bench/control_load.sh [IDLE [STORM [SECONDS]]]
# BUILD names another build folder (the proxy of build/release unless told).
set -eu
cd "$(dirname "$0")/.."
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns-run.sh sh "$0" "$@"
fi
BUILD=${BUILD:-build/release}
PROXY_PORT=18091
. bench/lib.sh
trap bench_stop_all EXIT

start_proxy 10 "$BUILD/proxy/proxy" -port "$PROXY_PORT"
until python3 -c 'import socket; socket.create_connection(("127.0.0.1", 9090)).close()' 2>/dev/null; do
  sleep 0.05
done
sleep 1
echo "proxy: $BUILD/proxy/proxy (load $(cut -d' ' -f1-3 /proc/loadavg))"
python3 bench/control_load.py "$proxy_pid" "$@"
