#!/usr/bin/env bash
# scripts/ctest-glitch-rerun.sh against a stand-in ctest that reports a scripted JUnit file:
# only a run whose every failure is the start-up glitch may pass, and only when the second
# run of exactly those tests passes.
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"

# The stand-in: the first run writes the report named by SCENARIO and exits 8 when it holds a
# failure; a run with -R (the second run) records its pattern and exits RERUN_STATUS.
cat >"$work/bin/ctest" <<'STUB'
#!/usr/bin/env bash
junit= rerun=
while [ $# -gt 0 ]; do
    case $1 in
        --output-junit) junit=$2; shift ;;
        -R) rerun=$2; shift ;;
    esac
    shift
done
if [ -n "$rerun" ]; then
    echo "$rerun" >>"$WORK/reruns"
    exit "$RERUN_STATUS"
fi
pass='<testcase name="Suite.Passes" status="run"><system-out>[==========] [ RUN      ] ok</system-out></testcase>'
real='<testcase name="Suite.Fails" status="fail"><system-out>[==========] Running 1 test
[ RUN      ] Suite.Fails
x.cpp:1: Failure</system-out></testcase>'
glitch='<testcase name="Suite.Glitch/Case  # GetParam() = 1" status="fail"><system-out></system-out></testcase>'
case $SCENARIO in
    pass) cases=$pass; status=0 ;;
    real+glitch) cases="$pass$real$glitch"; status=8 ;;
    glitch) cases="$pass$glitch"; status=8 ;;
    real) cases="$pass$real"; status=8 ;;
    no-case) cases=$pass; status=8 ;;
esac
echo "<testsuite>$cases</testsuite>" >"$junit"
exit $status
STUB
chmod +x "$work/bin/ctest"

failures=0
# scenario, status of the second run, expected outcome (0 or fail), expected second-run pattern
while read -r scenario rerun_status want want_rerun; do
    rm -f "$work/reruns"
    got=0
    PATH="$work/bin:$PATH" WORK=$work SCENARIO=$scenario RERUN_STATUS=$rerun_status \
        "$script" "$work/build" -j2 >"$work/out" 2>&1 || got=fail
    reruns=$(cat "$work/reruns" 2>/dev/null || echo none)
    if [ "$got" != "$want" ] || [ "$reruns" != "$want_rerun" ]; then
        echo "FAIL $scenario (second run $rerun_status): outcome $got, want $want;" \
             "second run '$reruns', want '$want_rerun'"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    fi
done <<'CASES'
pass 0 0 none
real+glitch 0 fail none
real 0 fail none
glitch 0 0 ^(Suite\.Glitch/Case)( |$)
glitch 8 fail ^(Suite\.Glitch/Case)( |$)
no-case 0 fail none
CASES
[ $failures -eq 0 ] || exit 1
echo "ctest-glitch-rerun: all cases as expected"
