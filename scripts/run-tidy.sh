#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy over every translation unit under src/ in a
# build's compile_commands.json, several at once. Prints the findings only and fails on any.
#
# A unit that passed is remembered in a cache shared by every checkout of the machine (as the
# compiler cache is), under a key made of clang-tidy's version, the checks, the unit's compile
# command and the contents of every file the compiler read for it (the tree's dependency log):
# the same unit with the same files is not checked twice. A unit the tree has not compiled yet
# has no dependency list, and is checked every time.
set -euo pipefail
build=$1 jobs=${2:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$build" && pwd)
cache=${TW_TIDY_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tarnwick-tidy}
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each unit with its compile command, the checkout's folder written as "." so that a clone in
# another folder makes the same keys.
python3 - "$build/compile_commands.json" "$root" >"$work/units" <<'EOF'
import json, sys
units, root = json.load(open(sys.argv[1])), sys.argv[2]
seen = set()
for unit in units:
    path = unit["file"]
    if not path.startswith(root + "/src/") or not path.endswith(".cpp") or path in seen:
        continue
    seen.add(path)
    words = unit["command"].split()
    obj = words[words.index("-o") + 1] if "-o" in words else ""
    print("\t".join([path, obj, unit["command"].replace(root, ".")]))
EOF
count=$(wc -l <"$work/units")
[[ $count -gt 0 ]] || { echo "tidy: в $build нет единиц трансляции из src/"; exit 1; }
echo "tidy: $count файлов, $jobs одновременно"
{ clang-tidy-14 --version; cat "$root/.clang-tidy"; } >"$work/tool"
export build work root cache
# Each run writes a file of its own, so findings of parallel runs do not interleave.
tr '\t' '\037' <"$work/units" | xargs -d '\n' -P "$jobs" -I{} bash -c '
  IFS=$'"'"'\037'"'"' read -r file obj command <<<"$1"
  log="$work/$(printf %s "$file" | tr / _).log"
  key=""
  if deps=$(ninja -C "$build" -t deps "$obj" 2>/dev/null) && [[ $deps == *"(VALID)"* ]]; then
    key=$({ cat "$work/tool"; printf "%s\n" "$command"
            printf "%s\n" "$deps" | tail -n +2 | sed "s/^ *//" | grep -v "^$" |
              (cd "$build" && xargs -d "\n" sha256sum) | sed "s|$root|.|g"
          } | sha256sum | cut -d" " -f1)
  fi
  [[ -n $key && -e "$cache/$key" ]] && exit 0
  # A unit without a key passed all the same: only its result is not kept, and the run goes on.
  if clang-tidy-14 -p "$build" --quiet "$file" >"$log" 2>&1; then
    if [[ -n $key ]]; then touch "$cache/$key"; fi
  else
    touch "$work/failed"
  fi' _ {}
# clang counts the warnings it hid in system headers; that count is not a finding.
cat "$work"/*.log 2>/dev/null | grep -Ev '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$' || true
[[ ! -e "$work/failed" ]]
