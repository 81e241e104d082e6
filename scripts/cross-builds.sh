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
# runs each test program under; more CMake options may follow. The
# description is written by the native tool, which build_native_tools makes
# first.
build_cross_tests() {
  local build=$1 toolchain=$2 emulator=$3
  shift 3
  cmake -S . -B "$build" -G Ninja "$werror" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/$toolchain" \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
    -DQUILTORA_BUILD_CLI=OFF -DQUILTORA_BUILD_BENCH=OFF \
    -DQUILTORA_DESCRIPTION_TOOL="$PWD/build-tools/bin/quiltora_write_description" "$@" >/dev/null
  cmake --build "$build"
}

# Whether this machine's kernel runs 32-bit x86 programs: a 96-byte static
# i386 program that only exits with status 42 is written and run. Inside
# scripts/win32-namespace.sh's namespace the kernel runs them through qemu.
kernel_runs_i386() {
  local probe status=0
  probe=$(mktemp) || return 1
  printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0\1\0\0\0\124\200\4\10\64\0\0\0\0\0\0\0\0\0\0\0\64\0\40\0\1\0\0\0\0\0\0\0\1\0\0\0\0\0\0\0\0\200\4\10\0\200\4\10\140\0\0\0\140\0\0\0\5\0\0\0\0\20\0\0\270\1\0\0\0\273\52\0\0\0\315\200' >"$probe"
  chmod +x "$probe"
  timeout 10 "$probe" 2>/dev/null || status=$?
  rm -f "$probe"
  [ "$status" = 42 ]
}

# Wine's two loaders, named directly: /usr/bin/wine takes the 32-bit one
# whenever it is installed, even on a kernel that cannot run it, and then
# runs nothing at all. Each kind of program has a prefix of its own inside its
# test build, used quietly and without the .NET and browser components Wine
# would otherwise offer to install.
WINE64=/usr/lib/wine/wine64
WINE32=/usr/lib/wine/wine
WINE64_PREFIX=$PWD/build-win64-tests/wineprefix
WINE32_PREFIX=$PWD/build-win32-tests/wineprefix

# Why 32-bit Windows programs cannot run here, in one line; nothing when they
# can, on this kernel or through qemu in scripts/win32-namespace.sh's private
# namespace (which needs a kernel that gives a user namespace a binfmt_misc of
# its own).
win32_unavailable() {
  if [ ! -x "$WINE32" ]; then
    echo "Wine's 32-bit loader ($WINE32) is not installed: bash scripts/install-deps.sh win32"
  elif [ -n "${QUILTORA_I386_QEMU:-}" ] || kernel_runs_i386; then
    return 0
  elif [ ! -x /usr/bin/qemu-i386-static ] || ! command -v i686-linux-gnu-gcc >/dev/null; then
    echo "this machine's kernel does not run 32-bit x86 programs, and qemu-user-static or the i686 cross" \
      "compiler is not installed: bash scripts/install-deps.sh win32"
  elif ! timeout 30 unshare --user --map-root-user --mount \
    sh -c 'mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc' >/dev/null 2>&1; then
    echo "this machine's kernel does not run 32-bit x86 programs, nor gives a user namespace a binfmt_misc" \
      "of its own to run them through qemu"
  fi
}

# The environment of a Wine program of BITS (64 or 32) bits, as arguments to
# env. Under qemu (scripts/win32-namespace.sh) 32-bit Wine also gets the 2 GiB
# address space it expects and the trap-number shim.
wine_env() {
  if [ "$1" = 32 ]; then
    local qemu=""
    [ -z "${QUILTORA_I386_QEMU:-}" ] ||
      qemu=" QEMU_RESERVED_VA=0x7fff0000 LD_PRELOAD=$QUILTORA_I386_QEMU/\$LIB/libquiltora_trapno.so"
    echo "WINEPREFIX=$WINE32_PREFIX WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=$qemu"
  else
    echo "WINEPREFIX=$WINE64_PREFIX WINELOADER=$WINE64 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml="
  fi
}
wine_loader() { if [ "$1" = 32 ]; then echo "$WINE32"; else echo "$WINE64"; fi; }

# wine_run BITS PROGRAM [ARGS...]: a Windows program under Wine, for five
# minutes at most.
wine_run() {
  local bits=$1
  shift
  # shellcheck disable=SC2046
  timeout 300 env $(wine_env "$bits") "$(wine_loader "$bits")" "$@"
}

# The command (";"-separated) CTest runs each BITS-bit test program under.
wine_emulator() { echo "env;$(wine_env "$1" | tr ' ' ';');$(wine_loader "$1")"; }

# Makes the prefix for BITS-bit programs when it is missing and starts its
# Wine server for the rest of the run (stopped by wine_stop). Started on
# demand, a server quits a few seconds after its last program ends, and a
# program that starts just then is refused ("recvmsg: Connection reset by
# peer"); the first program of a session also starts Wine's own services,
# which live on with that program's output open (were that a test's, CTest
# would wait for its end forever): they are started here, holding nothing.
#
# Under qemu a 32-bit Wine program takes seconds to start and a new prefix
# minutes, and the services crash while the prefix is made (they start again
# with the second wineboot): there the limits are longer, and the prefix is
# settled when a program started in it runs and says so, before any test
# program is built or run.
wine_start() {
  local bits=$1 prefix limit=300 emulated=0 try
  prefix=$(wine_env "$bits" | sed 's/^WINEPREFIX=\([^ ]*\) .*/\1/')
  if [ "$bits" = 32 ] && [ -n "${QUILTORA_I386_QEMU:-}" ]; then
    emulated=1
    limit=900
  fi
  mkdir -p "$(dirname "$prefix")"
  if [ ! -f "$prefix/system.reg" ]; then
    echo "Creating the ${bits}-bit Wine prefix in $prefix"
    timeout $limit env $(wine_env "$bits") "$(wine_loader "$bits")" wineboot --init </dev/null >/dev/null 2>&1 || true
    WINEPREFIX=$prefix timeout $limit wineserver --wait || true
  fi
  WINEPREFIX=$prefix wineserver -p || true
  timeout $limit env $(wine_env "$bits") "$(wine_loader "$bits")" wineboot </dev/null >/dev/null 2>&1 || true
  [ $emulated = 1 ] || return 0
  for try in 1 2 3; do
    if timeout $limit env $(wine_env "$bits") "$(wine_loader "$bits")" cmd /c echo settled </dev/null 2>/dev/null |
      grep -q settled; then
      return 0
    fi
    echo "The ${bits}-bit Wine prefix is not settled yet (try $try of 3)" >&2
  done
  echo "wine_start: no program runs in the ${bits}-bit Wine prefix $prefix" >&2
  return 1
}
wine_stop() {
  local prefix
  for prefix in "$WINE64_PREFIX" "$WINE32_PREFIX"; do
    [ -d "$prefix" ] && WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
  done
}
