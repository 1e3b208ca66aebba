#!/bin/sh
# Quick check of the Windows programs under Wine, inside the test network
# namespace: proxy.exe forwards a plain GET and tunnels a CONNECT to a local
# server, and after `blockctl.exe -blacklist blocked.test` a request for that
# host or a subdomain gets the 403 block page and a tunnel to it is refused.
# Needs `make windows` (and python3 for the local server).
#   scripts/windows-smoke.sh [BUILD-FOLDER]
set -eu
cd "$(dirname "$0")/.."
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns-run.sh sh "$0" "$@"
fi

build=${1:-build/windows}
wine_prefix="$build/wine"
run="scripts/wine-run.sh $wine_prefix"
proxy_port=8080
# Waits for the proxy port: the first Wine start in a namespace starts Wine's
# server and services, which takes seconds.
START_TIMEOUT_SECONDS=60

# Wine's server opens every socket of its programs, and programs find a
# running server through /tmp/.wine-UID. A private one keeps out a server
# started in another namespace, which would open the proxy's sockets there;
# the rest of /tmp (a checkout may be there) stays in sight.
wine_dir="/tmp/.wine-$(id -u)"
mkdir -p -m 700 "$wine_dir"
mount -t tmpfs -o mode=0700 tmpfs "$wine_dir"
work=$(mktemp -d)
cleanup() {
  [ -n "${proxy_pid:-}" ] && kill "$proxy_pid" 2>/dev/null || true
  [ -n "${www_pid:-}" ] && kill "$www_pid" 2>/dev/null || true
  # Ends the Wine server of this namespace and the services it started.
  WINEPREFIX=$(cd "$wine_prefix" && pwd) wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
check() { # description expected actual
  if [ "$2" = "$3" ]; then
    echo "ok: $1"
  else
    echo "FAILED: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}

mkdir -p "$work/www"
echo "hello from upstream" >"$work/www/index.html"
python3 -m http.server 80 --bind 127.0.0.1 --directory "$work/www" >"$work/www.log" 2>&1 &
www_pid=$!

$run "$build/proxy/proxy.exe" -port "$proxy_port" >"$work/proxy.out" 2>"$work/proxy.err" &
proxy_pid=$!
started=$(date +%s)
until curl -s -o /dev/null "http://127.0.0.1:$proxy_port/"; do
  if [ $(($(date +%s) - started)) -ge "$START_TIMEOUT_SECONDS" ]; then
    echo "FAILED: proxy.exe did not open port $proxy_port within $START_TIMEOUT_SECONDS s"
    cat "$work/proxy.err"
    exit 1
  fi
  sleep 0.2
done
echo "proxy.exe listening after $(($(date +%s) - started)) s"

via="-x http://127.0.0.1:$proxy_port"
# shellcheck disable=SC2086
{
  check "GET forwarded" "hello from upstream" "$(curl -s $via http://blocked.test/)"
  check "CONNECT tunnel" "hello from upstream" "$(curl -s -p $via http://blocked.test/)"
  check "blockctl.exe -blacklist" "Success" "$($run "$build/blockctl/blockctl.exe" -blacklist blocked.test | tail -n 1)"
  check "console lines end in a bare newline" "0" "$($run "$build/blockctl/blockctl.exe" -h 2>&1 | grep -c "$(printf '\r')")"
  check "listed host blocked" "403" "$(curl -s -o /dev/null -w '%{http_code}' $via http://blocked.test/)"
  check "subdomain blocked" "403" "$(curl -s -o /dev/null -w '%{http_code}' $via http://www.blocked.test/)"
  check "block page served" "1" "$(curl -s $via http://blocked.test/ | grep -c '</html>')"
  check "other host forwarded" "200" "$(curl -s -o /dev/null -w '%{http_code}' $via http://allowed.test/)"
  check "tunnel to listed host refused" "000" "$(curl -s -o /dev/null -w '%{http_code}' -p $via https://blocked.test/)"
}
echo "proxy.exe console:"
sed 's/^/  /' "$work/proxy.out" "$work/proxy.err"
[ "$failures" -eq 0 ] || exit 1
