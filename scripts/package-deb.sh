#!/usr/bin/env bash
# Makes the Debian packages libzelcomms0, libzelcomms-dev and zelcomms-tools, with the debug
# symbols of the library and the tools in libzelcomms0-dbgsym and zelcomms-tools-dbgsym
# (Debian 12), by `dpkg-buildpackage -b` from debian/ on a copy of the source tree in
# BUILD_DIR/source (default BUILD_DIR: build-deb), and prints their paths
# (BUILD_DIR/packages/*.deb, beside them the .changes and .buildinfo files). Installs what the
# build needs when it is missing.
# ZELCOMMS_MAINTAINER="Name <address>" names the packages' maintainer (default: the one in
# debian/control).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-deb}
jobs=${JOBS:-$(nproc)}

# The build's own (debian/control's Build-Depends, with debhelper); for the package test
# lintian, python3-debian (its copyright file parser) and man-db.
packages=(build-essential debhelper cmake pkg-config gsoap libgsoap-dev libcurl4-openssl-dev
          libssl-dev libproxy-dev ca-certificates dpkg-dev xz-utils file lintian python3-debian man-db)
scripts/install-packages.sh "${packages[@]}"
scripts/fetch-runtime.sh >/dev/null

rm -rf "$build/source" "$build/packages"
mkdir -p "$build/source" "$build/packages"
# The tree as it is, without build folders and git's data.
tar -C . --exclude='./build*' --exclude=./.git --exclude=./.cache -cf - . | tar -C "$build/source" -xf -
options=(-b -us -uc -j"$jobs")
if [ -n "${ZELCOMMS_MAINTAINER:-}" ]; then
    export ZELCOMMS_MAINTAINER
    options+=("-m$ZELCOMMS_MAINTAINER" "-e$ZELCOMMS_MAINTAINER")
fi
(cd "$build/source" && dpkg-buildpackage "${options[@]}" >../dpkg-buildpackage.log 2>&1) ||
    { tail -n 60 "$build/dpkg-buildpackage.log"; exit 1; }
mv "$build"/*.deb "$build"/*.changes "$build"/*.buildinfo "$build/packages/"
ls "$build"/packages/*.deb
