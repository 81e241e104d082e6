#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. Extra
# groups may be named: "windows", what runs the Windows tests (Wine and
# GoogleTest's sources); "i686", what builds and runs the 32-bit Linux tests
# (the i686-linux-gnu cross compiler, qemu's user-mode emulator and
# GoogleTest's sources); "fuzz", what builds the fuzz targets (clang and
# libFuzzer); "browser", what runs the preview's page in a real browser
# (Debian's chromium, its driver and Python's selenium). The normal build does
# without any of them.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcli11-dev nlohmann-json3-dev libcpp-httplib-dev pkg-config
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
for group in "$@"; do
  case $group in
    windows) packages+=(wine64 wine googletest) ;;
    i686) packages+=(g++-i686-linux-gnu qemu-user googletest) ;;
    fuzz) packages+=(clang libfuzzer-14-dev) ;;
    browser) packages+=(chromium chromium-driver python3-selenium) ;;
    *) echo "install-deps.sh: unknown group \"$group\" (windows, i686, fuzz, browser)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # Bounded: a package database held by another install is waited for ten
  # minutes, not forever, and a download that stalls fails.
  apt=(apt-get -o DPkg::Lock::Timeout=600 -o Acquire::http::Timeout=60 -o Acquire::Retries=3)
  timeout 15m $sudo "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive timeout 30m $sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
