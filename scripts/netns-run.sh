#!/bin/sh
# Runs a command inside a private network and mount namespace, so that tests
# can only ever reach this machine: the namespace has nothing but a loopback
# interface, /etc/resolv.conf names 127.0.0.1 (where no resolver listens) and
# /etc/hosts maps the test host names below to 127.0.0.1.
#   netns-run.sh COMMAND [ARG...]
set -eu
if [ "${VP_IN_NETNS:-}" = 1 ]; then
  exec "$@"
fi
exec unshare --net --mount sh -c '
  set -eu
  ip link set lo up
  dir=$(mktemp -d)
  trap "rm -rf \"$dir\"" EXIT
  echo "nameserver 127.0.0.1" > "$dir/resolv.conf"
  cat > "$dir/hosts" <<HOSTS
127.0.0.1 localhost
::1 localhost ip6-localhost ip6-loopback
127.0.0.1 allowed.test www.allowed.test blocked.test www.blocked.test sub.www.blocked.test
127.0.0.1 upstream.test tls.test other.test a.test b.test
HOSTS
  mount --bind "$dir/resolv.conf" /etc/resolv.conf
  mount --bind "$dir/hosts" /etc/hosts
  VP_IN_NETNS=1 "$@"
' netns-run "$@"
