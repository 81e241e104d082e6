#!/usr/bin/env bash
# Builds everything and runs every test. With --sanitize, builds into
# build-sanitize with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/werror.sh

build=build
flags=()
skip=()
if [ "${1:-}" = "--sanitize" ]; then
  build=build-sanitize
  flags=(-DQUILTORA_SANITIZE=ON -DQUILTORA_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
  # The sanitizers look at memory and arithmetic: the module, the host, image
  # reading and writing, every command path. The tests that only start,
  # signal and kill worker processes again and again (the same code the other
  # end-to-end tests run under the sanitizers once) run in the plain build
  # alone; each would take minutes here and find nothing new.
  skip=(-E 'Command\.(WorkersRenderEveryKindOfInputAsOneProcessDoes|WorkersReadAndWriteImagesAsOneProcessDoes|WorkersEndWithTheirParentAndWriteNothingAfter|AKilledRenderLeavesOnlyWholeFrames|SkipExistingRendersOnlyTheMissingFramesAndLogsEach)$')
fi

cmake -S . -B "$build" -G Ninja "$werror" "${flags[@]}"
cmake --build "$build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
  ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300 "${skip[@]}"
