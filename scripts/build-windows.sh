#!/usr/bin/env bash
# Cross-builds the plug-in module for 32-bit and 64-bit Windows into
# build-win32/bin/Quiltora.dll and build-win64/bin/Quiltora.dll, with the
# resource description and manifest inside, and checks each DLL as a Windows
# host would see it, as a file (scripts/test-windows.sh then loads each with
# the Windows loader of its pointer size and runs it under Wine).
#
# The description is written by a native tool from the same constants the
# code uses; it and the checking program are built first, in build-tools/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/werror.sh
source scripts/cross-builds.sh
build_native_tools quiltora_write_description windows_module_check
tools=$PWD/build-tools/bin

for target in "win32 i686" "win64 x86_64"; do
  set -- $target
  cmake -S . -B "build-$1" -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-$2.cmake" \
    -DQUILTORA_MODULE_ONLY=ON -DQUILTORA_DESCRIPTION_TOOL="$tools/quiltora_write_description" >/dev/null
  cmake --build "build-$1"
  dll="build-$1/bin/Quiltora.dll"
  "$2-w64-mingw32-objdump" -d -C -M intel --no-show-raw-insn "$dll.symbols" > "$dll.asm"
  "$tools/windows_module_check" --module "$dll" --bits "${1#win}" --disassembly "$dll.asm"
  echo "built $dll ($(stat -c %s "$dll") bytes)"
done
