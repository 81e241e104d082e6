#!/usr/bin/env bash
# Builds everything and runs every test. With --sanitize, builds into
# build-sanitize with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/werror.sh

build=build
flags=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  flags=(-DQUILTORA_SANITIZE=ON -DQUILTORA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  # Each command runs several times slower under the sanitizers: the workers'
  # stress test takes each case once, within the same time limit.
  export QUILTORA_STRESS_REPEAT=${QUILTORA_STRESS_REPEAT:-1}
fi

cmake -S . -B "$build" -G Ninja "$werror" "${flags[@]}"
cmake --build "$build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
  ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300
