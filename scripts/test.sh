#!/usr/bin/env bash
# Checks the layout, then builds and runs the whole suite twice: a normal build (benchmarks compiled
# too, not run), then a build under AddressSanitizer and
# UndefinedBehaviorSanitizer. Then every fuzz target runs for a bounded time
# under the sanitizers. Fails on any failure or sanitizer finding.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
fuzz_seconds=${QV_FUZZ_SECONDS:-30}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

echo "== layout (clang-format) =="
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

echo "== normal build =="
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON

echo "== sanitizer build (ASan + UBSan) =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON

echo "== fuzz targets, ${fuzz_seconds}s each (libFuzzer, ASan + UBSan) =="
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DQV_BUILD_FUZZ=ON -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz -j "$jobs"
for target in build-fuzz/fuzz/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  scratch=$(mktemp -d)
  card=$(mktemp -d)
  seeds=fuzz/corpus/$name
  [ -d "$seeds" ] || seeds=""
  echo "-- $name"
  log=$scratch.log
  if ! QVCARD_DIR=$card "$target" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
    "$scratch" $seeds >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzz target $name failed" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" || tail -n 2 "$log"
  rm -rf "$scratch" "$log" "$card"
done
echo "all suites passed"
