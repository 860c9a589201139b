#!/usr/bin/env bash
# The DLL under Wine beside a plain WinInet POST loop of the same requests, against the same
# loopback server, at 200 B (and beside the Linux .so), in one command:
#   scripts/bench-wine.sh [zel-bench-throughput options, e.g. --repetitions 9 --sizes 200,65536]
# Builds what it needs first: the Linux benchmark in BUILD_DIR (default build-bench, Release)
# and the Windows worker with zelcomms.dll in WINDOWS_BUILD_DIR (default build-windows); JOBS
# (default 8) for the builds of folders that exist.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build-bench}
windows=${WINDOWS_BUILD_DIR:-build-windows}
jobs=${JOBS:-8}

BUILD_DIR=$windows JOBS=$jobs scripts/build-windows.sh -DZELCOMMS_BENCH=ON >/dev/null
cmake --build "$windows" -j"$jobs" --target zel-bench-worker >/dev/null
# A new Linux build folder is set up as scripts/setup.sh sets one up (its packages installed),
# in Release and without the tests; an existing one keeps its settings.
if [ -f "$build/CMakeCache.txt" ]; then
    cmake --build "$build" -j"$jobs" --target zel-bench-throughput >/dev/null
else
    BUILD_DIR=$build BUILD_TYPE=Release BUILD_TARGETS=zel-bench-throughput \
        scripts/setup.sh -DZELCOMMS_TESTS=OFF >/dev/null
fi

# The wine server started before the run and stopped after it, so that its start is not timed.
scripts/wine-run.sh --start "$windows"
trap 'scripts/wine-run.sh --stop "$windows"' EXIT
# 200 B unless the arguments name other sizes (a later option wins).
"$build/bench/zel-bench-throughput" --wine-only \
    --wine-worker "$(pwd)/$windows/bench/zel-bench-worker.exe" --sizes 200 "$@"
