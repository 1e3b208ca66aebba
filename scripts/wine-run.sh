#!/bin/sh
# Runs a program of the Windows build on this machine through Wine: quietly,
# with Wine's own files (its prefix: the C: drive and registry) in the given
# folder of the build tree. CMake runs build-time generators and CTest the test
# programs through this.
#   wine-run.sh PREFIX-FOLDER PROGRAM.exe [ARG...]
set -eu
[ $# -ge 2 ] || { echo "usage: wine-run.sh PREFIX-FOLDER PROGRAM.exe [ARG...]" >&2; exit 2; }

# Wine's server outlives its last program by this long, so that a run of test
# programs shares one server and its services instead of starting them anew.
SERVER_LINGER_SECONDS=120

WINEPREFIX=$(mkdir -p "$1" && cd "$1" && pwd)
shift
export WINEPREFIX
export WINEDEBUG=-all
# No .NET or HTML engine: nothing ever offers to download one.
export WINEDLLOVERRIDES="mscoree=;mshtml="

# Wine's background services inherit the standard handles of the program that
# made the server start them; a caller that waits for the end of those pipes
# (CTest, make) would then wait for the services. So the server is started
# here, its services with /dev/null for handles, under a lock so that programs
# started at once never race to start it. (Neither may inherit the lock's file:
# it would stay locked for as long as they run.)
(
  flock 9
  if wineserver -p"$SERVER_LINGER_SECONDS" </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd /c exit </dev/null >/dev/null 2>&1 9>&- || true
  fi
) 9>"$WINEPREFIX.lock"

exec wine "$@"
