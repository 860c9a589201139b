#!/usr/bin/env bash
# Installs what the build needs (Debian 12), fetches the SOAP runtime source and
# builds into BUILD_DIR (default: build); BUILD_TARGETS limits the build to those
# targets. Extra CMake arguments pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

packages=(build-essential cmake pkg-config gsoap libgsoap-dev libcurl4-openssl-dev
          libssl-dev libgtest-dev libgmock-dev libexpat1-dev ca-certificates dpkg-dev xz-utils
          libproxy-dev)
packages+=(${EXTRA_PACKAGES:-})
scripts/install-packages.sh "${packages[@]}"

scripts/fetch-runtime.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
