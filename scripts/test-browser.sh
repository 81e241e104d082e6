#!/usr/bin/env bash
# The preview's page in a real browser: installs Debian's chromium, its
# driver and python3-selenium when missing, builds quiltora in build/ and runs
# tests/browser under a time limit. The test stops the preview and the browser
# however it ends; timeout's own signal reaches it first, then a KILL.
# With --screenshot FILE, the page as the test leaves it is saved there.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh browser
source scripts/werror.sh
cmake -S . -B build -G Ninja "$werror" >/dev/null
cmake --build build --target quiltora
timeout -k 20 600 /usr/bin/python3 tests/browser/preview_browser_test.py build/bin/quiltora "$@"
