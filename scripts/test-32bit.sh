#!/usr/bin/env bash
# The 32-bit side of the project, proven here: a 32-bit x86 Linux build of the
# engine, the offline host, the module and every test program that needs no
# image library (build-i686-tests/, Debian's i686-linux-gnu cross compiler,
# SSE2 maths as in the 32-bit Windows module, GoogleTest from
# /usr/src/googletest), its tests run through CTest under qemu-i386 with the
# cross sysroot. The module's description is written by the native tool in
# build-tools/, built first.
#
# The example presets are compared on Linux 64-bit, Linux 32-bit and Windows
# 64-bit by scripts/compare-platforms.sh, which scripts/test-windows.sh runs
# last: run this script before that one (.ci/run does).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh i686
source scripts/werror.sh

# The native description writer, configured as scripts/build-windows.sh does.
cmake -S . -B build-tools -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release -DQUILTORA_MODULE_ONLY=ON -DQUILTORA_BUILD_TOOLS=ON >/dev/null
cmake --build build-tools --target quiltora_write_description

build=build-i686-tests
cmake -S . -B "$build" -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i686-linux-gnu.cmake" \
  -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-i386;-L;/usr/i686-linux-gnu" \
  -DQUILTORA_BUILD_CLI=OFF -DQUILTORA_BUILD_BENCH=OFF \
  -DQUILTORA_DESCRIPTION_TOOL="$PWD/build-tools/bin/quiltora_write_description" >/dev/null
cmake --build "$build"

# Every program and the module are 32-bit x86 code, or nothing here is proven.
for f in "$build"/bin/*; do
  [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
  header=$(readelf -h "$f")
  if ! grep -q 'Class: *ELF32' <<<"$header" || ! grep -q 'Machine: *Intel 80386' <<<"$header"; then
    echo "test-32bit.sh: $f is not 32-bit x86 code" >&2
    exit 1
  fi
done
echo "32-bit x86 (i686) build: $(ls "$build"/bin | tr '\n' ' ')"

ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300
