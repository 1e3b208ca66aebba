#!/bin/sh
# Installs the Debian packages that building, testing or benchmarking needs.
# Idempotent and silent when everything is already there; runs `apt-get update`
# only when something is missing.
#   install-deps.sh          build + test packages
#   install-deps.sh bench    also the load-test tools
#   install-deps.sh fuzz     also the fuzzing toolchain
set -eu

BUILD="g++ make cmake pkg-config libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libssl-dev zlib1g-dev libre2-dev libgtest-dev libgmock-dev libbenchmark-dev"
TEST="curl openssl iproute2 util-linux chromium"
BENCH="nginx-light wrk python3 trafficserver strace time"
FUZZ="clang libclang-rt-14-dev"

want="$BUILD $TEST"
for extra in "$@"; do
  case "$extra" in
    bench) want="$want $BENCH" ;;
    fuzz) want="$want $FUZZ" ;;
    *) echo "install-deps.sh: unknown group: $extra" >&2; exit 2 ;;
  esac
done

missing=""
for pkg in $want; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $pkg"
  fi
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq >&2
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >&2
