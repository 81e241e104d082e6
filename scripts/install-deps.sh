#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. Extra
# groups may be named: "windows", what runs the Windows tests (Wine and
# GoogleTest's sources); "i686", what builds and runs the 32-bit Linux tests
# (the i686-linux-gnu cross compiler, qemu's user-mode emulator and
# GoogleTest's sources); "fuzz", what builds the fuzz targets (clang and
# libFuzzer); "farm", what the package and farm test needs (Slurm, MUNGE,
# dpkg-shlibdeps for the package's dependencies). The normal build does
# without any of them.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcli11-dev nlohmann-json3-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
for group in "$@"; do
  case $group in
    windows) packages+=(wine64 wine googletest) ;;
    i686) packages+=(g++-i686-linux-gnu qemu-user googletest) ;;
    fuzz) packages+=(clang libfuzzer-14-dev) ;;
    farm) packages+=(slurm-wlm munge dpkg-dev file time) ;;
    *) echo "install-deps.sh: unknown group \"$group\" (windows, i686, fuzz, farm)" >&2; exit 2 ;;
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
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
