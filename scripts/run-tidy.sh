#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every translation unit under src/ in a
# build's compile_commands.json, several at once. Prints the findings only and fails on any.
set -euo pipefail
build=$1 jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -o '"file": "[^"]*"' "$build/compile_commands.json" | cut -d'"' -f4 |
  grep -F "$root/src/" | grep '\.cpp$' | sort -u >"$work/units" || true
count=$(wc -l <"$work/units")
[[ $count -gt 0 ]] || { echo "tidy: в $build нет единиц трансляции из src/"; exit 1; }
echo "tidy: $count файлов, $jobs одновременно"
# Each run writes a file of its own, so findings of parallel runs do not interleave.
export build work
xargs -a "$work/units" -P "$jobs" -I{} sh -c \
  'log="$work/$(printf %s "$1" | tr / _).log"
   clang-tidy-14 -p "$build" --quiet "$1" >"$log" 2>&1 || touch "$work/failed"' _ {}
# clang counts the warnings it hid in system headers; that count is not a finding.
cat "$work"/*.log | grep -Ev '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' || true
[[ ! -e "$work/failed" ]]
