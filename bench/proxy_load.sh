#!/bin/sh
# Load figures of the proxy against the same local upstream reached directly
# and through Traffic Server (a forward proxy with its cache off), in one run
# and in rounds, the three back to back in each round so that their ratios
# compare like with like on a shared machine: small keep-alive requests
# (requests/s, p50, p99, CPU per request), 1 MiB bodies, the latency each
# proxy adds per request on one connection with requests in series, bulk
# bytes down and up through a CONNECT tunnel; then resident memory with idle
# keep-alive connections and idle tunnels, and a fresh process's size and
# wake-ups while idle; the set-up time of tunnels to a
# name the proxy has looked up before and to one it has not (against a DNS
# server of the namespace) and to the address directly; and the probe: a
# tunnel to a name answered at once while 8 others wait on a name that takes
# 3 s. Runs itself inside the test network namespace (loopback only). Needs a
# release build (make build) and nginx-light, wrk, trafficserver, strace and
# time (scripts/install-deps.sh bench).
#   bench/proxy_load.sh [SECONDS] [CONNECTIONS]
#   ROUNDS=2 IDLE=1000 SETUPS=200 BUILD=build/release (environment)
#   ROWS="small 1m serial tunnel syscalls setup probe idle" (environment: the rows to measure)
#   DNS_BIN=build/release/bench/bench_dns_answer (environment; BUILD may name
#   an older build without it)
#   CPUS=0,1 (environment: run every process of the run on these cores only,
#   as on a machine that has just those; Traffic Server, which binds its
#   threads to cores itself, is moved onto them once it has started)
set -eu
cd "$(dirname "$0")/.."
if [ -n "${CPUS:-}" ] && [ "${VP_ON_CPUS:-}" != "$CPUS" ]; then
  VP_ON_CPUS=$CPUS exec taskset -c "$CPUS" sh "$0" "$@"
fi
if [ "${VP_IN_NETNS:-}" != 1 ]; then
  exec scripts/netns-run.sh sh "$0" "$@"
fi

SECONDS_PER_RUN=${1:-10}
CONNS=${2:-64}
ROUNDS=${ROUNDS:-2}
IDLE=${IDLE:-1000}
SETUPS=${SETUPS:-200}
BUILD=${BUILD:-build/release}
DNS_BIN=${DNS_BIN:-build/release/bench/bench_dns_answer}
ROWS=${ROWS:-small 1m serial tunnel syscalls setup probe idle}
wants() { case " $ROWS " in *" $1 "*) return 0 ;; esac; return 1; }
PROXY_BIN="$BUILD/proxy/proxy"
NGINX_PORT=18080
PROXY_PORT=18081
SINK_PORT=18082   # reads and drops request bodies: the far end of uploads
ATS_PORT=18083
PROXY_START_TIMEOUT_SECONDS=5
. bench/lib.sh
trap bench_stop_all EXIT

mkdir -p "$work/www"
head -c 1048576 /dev/urandom > "$work/www/1m"
truncate -s 2G "$work/www/2g"
truncate -s 1G "$work/up"
bench_nginx "$NGINX_PORT" "  server {
    listen 127.0.0.1:$SINK_PORT;
    client_max_body_size 0;
    location / { return 200; }
  }"

# Names starting with "slow" take the probe's 3 s; every other name is
# answered at once.
PROBE_SLOW_MS=3000
PROBE_SLOW_NAMES=8
if wants setup || wants probe; then bench_dns "$DNS_BIN" slow "$PROBE_SLOW_MS"; fi
start_proxy "$PROXY_START_TIMEOUT_SECONDS" "$PROXY_BIN" -port "$PROXY_PORT"
bench_trafficserver "$ATS_PORT"

direct="http://127.0.0.1:$NGINX_PORT"
for f in 1k 1m; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --noproxy '*' "$direct/$f")
  [ "$code" = 200 ] || { echo "upstream answers $code for /$f" >&2; exit 1; }
  for port in "$PROXY_PORT" "$ATS_PORT"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$port" "$direct/$f")
    [ "$code" = 200 ] || { echo "proxy on $port answers $code for /$f" >&2; exit 1; }
  done
done

# The three ways to the upstream: their names, proxy ports and processes.
VIAS="direct proxy ats"
port_of() { case $1 in proxy) echo "$PROXY_PORT" ;; ats) echo "$ATS_PORT" ;; esac; }
pid_of() { case $1 in proxy) echo "$proxy_pid" ;; ats) echo "$ats_pid" ;; esac; }
label() { case $1 in direct) echo "direct" ;; proxy) echo "proxy" ;; ats) echo "Traffic Server" ;; esac; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
ticks_hz=$(getconf CLK_TCK)

# wrk output → "requests/s p50-ms p99-ms requests errors"; errors are replies
# other than 2xx/3xx plus socket errors, so that a failing proxy cannot look
# fast.
wrk_figures() {
  awk 'function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
       /Requests\/sec/ {rps = $2} /^ +50%/ {p50 = ms($2)} /^ +99%/ {p99 = ms($2)} /requests in/ {n = $1}
       /Non-2xx/ {e += $NF} /Socket errors/ {for (i = 4; i <= NF; i += 2) e += $i}
       END {print rps, p50, p99, n, e + 0}'
}

run_wrk() {  # via url connections threads
  if [ "$1" = direct ]; then
    wrk -t"$4" -c"$3" -d"${SECONDS_PER_RUN}s" --latency "$2"
  else
    TARGET="$2" wrk -t"$4" -c"$3" -d"${SECONDS_PER_RUN}s" --latency -s bench/proxy.lua "http://127.0.0.1:$(port_of "$1")"
  fi | wrk_figures
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mbps() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1048576 }'; }

# One load figure: direct, through the proxy, through Traffic Server, back
# to back; "rps" of each is kept in the variables rps_VIA.
load_row() {  # title url connections threads
  echo "-- $1, $3 connection(s), ${SECONDS_PER_RUN}s each"
  for via in $VIAS; do
    [ "$via" = direct ] || t0=$(cpu_ticks "$(pid_of "$via")")
    set -- "$1" "$2" "$3" "$4" $(run_wrk "$via" "$2" "$3" "$4")
    cpu=""
    if [ "$via" != direct ]; then
      t1=$(cpu_ticks "$(pid_of "$via")")
      cpu=$(awk -v a="$t0" -v b="$t1" -v n="$8" -v hz="$ticks_hz" 'BEGIN { if (n > 0) printf ", CPU %.1f us per request", (b - a) * 1e6 / hz / n }')
    fi
    errors=""
    [ "$9" -eq 0 ] || errors=", $9 ERRORS"
    printf '%-15s %9s req/s, p50 %s ms, p99 %s ms%s%s\n' "$(label "$via"):" "$5" "$6" "$7" "$cpu" "$errors"
    eval "rps_$via=$5"
  done
  echo "ratios: proxy/direct $(ratio "$rps_proxy" "$rps_direct"), Traffic Server/direct $(ratio "$rps_ats" "$rps_direct"), proxy/Traffic Server $(ratio "$rps_proxy" "$rps_ats")"
}

# Latency added per request: one connection, requests in series, so the
# time per request is 1/requests-per-second.
serial_row() {
  echo "-- latency added per request: 1 connection, requests in series, ${SECONDS_PER_RUN}s each"
  for via in $VIAS; do
    set -- $(run_wrk "$via" "$direct/1k" 1 1)
    eval "us_$via=$(awk -v r="$1" 'BEGIN { printf "%.1f", 1e6 / r }')"
  done
  # shellcheck disable=SC2154
  add_proxy=$(awk -v a="$us_proxy" -v d="$us_direct" 'BEGIN { printf "%+.1f", a - d }')
  # shellcheck disable=SC2154
  add_ats=$(awk -v a="$us_ats" -v d="$us_direct" 'BEGIN { printf "%+.1f", a - d }')
  echo "direct $us_direct us per request; proxy $add_proxy us, Traffic Server $add_ats us; proxy/Traffic Server $(ratio "$add_proxy" "$add_ats")"
}

# Bulk bytes through a tunnel: 2 GiB down (nginx's file, read once first so
# that every transfer finds it in the page cache), 1 GiB up to a server that
# drops what it reads. With the speeds, what each transfer cost every
# process on its way, in CPU per MiB: the client (curl), the server (nginx's
# worker) and the proxy, and the share of the cores left idle meanwhile.
# Client and server share the cores with the proxy, so their costs, and how
# busy the proxy lets the cores be, bound what a proxy's own CPU can gain.
nginx_worker() { pgrep -P "$(cat "$work/nginx.pid")" | head -1; }
# The cores this run may use (all of the machine's, or CPUS), as a list of
# numbers, and their idle and I/O-wait ticks.
run_cpus=$(awk '/^Cpus_allowed_list:/ {
    n = split($2, parts, ","); out = ""
    for (i = 1; i <= n; i++) {
      if (split(parts[i], r, "-") == 1) r[2] = r[1]
      for (c = r[1]; c <= r[2]; c++) out = out " " c
    }
    print out }' /proc/self/status)
idle_ticks() {
  awk -v cpus="$run_cpus" 'BEGIN { n = split(cpus, c, " "); for (i = 1; i <= n; i++) want["cpu" c[i]] = 1 }
    $1 in want { t += $5 + $6 } END { print t }' /proc/stat
}
# per_mib MICROSECONDS BYTES
per_mib() { awk -v t="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.0f", t * 1048576 / b; else print 0 }'; }
tunnel_row() {
  worker=$(nginx_worker)
  cores=$(echo "$run_cpus" | wc -w)
  for dir in down up; do
    for via in $VIAS; do
      if [ "$dir" = down ]; then
        how="-o /dev/null -w %{speed_download}:%{size_download}:%{time_total} $direct/2g"
      else
        how="-o /dev/null -H Expect: -T $work/up -w %{speed_upload}:%{size_upload}:%{time_total} http://127.0.0.1:$SINK_PORT/"
      fi
      w0=$(cpu_ticks "$worker")
      i0=$(idle_ticks)
      [ "$via" = direct ] || p0=$(cpu_ticks "$(pid_of "$via")")
      if [ "$via" = direct ]; then
        # shellcheck disable=SC2086
        got=$(/usr/bin/time -f '%U %S' -o "$work/curl.time" curl -s --noproxy '*' $how)
      else
        # shellcheck disable=SC2086
        got=$(/usr/bin/time -f '%U %S' -o "$work/curl.time" curl -s -p -x "http://127.0.0.1:$(port_of "$via")" $how)
      fi
      i1=$(idle_ticks)
      w1=$(cpu_ticks "$worker")
      bytes=$(echo "$got" | cut -d: -f2)
      secs=$(echo "$got" | cut -d: -f3)
      client=$(per_mib "$(awk '{print ($1 + $2) * 1e6}' "$work/curl.time")" "$bytes")
      server=$(per_mib "$(awk -v a="$w0" -v b="$w1" -v hz="$ticks_hz" 'BEGIN { print (b - a) * 1e6 / hz }')" "$bytes")
      mine=""
      if [ "$via" != direct ]; then
        p1=$(cpu_ticks "$(pid_of "$via")")
        proxy=$(per_mib "$(awk -v a="$p0" -v b="$p1" -v hz="$ticks_hz" 'BEGIN { print (b - a) * 1e6 / hz }')" "$bytes")
        mine=", proxy $proxy us, all $((client + server + proxy)) us"
      fi
      idle=$(awk -v a="$i0" -v b="$i1" -v hz="$ticks_hz" -v t="$secs" -v n="$cores" 'BEGIN { if (t > 0) printf "%.0f", (b - a) * 100 / hz / t / n; else print 0 }')
      eval "bps_$via=$(echo "$got" | cut -d: -f1)"
      echo "   $(label "$via") tunnel $dir: CPU per MiB client $client us, server $server us$mine; cores idle $idle %"
    done
    # shellcheck disable=SC2154
    echo "-- tunnel $dir: direct $(mbps "$bps_direct") MiB/s, proxy $(mbps "$bps_proxy") MiB/s, Traffic Server $(mbps "$bps_ats") MiB/s;" \
      "ratios: proxy/direct $(ratio "$bps_proxy" "$bps_direct"), Traffic Server/direct $(ratio "$bps_ats" "$bps_direct"), proxy/Traffic Server $(ratio "$bps_proxy" "$bps_ats")"
  done
}

# What one tunnel costs each proxy, per MiB relayed: CPU time and wake-ups
# (voluntary context switches of all its threads), over a whole untraced
# transfer (2 GiB down, 1 GiB up), then system calls, counted by strace over
# SYSCALL_MIB more (strace slows the transfer: the counts, not the speed,
# are the figure).
SYSCALL_MIB=512
voluntary_switches() { cat /proc/"$1"/task/*/status | awk '/^voluntary_ctxt_switches/ {n += $2} END {print n}'; }
syscalls_row() {
  head -c $((SYSCALL_MIB * 1048576)) "$work/up" > "$work/up.part"
  for dir in down up; do
    if [ "$dir" = down ]; then
      mib=2048
      how="-o /dev/null $direct/2g"
      traced="-o /dev/null -r 0-$((SYSCALL_MIB * 1048576 - 1)) $direct/2g"
    else
      mib=1024
      how="-o /dev/null -H Expect: -T $work/up http://127.0.0.1:$SINK_PORT/"
      traced="-o /dev/null -H Expect: -T $work/up.part http://127.0.0.1:$SINK_PORT/"
    fi
    for via in proxy ats; do
      pid=$(pid_of "$via")
      s0=$(voluntary_switches "$pid")
      t0=$(cpu_ticks "$pid")
      # shellcheck disable=SC2086
      curl -s -p -x "http://127.0.0.1:$(port_of "$via")" $how
      t1=$(cpu_ticks "$pid")
      s1=$(voluntary_switches "$pid")
      strace -c -f -q -p "$pid" -o "$work/strace.$via" &
      tracer=$!
      sleep 1
      # shellcheck disable=SC2086
      curl -s -p -x "http://127.0.0.1:$(port_of "$via")" $traced
      kill -INT "$tracer"
      wait "$tracer" 2>/dev/null || true
      # strace -c columns: % time, seconds, usecs/call, calls, [errors], name
      calls=$(awk '$NF == "total" {print $4}' "$work/strace.$via")
      top=$(awk 'NR > 2 && $1 ~ /^[0-9.]+$/ && $NF != "total" {print $NF "=" $4}' "$work/strace.$via" | head -4 | tr '\n' ' ')
      cpu=$(awk -v a="$t0" -v b="$t1" -v m="$mib" -v hz="$ticks_hz" 'BEGIN { printf "%.0f", (b - a) * 1e6 / hz / m }')
      eval "calls_$via=$calls switches_$via=$((s1 - s0)) cpu_$via=$cpu"
      echo "$(label "$via") tunnel $dir: CPU $cpu us per MiB, $(awk -v c="$((s1 - s0))" -v m="$mib" 'BEGIN { printf "%.2f", c / m }') wake-ups per MiB," \
        "$(awk -v c="$calls" -v m="$SYSCALL_MIB" 'BEGIN { printf "%.1f", c / m }') system calls per MiB (most: $top)"
    done
    # shellcheck disable=SC2154
    echo "-- tunnel $dir, per MiB, proxy/Traffic Server: CPU $(ratio "$cpu_proxy" "$cpu_ats"), wake-ups $(ratio "$switches_proxy" "$switches_ats"), system calls $(ratio "$calls_proxy" "$calls_ats")"
  done
}

# Tunnel set-up, CONNECT sent to answer read, one tunnel at a time: to a name
# the proxy has looked up before, and to a new name each time; directly, a
# TCP connect (for a new name with the system's lookup before it).
setup_row() {
  for kind in cached fresh; do
    for via in $VIAS; do
      vport=0
      [ "$via" = direct ] || vport=$(port_of "$via")
      set -- $(python3 bench/tunnel_setup.py setup "$vport" "$NGINX_PORT" "$SETUPS" "$kind")
      eval "p50_$via=$1 p90_$via=$2"
    done
    # shellcheck disable=SC2154
    echo "-- tunnel set-up, $kind name, $SETUPS in series: direct p50 $p50_direct ms (p90 $p90_direct)," \
      "proxy $p50_proxy ms ($p90_proxy), Traffic Server $p50_ats ms ($p90_ats); p50 proxy/Traffic Server $(ratio "$p50_proxy" "$p50_ats")"
  done
}

# The probe: PROBE_SLOW_NAMES tunnels to names that take PROBE_SLOW_MS, then
# one to a name answered at once, timed.
probe_row() {
  for via in proxy ats; do
    eval "probe_$via=$(python3 bench/tunnel_setup.py probe "$(port_of "$via")" "$NGINX_PORT" "$PROBE_SLOW_NAMES")"
  done
  # shellcheck disable=SC2154
  echo "-- probe: a tunnel behind $PROBE_SLOW_NAMES names that take ${PROBE_SLOW_MS} ms: proxy $probe_proxy ms, Traffic Server $probe_ats ms"
}

# Both files into the page cache first (the upload's is sparse: its first
# read fills the cache with zeroed pages, at a cost the first transfer of it
# would pay).
if wants tunnel || wants syscalls; then
  curl -s --noproxy '*' -o /dev/null "$direct/2g"
  cat "$work/up" > /dev/null
fi
round=1
while [ "$round" -le "$ROUNDS" ]; do
  echo "== round $round of $ROUNDS (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  if wants small; then load_row "small (1 KiB) keep-alive requests" "$direct/1k" "$CONNS" 2; fi
  if wants 1m; then load_row "1 MiB bodies" "$direct/1m" "$CONNS" 2; fi
  if wants serial; then serial_row; fi
  if wants tunnel; then tunnel_row; fi
  if wants syscalls; then syscalls_row; fi
  if wants setup; then setup_row; fi
  if wants probe; then probe_row; fi
  round=$((round + 1))
done

idle_figure() {  # via mode
  hold_idle_warm "$(port_of "$1")" "$NGINX_PORT" "$2"
  before=$(rss_kib "$(pid_of "$1")")
  hold_idle_start "$(port_of "$1")" "$NGINX_PORT" "$IDLE" "$2"
  after=$(rss_kib "$(pid_of "$1")")
  hold_idle_end
  echo "$(label "$1") $2: RSS before $before KiB, with $IDLE idle: $after KiB, per connection $(awk -v a="$after" -v b="$before" -v n="$IDLE" 'BEGIN { printf "%.1f", (a - b) / n }') KiB"
}

# A fresh process left alone: its resident size a second after it answers,
# then its wake-ups (context switches of all its threads, voluntary and not)
# and CPU ticks over IDLE_WAIT_SECONDS with no connection at all.
IDLE_WAIT_SECONDS=60
all_switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
fresh_figure() {  # via
  pid=$(pid_of "$1")
  sleep 1
  size=$(rss_kib "$pid")
  s0=$(all_switches "$pid")
  t0=$(cpu_ticks "$pid")
  sleep "$IDLE_WAIT_SECONDS"
  s1=$(all_switches "$pid")
  t1=$(cpu_ticks "$pid")
  echo "$(label "$1") fresh: RSS $size KiB; idle for ${IDLE_WAIT_SECONDS}s: $(awk -v n="$((s1 - s0))" -v s="$IDLE_WAIT_SECONDS" 'BEGIN { printf "%.1f", n * 60 / s }') wake-ups per minute, $((t1 - t0)) CPU ticks"
}

# Memory on a fresh process each time: after the load above, freed memory
# kept by the allocator would hide what idle connections take.
if wants idle; then
  echo "== resident memory (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  stop_proxy
  start_proxy "$PROXY_START_TIMEOUT_SECONDS" "$PROXY_BIN" -port "$PROXY_PORT"
  fresh_figure proxy
  bench_trafficserver_stop
  bench_trafficserver "$ATS_PORT"
  fresh_figure ats
  for mode in keepalive tunnel; do
    stop_proxy
    start_proxy "$PROXY_START_TIMEOUT_SECONDS" "$PROXY_BIN" -port "$PROXY_PORT"
    idle_figure proxy "$mode"
    bench_trafficserver_stop
    bench_trafficserver "$ATS_PORT"
    idle_figure ats "$mode"
  done
fi

warns=$(grep -c WARN "$work/proxy.err" || true)
echo "proxy warnings logged: $warns"
