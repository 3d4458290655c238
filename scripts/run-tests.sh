#!/usr/bin/env bash
# Every step of `make test`, in order: the quick checks first, so a badly formatted file fails in
# seconds, then each tree's build and suite, clang-tidy and the fuzzers. At the end, also after a
# failed step, the time each step took.
set -uo pipefail
cd "$(dirname "$0")/.."
make=${MAKE:-make}
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-20}
names=() times=()
start_all=$SECONDS

summary() {
  local rc=$? i
  echo
  echo "Время шагов (с):"
  # The time first: printf pads by bytes, and the names are Cyrillic.
  for i in "${!names[@]}"; do
    printf '  %6s  %s\n' "${times[$i]}" "${names[$i]}"
  done
  printf '  %6s  %s\n' "$((SECONDS - start_all))" "всего"
  exit $rc
}
trap summary EXIT

# step NAME COMMAND...: runs the command and keeps its time; a failed step ends the run.
step() {
  local name=$1 start=$SECONDS rc
  shift
  "$@"
  rc=$?
  names+=("$name$([[ $rc -eq 0 ]] || echo ' — ошибка')")
  times+=("$((SECONDS - start))")
  [[ $rc -eq 0 ]] || exit $rc
}

step "пакеты и форматирование" "$make" --no-print-directory format-check
step "сборка release" "$make" --no-print-directory build JOBS="$jobs"
step "тесты release" ctest --preset release -j "$jobs"
step "clang-tidy" "$make" --no-print-directory tidy JOBS="$jobs"
step "сборка asan" "$make" --no-print-directory build-asan JOBS="$jobs"
step "тесты asan" ctest --preset asan -j "$jobs"
step "сборка tsan" "$make" --no-print-directory build-tsan JOBS="$jobs"
step "тесты tsan" ctest --preset tsan -j "$jobs"
step "сборка fuzz" "$make" --no-print-directory build-fuzz JOBS="$jobs"
step "фаззеры" bash scripts/run-fuzzers.sh build-fuzz "$fuzz_seconds" "$jobs"
