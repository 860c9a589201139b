#!/usr/bin/env bash
# With the runtime's source in the cache of scripts/fetch-runtime.sh, a plain configure and a
# build of the library run without a network: both run in a network namespace of their own,
# which has only a loopback device that is down (needs root or user namespaces; skipped
# without them).
# Arguments: SOURCE_DIR
set -euo pipefail
src=$1
if ! unshare -n true 2>/dev/null; then
    echo "no network namespace available (unshare -n): skipped"
    exit 77
fi
# The cache is filled (it is, when the build that runs this test was configured).
"$src/scripts/fetch-runtime.sh" >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/zelcomms-offline-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
# The namespace really has no way out (a mutation check of the set-up itself).
if unshare -n getent ahosts deb.debian.org >/dev/null 2>&1; then
    echo "FAILED: a name resolves inside the namespace" >&2
    exit 1
fi
unshare -n cmake -S "$src" -B "$work" -DZELCOMMS_TESTS=OFF -DZELCOMMS_BENCH=OFF \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; echo "FAILED: configure" >&2; exit 1; }
unshare -n cmake --build "$work" -j4 --target zelcomms >"$work/build.log" 2>&1 || {
    tail -50 "$work/build.log"; echo "FAILED: build" >&2; exit 1; }
# The code generator's banner stays out of the build log.
if grep -n 'soapcpp2 release\|commercial use license' "$work/build.log"; then
    echo "FAILED: the code generator's banner is in the build log" >&2
    exit 1
fi
echo "configured and built without a network"
