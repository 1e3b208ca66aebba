#!/bin/sh
# Tests the Windows build under Wine, inside the test network namespace: the
# unit tests of the Windows build (CTest runs each through Wine), then the
# end-to-end suites of the Linux build against proxy.exe and blockctl.exe,
# which the suites start through launchers that run them under Wine.
# Needs `make windows` and the release build's end-to-end programs.
#   scripts/windows-test.sh [WINDOWS-BUILD [LINUX-BUILD]]
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
windows=${1:-build/windows}
linux=${2:-build/release}
prefix="$root/$windows/wine"

if [ "${VP_IN_NETNS:-}" != 1 ]; then
  # A Wine server left running outside (by the build's generators) must not
  # share the prefix with the one this namespace starts.
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  exec scripts/netns-run.sh sh "$0" "$@"
fi

# Wine's server opens every socket of its programs, and programs find a
# running server through /tmp/.wine-UID: a private one makes the server of
# this namespace the only one its programs can find. Only that folder is
# covered, so a checkout (or a build) under /tmp stays in sight; Wine wants
# it to be its user's alone.
wine_dir="/tmp/.wine-$(id -u)"
mkdir -p -m 700 "$wine_dir"
mount -t tmpfs -o mode=0700 tmpfs "$wine_dir"
launchers=$(mktemp -d)
cleanup() {
  # Ends this namespace's Wine server and the services it started.
  WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
  rm -rf "$launchers"
}
trap cleanup EXIT

export WINEDEBUG=-all
# As on a Windows machine: no OpenSSL paths from this one, unless a test
# sets them.
unset SSL_CERT_FILE SSL_CERT_DIR

# Starts the server and its services once, before the timed waits of tests.
scripts/wine-run.sh "$prefix" cmd /c exit

failed=""
echo "== unit tests of the Windows build, under Wine"
# A test that fails is run once more before the run fails: on a loaded
# machine Wine has been seen to overrun a streaming test's minute, which
# passed when run again; a fault of ours fails twice.
ctest --test-dir "$windows" --output-on-failure --no-tests=error -j "${JOBS:-2}" --repeat until-pass:2 ||
  failed="$failed unit"

# Launchers that the end-to-end suites start in place of the Linux programs.
for program in proxy blockctl; do
  cat >"$launchers/$program" <<LAUNCHER
#!/bin/sh
exec "$root/scripts/wine-run.sh" "$prefix" "$root/$windows/$program/$program.exe" "\$@"
LAUNCHER
  chmod +x "$launchers/$program"
done
export VP_PROXY_EXE="$launchers/proxy" VP_BLOCKCTL_EXE="$launchers/blockctl" VP_E2E_WINE=1

# One after another: the suites share this namespace (and the control port).
echo "== end-to-end tests against proxy.exe and blockctl.exe, under Wine"
ctest --test-dir "$linux" --output-on-failure --no-tests=error -L e2e -j 1 || failed="$failed end-to-end"

if [ -n "$failed" ]; then
  echo "windows-test: failed:$failed"
  exit 1
fi
