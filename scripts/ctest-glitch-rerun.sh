#!/usr/bin/env bash
# Runs ctest on a build folder (extra arguments pass through) and runs once more only the tests
# that failed with the Wine start-up glitch: under load a Wine process now and then ends at its
# start, before the program runs and without a word (about once in a thousand starts). A failed
# test whose output has not even the test framework's banner is that glitch. Any other failure
# keeps the run failed, whatever the second run of the glitched tests gives.
#   scripts/ctest-glitch-rerun.sh BUILD_DIR [CTEST ARGS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [CTEST ARGS...]" >&2; exit 2; }
build=$1; shift
junit=$(cd "$build" && pwd)/wine-suite.xml
rm -f "$junit"
status=0
ctest --test-dir "$build" --output-junit "$junit" "$@" || status=$?
[ $status -ne 0 ] || exit 0
[ -s "$junit" ] || { echo "ctest-glitch-rerun: ctest failed ($status) and wrote no report" >&2; exit $status; }

# Two lines: the glitched tests as one regular expression, then the number of other failures.
report=$(python3 - "$junit" <<'PY'
import sys, xml.etree.ElementTree as ET
glitched, others = [], 0
for case in ET.parse(sys.argv[1]).getroot().iter("testcase"):
    if case.get("status") != "fail":
        continue
    out = "".join(e.text or "" for e in case.iter("system-out"))
    name = case.get("name", "").split("  # ")[0]
    if "." in name and "[==========]" not in out and "[ RUN" not in out:
        glitched.append("".join("\\" + c if c in ".[]()*+?^$|\\" else c for c in name))
    else:
        others += 1
print("|".join(glitched))
print(others)
PY
)
glitched=$(sed -n 1p <<<"$report")
others=$(sed -n 2p <<<"$report")
if [ "$others" -ne 0 ]; then
    echo "ctest-glitch-rerun: $others test(s) failed for a reason other than the start-up glitch" >&2
    [ -z "$glitched" ] || echo "ctest-glitch-rerun: not run again: $glitched" >&2
    exit $status
fi
# ctest failed, yet no test case failed: something other than a test (a timeout of the whole
# run, a missing program) went wrong.
[ -n "$glitched" ] || exit $status
echo "ctest-glitch-rerun: run once more after a start-up glitch: $glitched"
exec ctest --test-dir "$build" "$@" -R "^($glitched)( |\$)"
