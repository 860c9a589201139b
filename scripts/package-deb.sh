#!/usr/bin/env bash
# Makes the Debian packages libzelcomms0, libzelcomms-dev and zelcomms-tools (Debian 12) with
# cpack -G DEB, from a build with the prefix /usr in BUILD_DIR (default: build-deb), and
# prints their paths (BUILD_DIR/packages/*.deb). Installs what the build needs when it is
# missing. Extra arguments pass through to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-deb}
jobs=${JOBS:-$(nproc)}

packages=(build-essential cmake pkg-config gsoap libgsoap-dev libcurl4-openssl-dev
          libssl-dev libexpat1-dev ca-certificates dpkg-dev xz-utils file libproxy-dev)
scripts/install-packages.sh "${packages[@]}"

scripts/fetch-runtime.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
      -DCMAKE_INSTALL_PREFIX=/usr -DZELCOMMS_TESTS=OFF -DZELCOMMS_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j"$jobs"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }
ls "$build"/packages/*.deb
