#!/usr/bin/env bash
# Runs a Windows program under Wine, headless and quiet, in a Wine prefix of the build tree:
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh --start BUILD_DIR    (before a suite: server up, Wine's services started)
#   scripts/wine-run.sh --stop BUILD_DIR     (after it: the server and every Wine process end)
# The prefix is $WINEPREFIX when set, else wine-prefix/ in the build tree that holds PROGRAM
# (the folder with CMakeCache.txt). A wineserver is kept up for 60 s after the last program,
# so that later starts are quick. Whenever a server starts, Wine's own services are started
# first by a program whose output goes nowhere: the first program of a server starts them,
# and they would hold the caller's pipes open until the server ends.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM.exe [ARGS...] | --start DIR | --stop DIR" >&2; exit 2; }
mode=run
case $1 in
    --start | --stop) mode=${1#--}; shift; program=${1:?build folder}/CMakeCache.txt ;;
    *) program=$1; shift ;;
esac

if [ -z "${WINEPREFIX:-}" ]; then
    dir=$(cd "$(dirname "$program")" && pwd)
    while [ "$dir" != / ] && [ ! -e "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
    [ "$dir" != / ] || { echo "wine-run: no build tree above $program" >&2; exit 2; }
    export WINEPREFIX="$dir/wine-prefix"
fi
unset DISPLAY WAYLAND_DISPLAY
export WINEDEBUG=-all
# No Mono or Gecko installer prompts when the prefix is made.
export WINEDLLOVERRIDES="mscoree=;mshtml="

wine=wine
[ -x /usr/lib/wine/wine64 ] && wine=/usr/lib/wine/wine64
server=wineserver
[ -x /usr/lib/wine/wineserver64 ] && server=/usr/lib/wine/wineserver64

if [ "$mode" = stop ]; then
    "$server" -k >/dev/null 2>&1 || true
    exit 0
fi

mkdir -p "$WINEPREFIX"
(
    flock 9
    started=0
    "$server" -p60 9>&- >/dev/null 2>&1 && started=1 || true
    if [ "$started" = 1 ] || [ "$mode" = start ]; then
        "$wine" cmd /c exit 9>&- </dev/null >/dev/null 2>&1 || true
    fi
) 9>"$WINEPREFIX.lock"

[ "$mode" = run ] || exit 0
exec "$wine" "$program" "$@"
