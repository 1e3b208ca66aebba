#!/bin/sh
# Runs every fuzz target for the given number of seconds (default 60) in all.
set -eu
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
  "$t" -max_total_time="$each" -print_final_stats=1 "$corpus" $seeds
done
