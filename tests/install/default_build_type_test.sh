#!/usr/bin/env bash
# A plain configure (no CMAKE_BUILD_TYPE) selects an optimised build type.
# Arguments: SOURCE_DIR RUNTIME_SOURCE
set -euo pipefail
work=$(mktemp -d "${TMPDIR:-/tmp}/zelcomms-build-type-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake -S "$1" -B "$work" -DZELCOMMS_TESTS=OFF -DZELCOMMS_BENCH=OFF \
      -DZELCOMMS_RUNTIME_SOURCE="$2" >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"; exit 1; }
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$work/CMakeCache.txt")
flags=$(sed -n "s/^CMAKE_CXX_FLAGS_$(echo "$type" | tr a-z A-Z):STRING=//p" "$work/CMakeCache.txt")
echo "build type '$type', flags '$flags'"
case " $flags " in
*" -O2 "* | *" -O3 "* | *" -Os "*) ;;
*) echo "FAILED: a plain configure does not optimise" >&2; exit 1 ;;
esac
