#!/usr/bin/env bash
# Builds the 64-bit Windows DLL on Debian 12 with mingw-w64 (posix threads):
#   scripts/build-windows.sh            build-windows/zelcomms.dll and its import library
#                                       build-windows/zelcomms.lib, nothing else
#   scripts/build-windows.sh --all      also the Windows test programs (run under Wine)
# Installs the cross compiler, Wine and what the build needs when they are missing.
# BUILD_DIR (default build-windows) and JOBS (default: all cores) can be set; extra
# arguments after the options pass through to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-windows}
jobs=${JOBS:-$(nproc)}
target=(--target zelcomms)
tests=OFF
if [ "${1:-}" = --all ]; then
    target=()
    tests=ON
    shift
fi

packages=(cmake make gsoap libgsoap-dev ca-certificates dpkg-dev xz-utils
          g++-mingw-w64-x86-64-posix googletest wine64 wine winbind)
scripts/install-packages.sh --no-install-recommends "${packages[@]}"

scripts/fetch-runtime.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} -DZELCOMMS_TESTS=$tests "$@" >/dev/null
cmake --build "$build" -j"$jobs" "${target[@]}"
echo "built $build/zelcomms.dll"
