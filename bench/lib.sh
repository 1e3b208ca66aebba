# Set-up shared by the load scripts beside this file (sourced, not run): the
# nginx upstream, waiting for a port to answer, resident memory, the holder of
# idle connections, a DNS server for the namespace, and Traffic Server as a
# second proxy to compare against.
# Sourcing it makes the scratch folder `work` and raises the descriptor
# limit; the sourcing script calls bench_stop_all on exit.

work=$(mktemp -d)
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# The upstream: nginx with one worker serving `www/` under the scratch folder
# on 127.0.0.1:PORT, keeping idle connections for an hour. EXTRA is more
# nginx configuration inside the `http` block (another server, say).
#   bench_nginx PORT [EXTRA]
bench_nginx() {
  mkdir -p "$work/www" "$work/tmp"
  [ -f "$work/www/1k" ] || head -c 1024 /dev/urandom > "$work/www/1k"
  chmod -R a+rX "$work"
  cat > "$work/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 16384; }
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
    listen 127.0.0.1:$1;
    root $work/www;
  }
${2:-}
}
CONF
  nginx -c "$work/nginx.conf"
}

bench_nginx_stop() {
  [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
}

# The proxy under test, listening on PROXY_PORT, its output in the scratch
# folder (warnings appended across restarts). Sets proxy_pid.
#   start_proxy SECONDS COMMAND [ARG...]
start_proxy() {
  timeout_s=$1
  shift
  "$@" > "$work/proxy.out" 2>> "$work/proxy.err" &
  proxy_pid=$!
  wait_http "$PROXY_PORT" "$timeout_s" || { echo "proxy did not start: $*" >&2; exit 1; }
}
stop_proxy() {
  [ -n "${proxy_pid:-}" ] || return 0
  kill "$proxy_pid" 2>/dev/null || true
  wait "$proxy_pid" 2>/dev/null || true
  proxy_pid=
}

# A DNS server on 127.0.0.1:53 (the namespace's resolver file names it),
# answering every name with 127.0.0.1 and names starting with SLOW_PREFIX
# after SLOW_MS: BIN is bench_dns_answer of a build. Runs until bench_dns_stop.
#   bench_dns BIN [SLOW_PREFIX SLOW_MS]
bench_dns() {
  dns_fifo="$work/dns.in"
  rm -f "$dns_fifo"
  mkfifo "$dns_fifo"
  "$@" < "$dns_fifo" > "$work/dns.out" 2>&1 &
  dns_pid=$!
  exec 4> "$dns_fifo"
  for _ in $(seq 100); do grep -q ready "$work/dns.out" 2>/dev/null && return 0; sleep 0.05; done
  echo "the DNS server did not start: $(cat "$work/dns.out")" >&2
  return 1
}
bench_dns_stop() {
  [ -n "${dns_pid:-}" ] || return 0
  exec 4>&-
  wait "$dns_pid" 2>/dev/null || true
  dns_pid=
}

# Everything the helpers here started, and the scratch folder.
bench_stop_all() {
  stop_proxy
  bench_trafficserver_stop
  bench_dns_stop
  bench_nginx_stop
  rm -rf "$work"
}

# Waits until something answers HTTP on 127.0.0.1:PORT; fails after SECONDS.
#   wait_http PORT SECONDS
wait_http() {
  started=$(date +%s)
  until curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$1/"; do
    [ $(($(date +%s) - started)) -lt "$2" ] || return 1
    sleep 0.05
  done
}

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

# Idle connections through a proxy on PROXY_PORT, held by bench/proxy_idle.py
# between hold_idle_start and hold_idle_end. One connection is made and
# closed first, so that what every process pays once (thread stacks touched,
# the first buffers) is measured before and not counted per connection: the
# caller takes its "before" figure between hold_idle_warm and hold_idle_start.
#   hold_idle_warm PROXY_PORT UPSTREAM_PORT MODE
#   hold_idle_start PROXY_PORT UPSTREAM_PORT COUNT MODE
#   hold_idle_end
hold_idle_warm() {
  python3 bench/proxy_idle.py "$1" "$2" 1 "$3" < /dev/null > /dev/null 2>&1 || true
  sleep 0.5
}
hold_idle_start() {
  hold_fifo="$work/hold.$4.$$"
  hold_out="$work/idle.$4.$$"
  rm -f "$hold_fifo" "$hold_out"
  mkfifo "$hold_fifo"
  python3 bench/proxy_idle.py "$1" "$2" "$3" "$4" < "$hold_fifo" > "$hold_out" &
  hold_pid=$!
  exec 3> "$hold_fifo"
  for _ in $(seq 1200); do grep -q ready "$hold_out" 2>/dev/null && break; sleep 0.1; done
  grep -q ready "$hold_out" || { echo "$4: the connections were not all made" >&2; return 1; }
  sleep 1
}
hold_idle_end() {
  exec 3>&-
  wait "$hold_pid" || true
  rm -f "$hold_fifo" "$hold_out"
}

# Traffic Server as a plain forward proxy on 127.0.0.1:PORT with its cache
# off, run as root with every folder it writes (configuration, logs, runtime
# files, cache) in `$work/ats`: a black-box peer to compare against, set up
# from Debian's package configuration. Sets ats_pid.
#   bench_trafficserver PORT
ATS_START_TIMEOUT_SECONDS=30  # it lays out its cache and host database first
bench_trafficserver() {
  ats="$work/ats"
  rm -rf "$ats"
  mkdir -p "$ats/var" "$ats/run" "$ats/log" "$ats/cache"
  cp -r /etc/trafficserver "$ats/etc"
  cat > "$ats/runroot.yaml" <<YAML
prefix: /usr
exec_prefix: /usr
bindir: /usr/bin
sbindir: /usr/bin
sysconfdir: $ats/etc
datadir: /usr/share/trafficserver
includedir: /usr/include
libdir: /usr/lib/trafficserver
libexecdir: /usr/lib/trafficserver/modules
localstatedir: $ats/var
runtimedir: $ats/run
logdir: $ats/log
cachedir: $ats/cache
YAML
  echo "$ats/cache 64M" > "$ats/etc/storage.config"
  # Settings given here replace the package's lines of the same name.
  settings="proxy.config.admin.user_id STRING #-1
proxy.config.url_remap.remap_required INT 0
proxy.config.http.cache.http INT 0
proxy.config.http.connect_ports STRING 1-65535
proxy.config.hostdb.host_file.path STRING /etc/hosts
proxy.config.http.server_ports STRING $1"
  records="$ats/etc/records.config"
  echo "$settings" | while read -r name _; do
    grep -v "^CONFIG $name " "$records" > "$records.new" || true
    mv "$records.new" "$records"
  done
  echo "$settings" | sed 's/^/CONFIG /' >> "$records"
  traffic_server --run-root="$ats/runroot.yaml" > "$ats/log/stdout" 2>&1 &
  ats_pid=$!
  wait_http "$1" "$ATS_START_TIMEOUT_SECONDS" || { echo "Traffic Server did not start" >&2; tail "$ats/log/"* >&2; return 1; }
  # It binds its threads to cores of its own choosing: on a run confined to
  # some cores, it is moved back onto those.
  if [ -n "${CPUS:-}" ]; then taskset -a -cp "$CPUS" "$ats_pid" > /dev/null; fi
}

bench_trafficserver_stop() {
  [ -n "${ats_pid:-}" ] || return 0
  kill "$ats_pid" 2>/dev/null || true
  wait "$ats_pid" 2>/dev/null || true
  ats_pid=
}
