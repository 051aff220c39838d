#!/usr/bin/env bash
# Installs the Debian packages that the build needs and that are missing.
# Usage: scripts/install-deps.sh [host|ci|board]   (ci adds what CI's extra runs need,
#        board only what scripts/board-toolchain.sh needs to build the board's toolchain)
set -euo pipefail
packages=(cmake ninja-build g++ googletest libgmock-dev libbenchmark-dev libcli11-dev gnuplot-nox help2man pkg-config
  python3-clang-14) # python3-clang-14: scripts/kernel-visibility.py
# mivo-scope: its HTTP server and JSON, and npm for its page's chart library
# (Debian's node and npm unless the machine has its own).
packages+=(libcpp-httplib-dev nlohmann-json3-dev)
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)
# The board's toolchain (scripts/board-toolchain.sh): GCC's source and what its
# build needs, the ARM binutils, and dpkg-dev for musl's source package.
board_packages=(make gcc g++ gcc-12-source libgmp-dev libmpfr-dev libmpc-dev binutils-arm-linux-gnueabi
  dpkg-dev patch xz-utils)
if [ "${1:-host}" = board ]; then
  packages=("${board_packages[@]}")
elif [ "${1:-host}" = ci ]; then
  packages+=("${board_packages[@]}")
  packages+=(g++-multilib sparse clang-format)
  # mivo-scope's page in a real browser (tests/tools/scope/browser_test.mjs).
  packages+=(chromium)
  # The reliability runs' fuzzers (scripts/reliability.sh): clang with libFuzzer and the sanitizers.
  packages+=(clang libclang-rt-14-dev)
  # The board builds (scripts/target-check.sh): ARM binutils and libraries, qemu-arm.
  packages+=(make binutils-arm-linux-gnueabi cpp-arm-linux-gnueabi libc6-dev-armel-cross
    libgcc-12-dev-armel-cross libstdc++-12-dev-armel-cross qemu-user)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]} (run as root, or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
