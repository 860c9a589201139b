#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: a plain build, a build with
# AddressSanitizer and UndefinedBehaviorSanitizer, the tests that use threads a
# third time in a ThreadSanitizer build, each fuzz target for 30 s, and the Windows
# DLL cross-built with mingw-w64 with its suite under Wine, then the Windows zip and the Debian packages
# as a developer takes them. The tests start (and stop) every server they need on
# loopback themselves; the Windows suite's Linux-side peers are started by
# zel-wine-peers of the plain build.
set -euo pipefail
cd "$(dirname "$0")/.."
# clang-14 and lld-14: the MSVC-mode consumer of the Windows package. libproxy's GNOME, KDE and
# PAC modules, D-Bus, dconf and kreadconfig5: the system proxy tests' private desktop sessions.
export EXTRA_PACKAGES="openssl squid stunnel4 tinyproxy clang-14 lld-14
  libproxy1-plugin-gsettings libproxy1-plugin-webkit libproxy1-plugin-kconfig libkf5config-bin
  dbus dbus-daemon libglib2.0-bin dconf-cli dconf-gsettings-backend gsettings-desktop-schemas"
jobs=$(nproc)

BUILD_DIR=build scripts/setup.sh
(cd build && ctest --output-on-failure -j"$jobs" --timeout 600)

BUILD_DIR=build-asan scripts/setup.sh -DZELCOMMS_SANITIZE=ON -DZELCOMMS_BENCH=OFF
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure -j"$jobs" --timeout 900)

BUILD_DIR=build-tsan BUILD_TARGETS=threads_test scripts/setup.sh -DZELCOMMS_SANITIZE=thread \
  -DZELCOMMS_BENCH=OFF
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -L threads --output-on-failure -j"$jobs" --timeout 900)

# A short timed run of every fuzz target (the corpus replay is part of CTest above), so that a
# target whose own check fails cannot land; each target's seed is printed for a replay.
BUILD_DIR=build-fuzz JOBS=${FUZZ_JOBS:-2} scripts/fuzz.sh "${FUZZ_SECONDS:-30}"

# The Windows DLL and its tests under Wine (headless, its prefix in the build tree).
BUILD_DIR=build-windows scripts/build-windows.sh --all --package
status=0
build/tests/wine/zel-wine-peers --dir build-windows/peers -- \
    scripts/wine-suite.sh build-windows --output-on-failure -j"$jobs" --timeout 600 || status=$?
scripts/wine-run.sh --stop build-windows

# The packages as a developer takes them: the Windows zip alone, its consumers run under Wine
# (a Wine prefix of their own) against the plain build's local activation service; the Debian
# packages installed into this system, used, and removed again (also when a step fails).
version=$(sed -n 's/^project(zelcomms VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
tests/package/windows_package_test.sh "build-windows/packages/zelcomms-$version-win64.zip" \
    "$version" build/tools/zel-activation-service . build build-windows
BUILD_DIR=build-deb scripts/package-deb.sh
sudo=; [ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo tests/package/deb_test.sh build-deb/packages .
exit $status
