# Sourced by the scripts that cross-build (after werror.sh, whose $werror it
# uses), so the native tools and the cross-built test suites are configured
# alike wherever they are made.

# Builds the named targets of the native, module-only tool build in
# build-tools/: the description writer and the Windows module check.
build_native_tools() {
  cmake -S . -B build-tools -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release -DQUILTORA_MODULE_ONLY=ON \
    -DQUILTORA_BUILD_TOOLS=ON >/dev/null
  cmake --build build-tools --target "$@"
}

# Configures and builds, in BUILD, the engine, the offline host, the module and
# every test program that needs no image library for another platform:
# TOOLCHAIN is a file in cmake/, EMULATOR the command (";"-separated) CTest
# runs each test program under. The description is written by the native
# tool, which build_native_tools makes first.
build_cross_tests() {
  local build=$1 toolchain=$2 emulator=$3
  cmake -S . -B "$build" -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$toolchain" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
    -DQUILTORA_BUILD_CLI=OFF -DQUILTORA_BUILD_BENCH=OFF \
    -DQUILTORA_DESCRIPTION_TOOL="$PWD/build-tools/bin/quiltora_write_description" >/dev/null
  cmake --build "$build"
}
