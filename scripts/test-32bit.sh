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
source scripts/cross-builds.sh

build_native_tools quiltora_write_description
build=build-i686-tests
build_cross_tests "$build" i686-linux-gnu.cmake "qemu-i386;-L;/usr/i686-linux-gnu"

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

# Every depth must compute the same bits on every build: the module's code
# computes in SSE2, never in x87 arithmetic (loads and stores alone move values
# exactly; the 32-bit calling convention returns a double on the x87 stack).
# Its runtime is shared, so every function in it is the module's own. Of the
# maths library it may call only routines that are exact or measured to agree
# with the other platforms (tests/windows/windows_module_check.cpp).
module=$build/bin/Quiltora.so
x87=$(i686-linux-gnu-objdump -d -C -M intel --no-show-raw-insn "$module" | awk '
  /^[0-9a-f]+ <.*>:$/ { fn = $0; next }
  $2 ~ /^f(i?add|addp|i?subr?|subr?p|i?mul|mulp|i?divr?|divr?p|sqrt|sin|cos|sincos|ptan|patan|prem1?|rndint|scale|xtract|abs|chs|u?comi?p?p?|tst|xam|2xm1|yl2xp?1?)$/ { n[fn]++ }
  END { for (f in n) print "  " n[f] " in " f }')
if [ -n "$x87" ]; then
  echo "test-32bit.sh: x87 arithmetic in $module:" >&2
  echo "$x87" >&2
  exit 1
fi
imports=$(nm -D --undefined-only "$module" | awk '{ sub(/@.*/, "", $2); print $2 }')
for routine in tan atan asin acos exp exp2 expm1 log log2 log10 log1p pow hypot cbrt sinh cosh tanh erf lgamma; do
  if grep -qx "$routine" <<<"$imports"; then
    echo "test-32bit.sh: $module calls the maths library's $routine" >&2
    exit 1
  fi
done
echo "$module: 32-bit x86, no x87 arithmetic, maths routines: $(grep -xE 'a?(sin|cos|tan)h?|sincos|atan2|sqrt|fmod|floor|ceil|l?l?round|trunc|l?l?rint' <<<"$imports" | tr '\n' ' ')"

ctest --test-dir "$build" --output-on-failure -j 2 --timeout 300
