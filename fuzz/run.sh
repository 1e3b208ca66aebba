#!/bin/sh
# Runs every fuzz target for the given number of seconds (default 60) in all.
# Memory is capped (the whole process, and any one allocation), so that input
# whose memory grows much faster than its size is a finding rather than a
# silent success: no input of a fuzzer's size may need anywhere near these.
set -eu
rss_limit_mb=512
malloc_limit_mb=64
seconds=${1:-60}
cd "$(dirname "$0")/.."
targets=$(find build/fuzz/fuzz -maxdepth 1 -type f -name '*_fuzz' -perm -u+x | sort)
[ -n "$targets" ] || { echo "no fuzz targets built" >&2; exit 1; }
count=$(echo "$targets" | wc -l)
each=$(( seconds / count )); [ "$each" -ge 5 ] || each=5
for t in $targets; do
  corpus="build/fuzz/corpus/$(basename "$t")"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/$(basename "$t")"
  [ -d "$seeds" ] || seeds=""
  echo "fuzzing $(basename "$t") for ${each}s"
  "$t" -max_total_time="$each" -rss_limit_mb="$rss_limit_mb" -malloc_limit_mb="$malloc_limit_mb" \
    -print_final_stats=1 "$corpus" $seeds
done
