#!/usr/bin/env bash
# The Debian packages as a system takes them (as root; it installs into the real system and
# removes what it installed also when a step fails):
#   - lintian on the build's .changes prints no error and no warning, and none of the
#     hardening, stripping and symbols-file notes;
#   - their names, computed dependencies (one per library) and files, the symbols file with
#     exactly the exported names, the -dbgsym packages with the debug information of the
#     library and the tools, the copyright file in the machine-readable format;
#   - dpkg -i of the three;
#   - a C program built as the README shows (pkg-config, no flags of its own) and one
#     through find_package(zelcomms), both run without LD_LIBRARY_PATH against the installed
#     local activation service, the header's version macros, and the installed client's demo;
#   - the manual pages of the installed tools name every option of their help texts;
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
for f in "${files[@]}"; do
    for dep in $(depends "$f" | sort | uniq -d); do
        die "$(basename "$f") names $dep more than once in Depends"
    done
done
[ "$(dpkg-deb -f "${files[0]}" Multi-Arch)" = same ] || die "libzelcomms0 is not Multi-Arch: same"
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
expect 2 /usr/share/man/man1/zelcomms.1.gz /usr/share/man/man1/zel-activation-service.1.gz

step "lintian"
changes=$(compgen -G "$debs/zelcomms_${version}_*.changes" | head -n1 || true)
[ -n "$changes" ] || die "no .changes file in $debs"
# --info: the notes too; lintian's remark on running as root is not about the packages.
lintian --info --show-overrides "$changes" >"$work/lintian.out" 2>&1 || true
grep -v '^running with root privileges' "$work/lintian.out" || true
grep -qE '^[EW]: ' "$work/lintian.out" && die "lintian reports errors or warnings"
for tag in hardening-no-bindnow hardening-no-fortify-functions hardening-no-relro \
           binary-has-unneeded-section no-symbols-control-file no-changelog bogus-mail-host \
           no-manual-page copyright-without-copyright-notice; do
    grep -q " $tag" "$work/lintian.out" && die "lintian: $tag"
done

step "the symbols file and the debug packages"
dpkg-deb --ctrl-tarfile "${files[0]}" | tar -xO ./symbols >"$work/symbols" ||
    die "libzelcomms0 has no symbols file"
sed -n 's/^ \(zelComms[A-Za-z]*\)@ZELCOMMS_0 .*/\1/p' "$work/symbols" | sort >"$work/symbols.names"
grep -E '^[A-Za-z_][A-Za-z0-9_]*$' "$src/api/exports.txt" | sort >"$work/exports.names"
diff -u "$work/exports.names" "$work/symbols.names" ||
    die "the symbols file does not list exactly the exported names"
[ "$(wc -l <"$work/symbols.names")" = 11 ] || die "the symbols file does not list 11 names"
head -n1 "$work/symbols" | grep -qx 'libzelcomms.so.0 libzelcomms0 #MINVER#' ||
    die "symbols file header: $(head -n1 "$work/symbols")"
dpkg-deb -x "${files[0]}" "$work/lib0"
dpkg-deb -x "${files[2]}" "$work/tools"
for pair in "libzelcomms0:$work/lib0$lib/libzelcomms.so.$version" \
            "zelcomms-tools:$work/tools/usr/bin/zelcomms" \
            "zelcomms-tools:$work/tools/usr/bin/zel-activation-service"; do
    pkg=${pair%%:*} binary=${pair#*:}
    dbg=$(compgen -G "$debs/${pkg}-dbgsym_${version}_*.deb" | head -n1 || true)
    [ -n "$dbg" ] || die "no ${pkg}-dbgsym package"
    id=$(readelf -n "$binary" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    [ -n "$id" ] || die "$binary has no build id"
    grep -q "$id" <<<"$(dpkg-deb -f "$dbg" Build-Ids)" || die "$dbg lacks the build id of $binary"
    debug=./usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    dpkg-deb -c "$dbg" | awk '{print $6}' | grep -qxF "$debug" || die "$dbg does not hold $debug"
    readelf -S "$binary" | grep -q '\.debug_info' && die "$binary is not stripped"
    readelf -S "$binary" | grep -q '\.comment' && die "$binary keeps its .comment section"
done

step "the copyright file"
dpkg-deb --fsys-tarfile "${files[0]}" | tar -xO ./usr/share/doc/libzelcomms0/copyright \
    >"$work/copyright"
for i in 1 2; do
    dpkg-deb --fsys-tarfile "${files[$i]}" |
        tar -xO "./usr/share/doc/${names[$i]}/copyright" | cmp -s - "$work/copyright" ||
        die "${names[$i]}'s copyright file differs from libzelcomms0's"
done
# The machine-readable format, read by python3-debian's strict parser: the project's code
# under MIT, the runtime under the GPL version 2 or later with its notice and the pointer to
# the system's copy of the GPL.
/usr/bin/python3 - "$work/copyright" <<'PY' || die "the copyright file"
import sys
from debian import copyright as dep5
with open(sys.argv[1]) as f:
    c = dep5.Copyright(f, strict=True)
assert c.header.format == "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/", c.header.format
files = {p.files: p for p in c.all_files_paragraphs()}
licences = {p.license.synopsis: p.license.text for p in c.all_license_paragraphs()}
assert files[("*",)].license.synopsis == "MIT", files
runtime = [p for k, p in files.items() if "stdsoap2.cpp" in k]
assert runtime, "no paragraph for the runtime"
name = runtime[0].license.synopsis
assert name.startswith("GPL-2+"), name
text = licences[name]
for words in ("either version 2 of the License", "/usr/share/common-licenses/GPL-2",
              "commercial use license", "Genivia"):
    assert words in text, "the runtime's licence lacks: " + words
assert "Permission is hereby granted" in licences["MIT"]
for p in c.all_files_paragraphs():
    assert p.license.synopsis in licences, "no licence text for " + p.license.synopsis
    assert any(ch.isdigit() for ch in p.copyright), "no year in " + p.copyright
print("copyright: DEP-5, %d files paragraphs, licences %s" % (len(files), ", ".join(licences)))
PY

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

step "the header's version macros"
cat >"$work/version.c" <<'C'
#include <stdio.h>
#include <zelcomms.h>
int main(void) {
    printf("%d.%d.%d %s\n", ZELCOMMS_VERSION_MAJOR, ZELCOMMS_VERSION_MINOR,
           ZELCOMMS_VERSION_PATCH, ZELCOMMS_VERSION);
    return 0;
}
C
# shellcheck disable=SC2046
cc -o "$work/version" "$work/version.c" $(pkg-config --cflags zelcomms)
[ "$("$work/version")" = "$version $version" ] || die "the header says $("$work/version")"

step "the manual pages name every option of the help texts"
for cmd in "zelcomms --help" "zelcomms send --help" "zelcomms check --help" \
           "zelcomms demo --help" "zel-activation-service --help"; do
    page=${cmd%% *}
    man_text=$(MANWIDTH=200 man -E ascii -P cat -l "$work/tools/usr/share/man/man1/$page.1.gz" 2>&1)
    [ -n "$man_text" ] || die "man $page shows nothing"
    for option in $($cmd | grep -oE '(^|[ \[|(])--[a-z][a-z0-9-]*' | sed 's/^[^-]*//' | sort -u); do
        grep -qF -- "$option" <<<"$man_text" || die "man $page does not name $option ($cmd)"
    done
done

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
