#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer under AddressSanitizer and
# UBSan into build-fuzz/ and runs each for a fixed time (60 s, or
# $QUILTORA_FUZZ_SECONDS) from the seeds in tests/fuzz/corpus/<target>/.
# Any crash, leak or sanitizer report fails the script; the input that caused
# it is kept in build-fuzz/findings/.
# Usage: bash scripts/fuzz.sh [target ...]   (default: preset image module)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh fuzz
source scripts/werror.sh
seconds=${QUILTORA_FUZZ_SECONDS:-60}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(preset image module)

cmake -S . -B build-fuzz -G Ninja "$werror" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILTORA_FUZZ=ON
cmake --build build-fuzz -j2 --target "${targets[@]/%/_fuzz}"

mkdir -p build-fuzz/findings
for target in "${targets[@]}"; do
  # New inputs go to the build folder; the seeds in the repository stay as
  # they are.
  corpus=build-fuzz/corpus/$target
  mkdir -p "$corpus"
  # The image codecs' own code has no frame pointers: leak stacks are taken
  # the slow way there, so the suppressions can see whose leak it is.
  unwind=""
  [ "$target" = image ] && unwind=:fast_unwind_on_malloc=0
  case $target in
    preset) max_len=8192 ;;
    image) max_len=65536 ;;
    *) max_len=1024 ;;
  esac
  echo "== $target: $seconds s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0$unwind UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
    "build-fuzz/bin/${target}_fuzz" "$corpus" "tests/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len="$max_len" -timeout=30 -rss_limit_mb=4096 \
    -artifact_prefix="build-fuzz/findings/$target-" -print_final_stats=1 \
    > "build-fuzz/$target.log" 2>&1; then
    tail -n 60 "build-fuzz/$target.log"
    echo "fuzz.sh: $target found a fault; the input is in build-fuzz/findings/" >&2
    exit 1
  fi
  grep -E "^stat::number_of_executed_units|^stat::new_units_added|Done [0-9]+ runs|cov: " "build-fuzz/$target.log" | tail -n 4
done
echo "fuzz.sh: no findings"
