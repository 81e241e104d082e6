#!/usr/bin/env bash
# Times the whole quiltora command, CPU time (user + sys, children included),
# the median of several runs, and prints each figure as a ratio measured in
# this same run:
#   - the default render (quiltora render -o x.png) against quiltora --help;
#   - the peak memory (maximum resident set) of a 3840x2160 float frame;
#   - --jobs 2 against --jobs 1 for 8 frames at 1920x1080.
# Usage: scripts/bench-command.sh [BUILD_FOLDER] [RUNS]
# The build folder (default build-release, made here as a Release build when
# missing) holds bin/quiltora and bin/Quiltora.so.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build-release}
runs=${2:-7}
if [ ! -x "$build/bin/quiltora" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUILTORA_BUILD_TESTS=OFF -DQUILTORA_BUILD_BENCH=OFF
  cmake --build "$build" -j 2 --target quiltora quiltora_plugin
fi
command -v /usr/bin/time > /dev/null || { echo "bench-command.sh needs /usr/bin/time (the time package)" >&2; exit 1; }

quiltora=$(realpath "$build/bin/quiltora")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run: "cpu-seconds peak-KiB" on stdout.
measure() {
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" > /dev/null 2>&1
  awk '{ printf "%.3f %d\n", $1 + $2, $3 }' "$work/time"
}
# The median CPU seconds (or, with "mem", peak KiB) of $runs runs.
median() {
  local what=$1
  shift
  for _ in $(seq "$runs"); do measure "$@"; done |
    awk -v what="$what" '{ print (what == "mem" ? $2 : $1) }' | sort -g |
    awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "quiltora: $quiltora, $runs runs each (medians)"
help=$(median cpu "$quiltora" --help)
render=$(median cpu "$quiltora" render -q -o "$work/x.png")
echo "whole default command:   $render s CPU, --help $help s: $(ratio "$render" "$help")x"

peak=$(median mem "$quiltora" render -q -o "$work/x4k.png" --size 3840x2160 --depth 32)
echo "peak memory, 3840x2160 float frame: $((peak / 1024)) MiB"

one=$(median cpu "$quiltora" render -q -o "$work/j1.#.png" --frames 1-8 --jobs 1)
two=$(median cpu "$quiltora" render -q -o "$work/j2.#.png" --frames 1-8 --jobs 2)
echo "8 frames at 1920x1080: --jobs 1 $one s CPU, --jobs 2 $two s: $(ratio "$two" "$one")x"
