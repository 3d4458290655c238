#!/usr/bin/env bash
# Runs every benchmark program of the build.
set -euo pipefail
build=$1
shopt -s nullglob
for bin in "$build"/bench/*/bench_*; do
  [[ -x "$bin" ]] || continue
  echo "== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.2
done
