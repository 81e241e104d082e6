#!/usr/bin/env bash
# Cross-builds the plug-in module for 32-bit and 64-bit Windows into
# build-win32/bin/Quiltora.dll and build-win64/bin/Quiltora.dll, with the
# resource description and manifest inside. The description is written by the
# native build's tool, so the native build comes first.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build -G Ninja
cmake --build build --target quiltora_write_description
tool=$PWD/build/bin/quiltora_write_description

for target in "win32 i686" "win64 x86_64"; do
  set -- $target
  cmake -S . -B "build-$1" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-$2.cmake" \
    -DQUILTORA_MODULE_ONLY=ON -DQUILTORA_DESCRIPTION_TOOL="$tool"
  cmake --build "build-$1"
  dll="build-$1/bin/Quiltora.dll"
  # The module exports its entry point and nothing else, and carries the
  # description the native tool wrote.
  exports=$("$2-w64-mingw32-objdump" -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | grep -P '^\t\[' | sed 's/.*\] //')
  if [ "$exports" != "EntryPointFunc" ]; then
    echo "error: $dll exports: ${exports:-nothing}" >&2
    exit 1
  fi
  if ! grep -qF -f <(od -An -tx1 -v build/bin/Quiltora.pipl | tr -d ' \n') <(od -An -tx1 -v "$dll" | tr -d ' \n'); then
    echo "error: $dll does not carry the resource description" >&2
    exit 1
  fi
  echo "built $dll"
done
