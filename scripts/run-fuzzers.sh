#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for a fixed time, starting from fuzz/corpus/<name>.
# Each target is one process of its own, so as many run at once as there are cores; each still
# gets its whole time.
set -euo pipefail
build=$1 seconds=$2 jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
shopt -s nullglob
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for bin in "$build"/fuzz/fuzz_*; do
  [[ -x "$bin" ]] && printf '%s\n' "$bin"
done >"$work/targets"
export root seconds work
xargs -a "$work/targets" -d '\n' -P "$jobs" -I{} bash -c '
  bin=$1 name=$(basename "$1")
  corpus="$work/$name.corpus" log="$work/$name.log"
  mkdir "$corpus"
  seeds=()
  [[ -d "$root/fuzz/corpus/$name" ]] && seeds=("$root/fuzz/corpus/$name")
  echo "fuzz: $name ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
      "$corpus" "${seeds[@]}" >"$log" 2>&1; then
    touch "$log.failed"
  fi
  rm -rf "$corpus"' _ {}
# A failed target shows its own log's end, after every target has had its run.
failed=0
for log in "$work"/*.log; do
  [[ -e "$log.failed" ]] || continue
  echo "fuzz: $(basename "$log" .log) нашёл ошибку"
  tail -n 60 "$log"
  failed=1
done
exit $failed
