#!/usr/bin/env bash
# The Debian packages as a system takes them (as root; it installs into the real system and
# removes what it installed also when a step fails):
#   - their names, computed dependencies and files;
#   - dpkg -i of the three;
#   - a C program built as the README shows (pkg-config, no flags of its own) and one
#     through find_package(zelcomms), both run without LD_LIBRARY_PATH against the installed
#     local activation service, and the installed client's demo;
#   - dpkg -r leaves none of their files or folders behind.
# Arguments: DEB_DIR SOURCE_DIR
set -euo pipefail
debs=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
names=(libzelcomms0 libzelcomms-dev zelcomms-tools)

step() { echo "== $*"; }
die() { echo "FAILED: $*" >&2; exit 1; }
# shellcheck source=../support/service.sh
. "$(dirname "$0")/../support/service.sh"
installed() { grep -qx installed <<<"$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)"; }

[ "$(id -u)" -eq 0 ] || die "run as root: the test installs the packages into the system"
for n in "${names[@]}"; do
    installed "$n" && die "$n is installed already; the test would remove it"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelcomms-deb-test-XXXXXX")
service_pid=
we_installed=0
cleanup() {
    [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
    if [ "$we_installed" = 1 ]; then
        echo "== removing the packages (cleanup)"
        dpkg -r "${names[@]}" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

step "the packages"
files=()
for n in "${names[@]}"; do
    f=$(compgen -G "$debs/${n}_*.deb" | sort | tail -n1 || true)
    [ -n "$f" ] || die "no $n package in $debs"
    [ "$(dpkg-deb -f "$f" Package)" = "$n" ] || die "$f is not $n"
    files+=("$f")
    echo "$n: Depends: $(dpkg-deb -f "$f" Depends)"
done
version=$(dpkg-deb -f "${files[0]}" Version)
depends() { dpkg-deb -f "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//'; }
# Computed from the binaries (dpkg-shlibdeps), and the exact version of the library.
for need in libc6 libcurl4 libstdc++6 libgcc-s1; do
    grep -qx "$need" <<<"$(depends "${files[0]}")" || die "libzelcomms0 does not depend on $need"
done
for i in 1 2; do
    grep -qF "libzelcomms0 (= $version)" <<<"$(dpkg-deb -f "${files[$i]}" Depends)" ||
        die "${names[$i]} does not depend on libzelcomms0 (= $version)"
done
grep -qx libc6 <<<"$(depends "${files[2]}")" || die "zelcomms-tools: no computed dependencies"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\.||'; }
expect() { # package-index path...
    local list i=$1; shift
    list=$(contents "${files[$i]}")
    for p in "$@"; do
        grep -qx -- "$p" <<<"$list" || die "${names[$i]} does not hold $p"
    done
}
lib=/usr/lib/x86_64-linux-gnu
expect 0 "$lib/libzelcomms.so.$version" "$lib/libzelcomms.so.0" /usr/share/doc/libzelcomms0/copyright
expect 1 /usr/include/zelcomms.h "$lib/libzelcomms.so" "$lib/pkgconfig/zelcomms.pc" \
    "$lib/cmake/zelcomms/zelcommsConfig.cmake" /usr/share/doc/libzelcomms-dev/copyright
expect 2 /usr/bin/zelcomms /usr/bin/zel-activation-service /usr/share/doc/zelcomms-tools/copyright
dpkg-deb --fsys-tarfile "${files[0]}" | tar -xO ./usr/share/doc/libzelcomms0/copyright |
    grep -q 'GPL' || die "the copyright file does not state the runtime's licence"

# What of theirs is there before: folders the system shares (/usr/bin, ...); no file.
for f in "${files[@]}"; do contents "$f"; done | sed 's|/$||' | grep -v '^$' | sort -u >"$work/paths"
while read -r p; do
    if [ -d "$p" ]; then echo "$p"; elif [ -e "$p" ] || [ -L "$p" ]; then die "$p exists already"; fi
done <"$work/paths" >"$work/before"

step "dpkg -i"
we_installed=1
dpkg -i "${files[@]}" >"$work/dpkg-i.log" 2>&1 || { cat "$work/dpkg-i.log"; die "dpkg -i"; }
for n in "${names[@]}"; do
    installed "$n" || die "$n is not installed"
done
grep -qE "libzelcomms.so.0 => (/usr)?/lib/x86_64-linux-gnu/libzelcomms.so.0" <<<"$(ldd /usr/bin/zelcomms)" ||
    die "/usr/bin/zelcomms does not load the installed library"

step "start the installed local activation service"
start_service zel-activation-service 120 "$work/service.out"

step "a consumer built as the README shows: cc app.c \$(pkg-config --cflags --libs zelcomms)"
[ "$(pkg-config --modversion zelcomms)" = "$version" ] || die "pkg-config --modversion"
# shellcheck disable=SC2046
(cd "$work" && cc -o consumer-pc "$src/tests/install/consumer/consumer.c" \
    $(pkg-config --cflags --libs zelcomms))
grep -q 'NEEDED.*\[libzelcomms.so.0\]' <<<"$(readelf -d "$work/consumer-pc")" || die "consumer NEEDED"
grep -qE '\((RPATH|RUNPATH)\)' <<<"$(readelf -d "$work/consumer-pc")" && die "a run path into a system folder"
env -u LD_LIBRARY_PATH "$work/consumer-pc" "$uri"

step "a consumer through find_package(zelcomms)"
cmake -S "$src/tests/install/consumer" -B "$work/consumer-cmake" >"$work/consumer.log" 2>&1 &&
    cmake --build "$work/consumer-cmake" >>"$work/consumer.log" 2>&1 || {
    cat "$work/consumer.log"; die "the CMake consumer did not build"; }
env -u LD_LIBRARY_PATH "$work/consumer-cmake/consumer" "$uri"

step "the installed command-line client"
grep -qF "$version" <<<"$(zelcomms --version)" || die "zelcomms --version"
zelcomms demo --poll-ms 20 >"$work/demo.out" 2>&1 || { cat "$work/demo.out"; die "zelcomms demo"; }
grep -q 'Demo finished: 4 of 4 steps behaved as expected' "$work/demo.out" || die "demo output"
kill "$service_pid" 2>/dev/null || true
wait "$service_pid" 2>/dev/null || true
service_pid=

step "dpkg -r"
dpkg -r "${names[@]}" >"$work/dpkg-r.log" 2>&1 || { cat "$work/dpkg-r.log"; die "dpkg -r"; }
we_installed=0
for n in "${names[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$n" 2>/dev/null || true)
    [ -z "$status" ] || [ "$status" = not-installed ] || die "$n left in state '$status'"
done
left=0
while read -r p; do
    grep -qxF "$p" "$work/before" && continue
    if [ -e "$p" ] || [ -L "$p" ]; then echo "left behind: $p" >&2; left=1; fi
done <"$work/paths"
[ "$left" = 0 ] || die "dpkg -r left files behind"
echo "deb test: OK"
