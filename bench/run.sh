#!/bin/sh
# Runs the micro-benchmarks; the load scripts beside this file run on their own.
set -eu
cd "$(dirname "$0")/.."
for b in build/release/bench/*_bench; do
  [ -x "$b" ] && "$b"
done
