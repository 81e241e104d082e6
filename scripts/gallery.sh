#!/usr/bin/env bash
# Renders the README's gallery from the presets in presets/ into docs/gallery/,
# so the pictures always come from the code as it is.
# Usage: bash scripts/gallery.sh [path/to/quiltora]   (default: build/bin/quiltora)
set -euo pipefail
cd "$(dirname "$0")/.."

quiltora=${1:-build/bin/quiltora}
if [ ! -x "$quiltora" ]; then
  echo "gallery.sh: no $quiltora; build first (bash scripts/build.sh)" >&2
  exit 1
fi

mkdir -p docs/gallery
for name in circle ring polygon layer stroke drop-shadow on-transparent; do
  "$quiltora" render --quiet --size 480x270 --preset "presets/$name.json" -o "docs/gallery/$name.png"
  echo "docs/gallery/$name.png"
done
