#!/usr/bin/env bash
# Renders every example preset in 8-bit, 16-bit and float through the Linux
# 64-bit module, the Linux 32-bit module under qemu-i386 and the shipped
# Windows 64-bit and 32-bit modules under Wine (tests/platforms/platform_render,
# raw pixels, no image library on the other platforms) and compares the pixels
# byte for byte with the Linux 64-bit render. Expects the native build in
# build/ (made here if missing), the 32-bit tests in build-i686-tests/
# (scripts/test-32bit.sh), the shipped DLLs in build-win64/ and build-win32/
# and the Windows tests in build-win64-tests/ and build-win32-tests/
# (scripts/test-windows.sh, which runs this script last).
#
# In CI (CI=true) every platform must have been built: a missing one is an
# error. By hand, a platform not built is reported as such and left out.
# Windows x86 where 32-bit Windows programs cannot run here at all (not even
# through qemu, scripts/win32-namespace.sh) is said and left out, unless
# QUILTORA_REQUIRE_WIN32=1.
# Exit status 1 when any render differs, 2 when a platform is missing in CI.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cross-builds.sh
# Where 32-bit x86 programs run only through qemu, the whole comparison runs
# in scripts/win32-namespace.sh's namespace, which Windows x86 needs.
if [ -z "${QUILTORA_I386_QEMU:-}" ] && [ -x "$WINE32" ] && ! kernel_runs_i386 && [ -z "$(win32_unavailable)" ]; then
  exec bash scripts/win32-namespace.sh bash scripts/compare-platforms.sh "$@"
fi

[ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target platform_render quiltora_plugin >/dev/null
native=build/bin/platform_render
out=build/platforms
mkdir -p "$out"

# The platforms besides Linux x86-64: name, what must exist, how to render.
linux32=build-i686-tests/bin/platform_render
linux32_module=build-i686-tests/bin/Quiltora.so
windows=build-win64-tests/bin/platform_render.exe
windows_module=build-win64/bin/Quiltora.dll
windows32=build-win32-tests/bin/platform_render.exe
windows32_module=build-win32/bin/Quiltora.dll
have_linux32=0
have_windows=0
have_windows32=0
missing=()
if [ -x "$linux32" ] && [ -f "$linux32_module" ] && command -v qemu-i386 >/dev/null; then
  have_linux32=1
else
  missing+=("Linux i686 ($linux32 and $linux32_module under qemu-i386: bash scripts/test-32bit.sh)")
fi
if [ -f "$windows" ] && [ -f "$windows_module" ] && [ -x "$WINE64" ]; then
  have_windows=1
else
  missing+=("Windows x64 ($windows and $windows_module under Wine: bash scripts/test-windows.sh)")
fi
win32_reason=$(win32_unavailable)
if [ -f "$windows32" ] && [ -f "$windows32_module" ] && [ -z "$win32_reason" ]; then
  have_windows32=1
elif [ -n "$win32_reason" ] && [ "${QUILTORA_REQUIRE_WIN32:-}" != 1 ]; then
  # Not a platform left unbuilt but one this machine cannot run: said, not failed.
  echo "compare-platforms.sh: Windows x86 is not compared: $win32_reason" >&2
else
  missing+=("Windows x86 ($windows32 and $windows32_module under Wine: bash scripts/test-windows.sh${win32_reason:+; $win32_reason})")
fi
for m in "${missing[@]}"; do
  if [ "${CI:-}" = true ]; then
    echo "compare-platforms.sh: a platform is not built: $m" >&2
  else
    echo "compare-platforms.sh: left out, not built: $m" >&2
  fi
done
if [ ${#missing[@]} -gt 0 ] && [ "${CI:-}" = true ]; then
  exit 2
fi

# Each prefix's Wine server is kept for the whole run (wine_start).
trap wine_stop EXIT
[ $have_windows = 0 ] || wine_start 64
[ $have_windows32 = 0 ] || wine_start 32

# Against the Linux x86-64 render: "identical", how many bytes differ, or
# that the program wrote nothing (a program that did not run may still exit 0).
verdict() {
  if [ ! -f "$2" ]; then
    echo "DIFFERENT (no output)"
  elif cmp -s "$1" "$2"; then
    echo identical
  else
    echo "DIFFERENT ($(cmp -l "$1" "$2" 2>/dev/null | wc -l) bytes)"
  fi
}

# render NAME COMMAND...: the frame rendered by COMMAND (the module's
# arguments follow it) into $out/$name-$depth.NAME.raw, then its verdict. A
# render that fails is reported and compared as what it wrote.
render() {
  local file="$out/$name-$depth.$1.raw"
  shift
  rm -f "$file"
  "$@" "${args[@]}" "$file" "$out/layer-tile.raw" >&2 || echo "compare-platforms.sh: failed: $*" >&2
  verdict "$lin" "$file"
}

"$native" --export-layer presets/layer-tile.png "$out/layer-tile.raw"
size=480x270
different=0
renders=0
printf '%-16s %-6s %-6s %-9s %-22s %-22s %s\n' preset depth frame bytes "Linux i686 (qemu)" "Windows x64 (Wine)" \
  "Windows x86 (Wine)"
for preset in presets/*.json; do
  name=$(basename "$preset" .json)
  # A keyframed preset is compared between its keys, where values interpolate.
  frame=1
  grep -q '"frame"\|\[\[' "$preset" && frame=12
  for depth in 8 16 32; do
    args=("$preset" "$depth" "$frame" "$size")
    lin="$out/$name-$depth.linux64.raw"
    timeout 300 "$native" build/bin/Quiltora.so "${args[@]}" "$lin" "$out/layer-tile.raw"
    v32="not built" vwin="not built" vwin32=${win32_reason:+"cannot run"}
    vwin32=${vwin32:-"not built"}
    [ $have_linux32 = 0 ] ||
      v32=$(render linux32 timeout 300 qemu-i386 -L /usr/i686-linux-gnu "$linux32" "$linux32_module")
    [ $have_windows = 0 ] || vwin=$(render win64 wine_run 64 "$windows" "$windows_module")
    [ $have_windows32 = 0 ] || vwin32=$(render win32 wine_run 32 "$windows32" "$windows32_module")
    case "$v32 $vwin $vwin32" in *DIFFERENT*) different=1 ;; esac
    renders=$((renders + 1))
    printf '%-16s %-6s %-6s %-9s %-22s %-22s %s\n' "$name" "$depth" "$frame" "$(stat -c %s "$lin")" "$v32" "$vwin" \
      "$vwin32"
  done
done
platforms=$((1 + have_linux32 + have_windows + have_windows32))
if [ $different = 0 ]; then
  echo "compare-platforms: $renders renders on $platforms platforms, all byte for byte identical"
else
  echo "compare-platforms: some renders differ between platforms" >&2
fi
exit $different
