#!/usr/bin/env bash
# Installs what is missing, then builds everything (module, offline host,
# renderer, tests, benchmarks) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/werror.sh
cmake -S . -B build -G Ninja "$werror"
cmake --build build
