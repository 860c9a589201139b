#!/usr/bin/env bash
# Builds the 64-bit Windows DLL on Debian 12 with mingw-w64 (posix threads):
#   scripts/build-windows.sh            build-windows/zelcomms.dll with its import libraries
#                                       (libzelcomms.dll.a for mingw, zelcomms.lib for the
#                                       Microsoft linker) and tools/zelcomms.exe
#   scripts/build-windows.sh --all      also the Windows test programs (run under Wine)
#   scripts/build-windows.sh --package  also build-windows/packages/zelcomms-<version>-win64.zip
# Installs the cross compiler, Wine and what the build needs when they are missing.
# BUILD_DIR (default build-windows) and JOBS (default: all cores) can be set; extra
# arguments after the options pass through to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-windows}
jobs=${JOBS:-$(nproc)}
target=(--target zelcomms zelcomms-cli zelcomms_msvc_implib)
# Without --all, a build folder keeps the tests setting it has (a first configure: OFF), so
# that --package after --all does not drop the test programs.
tests=
[ -f "$build/CMakeCache.txt" ] || tests=OFF
package=0
while [ $# -gt 0 ]; do
    case $1 in
        --all) target=(); tests=ON ;;
        --package) package=1 ;;
        *) break ;;
    esac
    shift
done

# llvm-14: llvm-dlltool makes the short-format import library.
packages=(cmake make gsoap libgsoap-dev ca-certificates dpkg-dev xz-utils
          g++-mingw-w64-x86-64-posix llvm-14 googletest wine64 wine winbind)
scripts/install-packages.sh --no-install-recommends "${packages[@]}"

scripts/fetch-runtime.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
      -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${tests:+-DZELCOMMS_TESTS=$tests} "$@" >/dev/null
cmake --build "$build" -j"$jobs" "${target[@]}"
echo "built $build/zelcomms.dll"
if [ "$package" = 1 ]; then
    # CPack installs into a staging folder (the DLL and zelcomms.exe stripped there, their
    # debug information beside them) and zips it.
    (cd "$build" && cpack -G ZIP >cpack.log) || { cat "$build/cpack.log"; exit 1; }
    ls "$build"/packages/zelcomms-*-win64.zip
fi
