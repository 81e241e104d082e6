#!/usr/bin/env bash
# Runs COMMAND where 32-bit Windows programs run: bash scripts/win32-namespace.sh COMMAND [ARGS...]
#
# On a kernel that runs 32-bit x86 programs itself, COMMAND runs as it is.
# Elsewhere it runs inside a private user and mount namespace of its own
# (unshare --user --map-root-user --mount) whose binfmt_misc hands every i386
# program to qemu's static user-mode emulator (qemu-user-static, with the F
# flag, so Wine's 32-bit loader, the programs it re-executes and the ones it
# starts all run under qemu): nothing is registered for the rest of the
# machine. There, $QUILTORA_I386_QEMU names the folder of the trap-number
# shim (tests/windows/qemu_trapno_shim.c), built here for i386 and x86-64,
# which wine_env (scripts/cross-builds.sh) preloads into 32-bit Wine with
# QEMU_RESERVED_VA=0x7fff0000: the 2 GiB guest address space Wine expects
# (qemu 7.2 ignores MAP_FIXED_NOREPLACE, and with a larger one Wine cannot
# map its shared user data). Core dumps are off: a Wine service that qemu
# sees crash would leave a core file in the prefix.
#
# Before COMMAND, qemu_trapno_check (tests/windows/) is run without the shim,
# to say whether qemu still needs it, and with it, which must give every
# trap number a kernel gives.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/cross-builds.sh

qemu=/usr/bin/qemu-i386-static
shim_dir=$PWD/build-win32-tests/qemu
# The i386 ELF executable and shared-object headers (version 1, any OS ABI),
# as qemu's own binfmt registrations match them.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

if [ "${1:-}" = --inside ]; then
  shift
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  printf ':quiltora-i386:M::%s:%s:%s:F' "$magic" "$mask" "$qemu" >/proc/sys/fs/binfmt_misc/register
  ulimit -c 0
  if ! kernel_runs_i386; then
    echo "win32-namespace.sh: an i386 program does not run through $qemu in this namespace" >&2
    exit 1
  fi
  check=$shim_dir/qemu_trapno_check
  preload="$shim_dir/\$LIB/libquiltora_trapno.so"
  if timeout 60 "$check" >/dev/null 2>&1; then
    echo "win32-namespace.sh: qemu now gives signal handlers the trap numbers a kernel gives:" \
      "tests/windows/qemu_trapno_shim.c is no longer needed"
  elif ! out=$(LD_PRELOAD=$preload timeout 60 "$check" 2>&1); then
    echo "win32-namespace.sh: the trap-number shim does not give what a kernel gives:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "win32-namespace.sh: i386 programs run through $($qemu --version | head -1) in a namespace of their own," \
    "Wine's 32-bit loader with the trap-number shim"
  export QUILTORA_I386_QEMU=$shim_dir
  cd "$here"
  exec "$@"
fi

if [ $# -eq 0 ]; then
  echo "usage: bash scripts/win32-namespace.sh COMMAND [ARGS...]" >&2
  exit 2
fi
# Already inside, or no emulator needed.
if [ -n "${QUILTORA_I386_QEMU:-}" ] || kernel_runs_i386; then
  cd "$here"
  exec "$@"
fi
for tool in "$qemu" i686-linux-gnu-gcc unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "win32-namespace.sh: $tool is missing (bash scripts/install-deps.sh win32)" >&2
    exit 1
  fi
done

# The shim for both libraries ld.so's $LIB may name, and its check.
flags=(-O2 -Wall -Wextra)
[ "${CI:-}" != true ] || flags+=(-Werror)
build() {
  local compiler=$1 out=$2 src=$3
  shift 3
  if [ ! "$out" -nt "$src" ]; then
    mkdir -p "$(dirname "$out")"
    "$compiler" "${flags[@]}" "$@" -o "$out" "$src"
  fi
}
build i686-linux-gnu-gcc "$shim_dir/lib/i386-linux-gnu/libquiltora_trapno.so" tests/windows/qemu_trapno_shim.c -shared -fPIC
build gcc "$shim_dir/lib/x86_64-linux-gnu/libquiltora_trapno.so" tests/windows/qemu_trapno_shim.c -shared -fPIC
build i686-linux-gnu-gcc "$shim_dir/qemu_trapno_check" tests/windows/qemu_trapno_check.c

cd "$here"
exec unshare --user --map-root-user --mount bash "$root/scripts/win32-namespace.sh" --inside "$@"
