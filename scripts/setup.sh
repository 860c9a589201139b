#!/usr/bin/env bash
# Installs what the build needs (Debian 12), fetches the SOAP runtime source and
# builds into BUILD_DIR (default: build); BUILD_TARGETS limits the build to those
# targets. Extra CMake arguments pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}

packages=(build-essential cmake pkg-config gsoap libgsoap-dev libcurl4-openssl-dev
          libssl-dev libgtest-dev libgmock-dev libexpat1-dev ca-certificates dpkg-dev xz-utils)
packages+=(${EXTRA_PACKAGES:-})
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
    # Packages such as squid start a system service when installed; the tests start
    # their own instances, so keep the package scripts from starting any.
    policy=/usr/sbin/policy-rc.d
    made_policy=
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod +x "$policy"
        made_policy=1
    fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    [ -z "$made_policy" ] || $sudo rm -f "$policy"
fi

scripts/fetch-runtime.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j"$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
