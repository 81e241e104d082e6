#!/usr/bin/env bash
# The Windows side of the project, proven here: builds both DLLs with their
# checks (build-windows.sh), then a 64-bit Windows build of the offline host,
# the module and every test program that needs no image library, and runs
# those tests under Wine; last, renders the example presets through the
# Windows module under Wine, the Linux module and the 32-bit Linux module
# under qemu (built by scripts/test-32bit.sh, to be run first) and compares
# the pixels byte for byte (scripts/compare-platforms.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh windows
bash scripts/build-windows.sh
source scripts/werror.sh
source scripts/cross-builds.sh

build=build-win64-tests
mkdir -p "$build"
prefix=$PWD/$build/wineprefix
# Wine runs from a prefix of its own inside the build folder, quietly, and
# without the .NET and browser components it would otherwise offer to install.
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
emulator="env;WINEPREFIX=$prefix;WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;wine"
if [ ! -f "$prefix/system.reg" ]; then
  echo "Creating the Wine prefix in $prefix"
  wineboot --init >/dev/null 2>&1 || true
  wineserver --wait || true
fi
# One Wine server for the whole run. Started on demand, it quits a few seconds
# after its last program ends, and a program that starts just then is refused
# ("recvmsg: Connection reset by peer"): the test programs come one after
# another, so it is kept until the run is over.
wineserver -p || true
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first Wine program of a session also starts Wine's own services, which
# live on with that program's output open: were that a test's, CTest would
# wait for its end forever. They are started here, holding nothing.
wineboot </dev/null >/dev/null 2>&1 || true

build_cross_tests "$build" mingw-w64-x86_64.cmake "$emulator"
ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300

bash scripts/compare-platforms.sh
