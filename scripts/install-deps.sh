#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing. Extra
# groups may be named: "windows", what runs the 64-bit Windows tests (Wine and
# GoogleTest's sources); "win32", what also runs 32-bit Windows programs (the
# i386 architecture and Wine's 32-bit half: about 730 MB; on a kernel that
# cannot run 32-bit x86 programs itself also qemu's static user-mode
# emulator, which scripts/win32-namespace.sh registers for i386 programs in a
# namespace of its own, and the i686 cross compiler for its trap-number shim;
# there Wine's own "wine" command takes the 32-bit loader and runs nothing
# outside that namespace, so the scripts name Wine's loaders directly);
# "i686", what builds and runs the 32-bit Linux tests (the i686-linux-gnu
# cross compiler, qemu's user-mode emulator and GoogleTest's sources);
# "fuzz", what builds the fuzz targets (clang and libFuzzer); "browser", what
# runs the preview's page in a real browser (Debian's chromium, its driver and
# Python's selenium); "farm", what the package and farm test needs (Slurm,
# MUNGE, lintian, dpkg-shlibdeps for the package's dependencies); "bench",
# the codec libraries' headers for the start-up benchmark's baseline program
# (libpng, libjpeg, libtiff, OpenEXR). The normal build does without any of
# them.
set -euo pipefail

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
  libopenimageio-dev openimageio-tools libcli11-dev nlohmann-json3-dev libcpp-httplib-dev pkg-config faketime
  libwebp-dev libpng-dev libjpeg-dev libdeflate-dev zlib1g-dev libtiff-dev libopenexr-dev
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix)
for group in "$@"; do
  case $group in
    windows) packages+=(wine64 wine googletest) ;;
    win32)
      packages+=(wine64 wine googletest wine32:i386)
      source "$(dirname "$0")/cross-builds.sh"
      kernel_runs_i386 || packages+=(qemu-user-static g++-i686-linux-gnu)
      ;;
    i686) packages+=(g++-i686-linux-gnu qemu-user googletest) ;;
    fuzz) packages+=(clang libfuzzer-14-dev) ;;
    browser) packages+=(chromium chromium-driver python3-selenium) ;;
    farm) packages+=(slurm-wlm munge dpkg-dev file time lintian) ;;
    bench) packages+=(libpng-dev libjpeg-dev libtiff-dev libopenexr-dev) ;;
    *) echo "install-deps.sh: unknown group \"$group\" (windows, win32, i686, fuzz, browser, farm, bench)" >&2; exit 2 ;;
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
  # A package of another architecture (name:arch) needs that architecture
  # known to dpkg before the package lists are read.
  for p in "${missing[@]}"; do
    arch=${p#*:}
    [ "$arch" != "$p" ] || continue
    if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
      $sudo dpkg --add-architecture "$arch"
    fi
  done
  timeout 15m $sudo "${apt[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive timeout 30m $sudo "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
