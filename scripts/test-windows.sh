#!/usr/bin/env bash
# The Windows side of the project, proven here: builds both DLLs with their
# checks (build-windows.sh); then, for 64-bit and for 32-bit Windows, a
# Windows build of the offline host, the module and every test program that
# needs no image library (build-win64-tests/, build-win32-tests/): the
# system's loader loads the shipped DLL of its own pointer size, finds the
# entry point and the description, and refuses the other one; then the tests
# run under Wine. Last, renders the example presets through both Windows
# modules under Wine, the Linux module and the 32-bit Linux module under qemu
# (built by scripts/test-32bit.sh, to be run first) and compares the pixels
# byte for byte (scripts/compare-platforms.sh).
#
# 32-bit Windows programs need Wine's 32-bit half and a kernel that runs
# 32-bit x86 programs, itself or through qemu (install-deps.sh win32): where
# it cannot itself, the 32-bit part (the 32-bit suite, its loader checks and
# the comparison) runs inside scripts/win32-namespace.sh's private namespace,
# which runs this script again with --win32-part. Where they cannot run at
# all, the script says why in one line and leaves them out (a failure with
# QUILTORA_REQUIRE_WIN32=1).
set -euo pipefail
cd "$(dirname "$0")/.."

part=${1:-}
if [ "$part" != --win32-part ]; then
  bash scripts/install-deps.sh windows win32
  bash scripts/build-windows.sh
fi
source scripts/werror.sh
source scripts/cross-builds.sh
trap wine_stop EXIT

win32_reason=$(win32_unavailable)
if [ -n "$win32_reason" ]; then
  # Said in one line and left out, never passed by running nothing: the
  # 32-bit Windows suite, its loader checks and its column of the comparison
  # are reported as not run. QUILTORA_REQUIRE_WIN32=1 (for a machine that
  # should run them) makes it a failure.
  echo "test-windows.sh: NOT RUN: 32-bit Windows programs cannot run here: $win32_reason" >&2
  [ "${QUILTORA_REQUIRE_WIN32:-}" != 1 ] || exit 1
fi

# loader_check BITS BUILD MODULE_BUILD WANT: the BITS-bit module loader (in
# BUILD) on the shipped DLL of MODULE_BUILD, against the description that
# build wrote; WANT is "loads" or "refuses". Judged by the program's own line:
# a Windows program that cannot run under this Wine prints nothing, and may
# still exit 0.
loader_check() {
  local bits=$1 build=$2 module=$3/bin/Quiltora.dll want=$4 out pattern
  out=$(wine_run "$bits" "$build/bin/module_loader.exe" "$module" "$3/shell/Quiltora.pipl" 2>&1) || true
  if [ "$want" = loads ]; then
    pattern="^$bits-bit loader: .* loaded, EntryPointFunc found, resource PIPL 16000 \([0-9]+ bytes\) identical to "
  else
    pattern="^$bits-bit loader refused .*: error [0-9]+"
  fi
  if ! grep -Eq "$pattern" <<<"$out"; then
    echo "test-windows.sh: expected the $bits-bit loader to say it $want $module; it said: ${out:-nothing}" >&2
    return 1
  fi
  echo "$out"
}

# test_windows BITS TOOLCHAIN [CMAKE_ARGS...]: the BITS-bit test build, its
# loader checks and its tests.
test_windows() {
  local bits=$1 build=build-win$1-tests toolchain=$2 other=32
  shift 2
  if [ "$bits" = 32 ]; then other=64; fi
  wine_start "$bits"
  build_cross_tests "$build" "$toolchain" "$(wine_emulator "$bits")" "$@"
  loader_check "$bits" "$build" "build-win$bits" loads
  loader_check "$bits" "$build" "build-win$other" refuses
  rm -rf "$build/test-results"
  timeout 1800 ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300 --no-tests=error
}

# How many tests BUILD ran, GoogleTest's tests counted one by one where a
# program ran all its own as one CTest test (test-results/PROGRAM.xml).
tests_run() {
  local build=$1 ctests programs=0 inside=0 xml n
  ctests=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
  for xml in "$build"/test-results/*.xml; do
    [ -f "$xml" ] || continue
    n=$(sed -n 's/^<testsuites tests="\([0-9]*\)".*/\1/p' "$xml")
    programs=$((programs + 1))
    inside=$((inside + n))
  done
  echo $((ctests - programs + inside))
}

if [ "$part" = --win32-part ]; then
  [ -z "$win32_reason" ] || exit 1
  # Under qemu a 32-bit Wine program takes seconds to start, some twenty
  # times what one test takes: each test program runs all its tests in one
  # process (QUILTORA_TEST_PER_PROGRAM), not one process a test.
  per_program=()
  [ -z "${QUILTORA_I386_QEMU:-}" ] || per_program=(-DQUILTORA_TEST_PER_PROGRAM=ON)
  test_windows 32 mingw-w64-i686.cmake "${per_program[@]}"
  # The same CMake for both: the 32-bit suite holds every test the 64-bit one does.
  tests32=$(tests_run build-win32-tests)
  tests64=$(tests_run build-win64-tests)
  if [ "$tests32" != "$tests64" ]; then
    echo "test-windows.sh: the 32-bit Windows suite ran $tests32 tests, the 64-bit one $tests64" >&2
    exit 1
  fi
  skipped=$(cat build-win32-tests/test-results/*.xml 2>/dev/null | grep -c 'result="skipped"' || true)
  echo "test-windows.sh: the 32-bit Windows suite ran all $tests32 tests the 64-bit one has ($skipped skipped)"
  bash scripts/compare-platforms.sh
  exit 0
fi

test_windows 64 mingw-w64-x86_64.cmake
if [ -z "$win32_reason" ]; then
  # The 64-bit server is stopped first: the namespace starts its own.
  wine_stop
  bash scripts/win32-namespace.sh bash scripts/test-windows.sh --win32-part
else
  bash scripts/compare-platforms.sh
fi
