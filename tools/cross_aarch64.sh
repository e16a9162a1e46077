#!/usr/bin/env bash
# Cross-builds the program for aarch64, runs it under user-mode emulation and checks
# with tools/compare_builds.sh that it writes the same tree files and gives the same
# answers and I/O counts as the program built for this machine.
#
# Usage: tools/cross_aarch64.sh [NATIVE_BIN]
#   NATIVE_BIN   the program to compare with (default build/quillon, built in
#                Release when missing)
# Environment: CROSS_BUILD_DIR (default build-aarch64), COMPARE_SMALL (default 1:
# the emulated program is slow; 0 runs the whole comparison).
# Needs Debian's g++-aarch64-linux-gnu and qemu-user; installs them with apt-get
# when they are missing and the script runs as root.
set -euo pipefail
native=${1:-}
if [ -n "$native" ] && [ "${native#/}" = "$native" ]; then native=$PWD/$native; fi
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=4
native=${native:-$root/build/quillon}
cross_dir=${CROSS_BUILD_DIR:-build-aarch64}
sysroot=/usr/aarch64-linux-gnu

missing=()
command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "cross_aarch64.sh: needs ${missing[*]} (apt-get install ${missing[*]})" >&2
    exit 1
  fi
  echo "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
    { apt-get update -qq >/dev/null && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }
fi

if [ ! -x "$native" ]; then
  if [ -n "${1:-}" ]; then
    echo "cross_aarch64.sh: no program $native" >&2
    exit 1
  fi
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build -j "$jobs" --target quillon >/dev/null
fi

cmake -S . -B "$cross_dir" -DCMAKE_BUILD_TYPE=Release -DQUILLON_BUILD_TESTS=OFF \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
  -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ >/dev/null
cmake --build "$cross_dir" -j "$jobs" --target quillon >/dev/null

case "$cross_dir" in /*) cross=$cross_dir/quillon ;; *) cross=$root/$cross_dir/quillon ;; esac
COMPARE_SMALL=${COMPARE_SMALL:-1} tools/compare_builds.sh "$native" "qemu-aarch64 -L $sysroot $cross"
