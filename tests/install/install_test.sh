#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses it as a user would: a C
# program built through find_package(zelcomms) and one built through
# pkg-config, both run against the installed local activation service, and the
# installed command-line client's demo.
# Arguments: BUILD_DIR C_COMPILER "EXTRA_C_FLAGS"
set -euo pipefail
build=$1
cc=$2
cflags=${3:-}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/zelcomms-install-test-XXXXXX")
service_pid=
cleanup() {
    [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
die() { echo "FAILED: $*" >&2; exit 1; }
# shellcheck source=../support/service.sh
. "$(dirname "$0")/../support/service.sh"

prefix=$work/prefix
step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
    cat "$work/install.log"; die "cmake --install"; }
libdir=$(dirname "$(find "$prefix" -name 'libzelcomms.so.*.*' -print -quit)")
[ -n "$libdir" ] || die "no libzelcomms.so.X.Y.Z installed"
for f in "$prefix/include/zelcomms.h" "$prefix/bin/zelcomms" \
         "$prefix/bin/zel-activation-service" "$libdir/pkgconfig/zelcomms.pc" \
         "$libdir/cmake/zelcomms/zelcommsConfig.cmake"; do
    [ -e "$f" ] || die "not installed: $f"
done
soname=$(readelf -d "$libdir"/libzelcomms.so.*.* | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libzelcomms.so.0 ] || die "SONAME is '$soname'"
[ "$(readlink "$libdir/libzelcomms.so")" = libzelcomms.so.0 ] || die "libzelcomms.so link"
[ -e "$libdir/libzelcomms.so.0" ] || die "no libzelcomms.so.0"

step "start the installed local activation service"
start_service "$prefix/bin/zel-activation-service" 120 "$work/service.out"

step "a consumer through find_package(zelcomms)"
cmake -S "$here/consumer" -B "$work/consumer-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 || {
    cat "$work/consumer.log"; die "the CMake consumer did not build"; }
"$work/consumer-cmake/consumer" "$uri"

step "a consumer through pkg-config, built and run as the README shows"
export PKG_CONFIG_PATH=$libdir/pkgconfig
[ "$(pkg-config --modversion zelcomms)" = "$(sed -n 's/^Version: //p' "$libdir/pkgconfig/zelcomms.pc")" ]
# shellcheck disable=SC2046,SC2086
"$cc" $cflags -o "$work/consumer-pc" "$here/consumer/consumer.c" $(pkg-config --cflags --libs zelcomms)
grep -q 'NEEDED.*\[libzelcomms.so.0\]' <<<"$(readelf -d "$work/consumer-pc")" || die "consumer NEEDED"
# The prefix is no system folder: the .pc file gives the program a run path to it.
grep -qF "[$libdir]" <<<"$(readelf -d "$work/consumer-pc")" || die "no run path to $libdir"
env -u LD_LIBRARY_PATH "$work/consumer-pc" "$uri"

step "the installed command-line client"
"$prefix/bin/zelcomms" --version
"$prefix/bin/zelcomms" demo --poll-ms 20 >"$work/demo.out" 2>&1 || {
    cat "$work/demo.out"; die "zelcomms demo"; }
grep -q 'Demo finished: 4 of 4 steps behaved as expected' "$work/demo.out"
echo "install test: OK"
