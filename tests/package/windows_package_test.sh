#!/usr/bin/env bash
# The Windows package as a Windows developer takes it: only the zip, unpacked into a
# temporary folder.
#   - the licences: the GPL version 2, the runtime's notice, Debian's copyright files of
#     mingw-w64 (its C runtime and winpthreads) and of the GCC runtime as the system has
#     them, README.txt saying which licence covers what, and the corresponding source: an
#     archive with the project's files, the runtime's source and the generated code;
#   - the DLL: a version resource, no debug sections, no debug directory; neither binary
#     holds a path of the build machine;
#   - a C program compiled in MSVC mode (clang-cl) and linked by lld-link against
#     lib/zelcomms.lib, run under Wine: it reads the DLL's version resource (compared with
#     VERSION) and runs an exchange;
#   - a CMake project built with the mingw toolchain through find_package(zelcomms), run
#     under Wine: an exchange.
# Both exchanges go to the Linux build's local activation service on loopback.
# Arguments: ZIP VERSION SERVICE SOURCE_DIR [BUILD_DIR...]
#   SERVICE: zel-activation-service of a Linux build; SOURCE_DIR: the project (its mingw
#   toolchain file, wine-run.sh, the consumers); BUILD_DIR: folders whose paths must not
#   appear in the binaries (the source folder is always checked).
set -euo pipefail
zip=$(realpath "$1")
version=$2
service=$3
src=$(cd "$4" && pwd)
shift 4
forbidden=("$src" /usr/lib/gcc/x86_64-w64-mingw32 /usr/x86_64-w64-mingw32 /usr/share/mingw-w64
           /build/)
for d in "$@"; do forbidden+=("$(cd "$d" && pwd)"); done

work=$(mktemp -d "${TMPDIR:-/tmp}/zelcomms-winpkg-test-XXXXXX")
export WINEPREFIX=$work/wine-prefix
service_pid=
cleanup() {
    [ -z "$service_pid" ] || kill "$service_pid" 2>/dev/null || true
    "$src/scripts/wine-run.sh" --stop "$work" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
step() { echo "== $*"; }
die() { echo "FAILED: $*" >&2; exit 1; }
# shellcheck source=../support/service.sh
. "$(dirname "$0")/../support/service.sh"

step "unpack $(basename "$zip")"
(cd "$work" && cmake -E tar xf "$zip")
pkg=$work/zelcomms-$version-win64
[ -d "$pkg" ] || die "no top folder zelcomms-$version-win64 in the zip"
for f in bin/zelcomms.dll bin/zelcomms.exe bin/zelcomms.dll.debug lib/zelcomms.lib \
         lib/libzelcomms.dll.a include/zelcomms.h lib/cmake/zelcomms/zelcommsConfig.cmake \
         README.txt LICENSE.txt; do
    [ -s "$pkg/$f" ] || die "not in the package: $f"
done
grep -q 'GPL' "$pkg/LICENSE.txt" || die "LICENSE.txt does not state the runtime's licence"

step "the licence texts and notices, and the source"
for pair in "licences/GPL-2.txt:/usr/share/common-licenses/GPL-2" \
            "licences/mingw-w64.txt:/usr/share/doc/mingw-w64-x86-64-dev/copyright" \
            "licences/gcc-runtime.txt:/usr/share/doc/gcc-mingw-w64-base/copyright"; do
    cmp -s "$pkg/${pair%%:*}" "${pair#*:}" || die "${pair%%:*} is not ${pair#*:}"
done
grep -q 'mingw-w64-libraries/winpthreads' "$pkg/licences/mingw-w64.txt" ||
    die "licences/mingw-w64.txt does not cover winpthreads"
notice=$pkg/licences/gSOAP-runtime-notice.txt
for words in "gSOAP runtime engine" "either version 2 of the License" \
             "commercial use license"; do
    grep -qF "$words" "$notice" || die "the runtime's notice lacks '$words'"
done
for words in "MIT licence" "licences/GPL-2.txt" "licences/gSOAP-runtime-notice.txt" \
             "licences/mingw-w64.txt" "winpthreads" "commercial licence" \
             "source/zelcomms-$version-source.tar.xz"; do
    grep -qF "$words" "$pkg/README.txt" || die "README.txt does not name '$words'"
done
archive=$pkg/source/zelcomms-$version-source.tar.xz
[ -s "$archive" ] || die "no source archive source/zelcomms-$version-source.tar.xz"
listing=$(tar -tJf "$archive")
top=zelcomms-$version-source
for f in CMakeLists.txt LICENSE api/zelcomms.h api/exports.txt comms/soap_comms.cpp \
         transport/wininet/wininet_client.cpp soap/activation.h soap/patch-runtime.cmake \
         scripts/build-windows.sh cmake/mingw-w64-x86_64.cmake \
         third-party/gsoap/stdsoap2.cpp third-party/gsoap/stdsoap2.h \
         third-party/gsoap/as-compiled/stdsoap2.cpp third-party/gsoap/generated/soapC.cpp; do
    grep -qx "$top/$f" <<<"$listing" || die "the source archive lacks $f"
done
grep -q "^$top/build" <<<"$listing" && die "the source archive holds a build folder"
# The sources in it are the ones the package was built from.
tar -xJf "$archive" -C "$work" "$top/api/zelcomms.h"
cmp -s "$work/$top/api/zelcomms.h" "$pkg/include/zelcomms.h" ||
    die "the source archive's header differs from the package's"

objdump=x86_64-w64-mingw32-objdump
for bin in zelcomms.dll zelcomms.exe; do
    step "bin/$bin: version resource, no debug information, no build path"
    dump=$("$objdump" -p "$pkg/bin/$bin")
    # Resource type 16 is RT_VERSION.
    grep -q 'Entry: ID: 0x000010' <<<"$(grep -A3 '^The .rsrc Resource Directory section' <<<"$dump")" ||
        die "$bin: no version resource"
    grep -q 'Debug Directory \[' <<<"$dump" && die "$bin: a debug directory"
    sections=$("$objdump" -h "$pkg/bin/$bin" | awk '$1 ~ /^[0-9]+$/ {print $2}')
    grep -q '^\.debug' <<<"$sections" && die "$bin: debug sections: $(grep '^\.debug' <<<"$sections" | tr '\n' ' ')"
    grep -qx '\.gnu_debuglink' <<<"$sections" || die "$bin: no debug link"
    # No symbol table either.
    [ -z "$("$objdump" -t "$pkg/bin/$bin" | grep '^\[')" ] || die "$bin: a symbol table"
    texts=$(strings -a "$pkg/bin/$bin"; strings -a -el "$pkg/bin/$bin")
    for p in "${forbidden[@]}"; do
        if grep -qF "$p" <<<"$texts"; then
            die "$bin holds the build path $p"
        fi
    done
done

step "start the Linux build's local activation service"
start_service "$service" 240 "$work/service.out"

step "an MSVC-mode C program linked by lld-link against lib/zelcomms.lib"
msvc=$work/msvc
mkdir -p "$msvc"
# clang-cl reads a path that starts with /w or /I as an option: the source goes after --.
clang-cl-14 --target=x86_64-pc-windows-msvc /nologo /W4 /WX /GS- /c "/I$pkg/include" \
    "/Fo$msvc/consumer.obj" -- "$src/tests/package/msvc_consumer.c"
lld-link-14 /nologo /subsystem:console /nodefaultlib "/out:$msvc/consumer.exe" \
    "$msvc/consumer.obj" "$pkg/lib/zelcomms.lib" \
    /usr/x86_64-w64-mingw32/lib/libkernel32.a /usr/x86_64-w64-mingw32/lib/libversion.a
grep -q 'DLL Name: zelcomms.dll' <<<"$("$objdump" -p "$msvc/consumer.exe")" ||
    die "the MSVC-mode program does not import zelcomms.dll"
cp "$pkg/bin/zelcomms.dll" "$msvc/"
ZEL_CONSUMER_URI=$uri "$src/scripts/wine-run.sh" "$msvc/consumer.exe" | tr -d '\r' | tee "$work/msvc.out"
fixed=$version; while [ "$(tr -cd . <<<"$fixed" | wc -c)" -lt 3 ]; do fixed=$fixed.0; done
for line in "file version $fixed" "product version $fixed" "FileVersion $version" \
            "ProductVersion $version" "response echo:hello" "msvc consumer: OK"; do
    grep -qxF "$line" "$work/msvc.out" || die "the MSVC-mode program did not print '$line'"
done

step "a CMake project with the mingw toolchain through find_package(zelcomms)"
mingw=$work/mingw
# A toolchain for Windows searches packages only below its root paths; zelcomms_DIR names
# the package's folder directly.
cmake -S "$src/tests/install/consumer" -B "$mingw" \
      -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
      -Dzelcomms_DIR="$pkg/lib/cmake/zelcomms" >"$work/mingw.log" 2>&1 &&
    cmake --build "$mingw" >>"$work/mingw.log" 2>&1 || {
    cat "$work/mingw.log"; die "the CMake consumer did not build"; }
grep -q 'DLL Name: zelcomms.dll' <<<"$("$objdump" -p "$mingw/consumer.exe")" ||
    die "the CMake consumer does not import zelcomms.dll"
cp "$pkg/bin/zelcomms.dll" "$mingw/"
"$src/scripts/wine-run.sh" "$mingw/consumer.exe" "$uri" | tr -d '\r' | tee "$work/mingw.out"
grep -qxF "consumer: OK" "$work/mingw.out" || die "the CMake consumer failed"

step "bin/zelcomms.exe from the package"
"$src/scripts/wine-run.sh" "$pkg/bin/zelcomms.exe" --version | tr -d '\r' | tee "$work/exe.out"
grep -qF "$version" "$work/exe.out" || die "zelcomms.exe --version does not name $version"
echo "windows package test: OK"
