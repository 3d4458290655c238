#!/usr/bin/env bash
# Runs every benchmark program of the build, then the page's benchmarks against its built page.
set -euo pipefail
build=$1
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
for bin in "$build"/bench/*/bench_*; do
  [[ -x "$bin" ]] || continue
  echo "== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.2
done
page=$(cd "$build" && pwd)/frontend/dist
if [[ -f "$page/index.html" ]]; then
  for bench in "$root"/bench/page/*.bench.mjs; do
    echo "== page $(basename "$bench" .bench.mjs)"
    TW_PAGE_DIR="$page" node "$bench"
  done
fi
