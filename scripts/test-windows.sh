#!/usr/bin/env bash
# The Windows side of the project, proven here: builds both DLLs with their
# checks (build-windows.sh), then a 64-bit Windows build of the offline host,
# the module and every test program that needs no image library, and runs
# those tests under Wine; last, renders the example presets through the
# Windows module under Wine and through the Linux module and compares the
# pixels byte for byte (scripts/compare-platforms.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh windows
bash scripts/build-windows.sh
source scripts/werror.sh

build=build-win64-tests
mkdir -p "$build"
prefix=$PWD/$build/wineprefix
# Wine runs from a prefix of its own inside the build folder, quietly, and
# without the .NET and browser components it would otherwise offer to install.
emulator="env;WINEPREFIX=$prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;wine"
if [ ! -f "$prefix/system.reg" ]; then
  echo "Creating the Wine prefix in $prefix"
  WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" wineboot --init >/dev/null 2>&1 || true
  WINEPREFIX=$prefix wineserver --wait || true
fi

cmake -S . -B "$build" -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  -DQUILTORA_BUILD_CLI=OFF -DQUILTORA_BUILD_BENCH=OFF \
  -DQUILTORA_DESCRIPTION_TOOL="$PWD/build-tools/bin/quiltora_write_description" >/dev/null
cmake --build "$build"
WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  ctest --test-dir "$build" --output-on-failure -j 2

bash scripts/compare-platforms.sh
