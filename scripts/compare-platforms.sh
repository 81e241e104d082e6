#!/usr/bin/env bash
# Renders every example preset in 8-bit, 16-bit and float through the Linux
# module and through the 64-bit Windows module under Wine (tests/platforms/
# platform_render, raw pixels, no image library on the Windows side) and
# compares the pixels byte for byte. Expects the native build in build/, the
# shipped DLL in build-win64/ and the Windows tests in build-win64-tests/
# (scripts/test-windows.sh makes them all). Exit status 1 when any differs.
set -euo pipefail
cd "$(dirname "$0")/.."

[ -f build/build.ninja ] || cmake -S . -B build -G Ninja >/dev/null
cmake --build build --target platform_render quiltora_plugin >/dev/null
native=build/bin/platform_render
windows=build-win64-tests/bin/platform_render.exe
out=build-win64-tests/platforms
mkdir -p "$out"
export WINEPREFIX=$PWD/build-win64-tests/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A Wine server that outlives each program for a minute, so one render does
# not start as the last one's server quits.
wineserver -p60 2>/dev/null || true
wineboot </dev/null >/dev/null 2>&1 || true

"$native" --export-layer presets/layer-tile.png "$out/layer-tile.raw"
size=480x270
different=0
printf '%-16s %-6s %-6s %-12s %s\n' preset depth frame bytes "Linux x86-64 vs Windows x64"
for preset in presets/*.json; do
  name=$(basename "$preset" .json)
  # A keyframed preset is compared between its keys, where values interpolate.
  frame=1
  grep -q '"frame"\|\[\[' "$preset" && frame=12
  for depth in 8 16 32; do
    lin="$out/$name-$depth.linux.raw"
    win="$out/$name-$depth.win64.raw"
    "$native" build/bin/Quiltora.so "$preset" "$depth" "$frame" "$size" "$lin" "$out/layer-tile.raw"
    wine "$windows" build-win64/bin/Quiltora.dll "$preset" "$depth" "$frame" "$size" "$win" "$out/layer-tile.raw"
    if cmp -s "$lin" "$win"; then
      verdict=identical
    else
      verdict="DIFFERENT: $(cmp -l "$lin" "$win" 2>/dev/null | wc -l) bytes differ"
      different=1
    fi
    printf '%-16s %-6s %-6s %-12s %s\n' "$name" "$depth" "$frame" "$(stat -c %s "$lin")" "$verdict"
  done
done
exit $different
