#!/usr/bin/env bash
# zelcomms.exe under Wine against the local activation service that zel-wine-peers started:
#   cli_under_wine.sh WINE_RUN ZELCOMMS_EXE demo|send|interrupt|refused
# Exits 77 (skipped) without the peers' list.
set -uo pipefail
run=$1 cli=$2 what=$3
. "$(dirname "$0")/peers.sh"
port=$(peer service_port)
endpoint=http://127.0.0.1:$port/activation

case $what in
demo)
    "$run" "$cli" demo --endpoint "$endpoint" --poll-ms 100 >"$dir/out" 2>&1
    status=$?
    cat "$dir/out"
    [ $status -eq 0 ] || fail "demo exit status $status"
    grep -q "Demo finished: 4 of 4 steps behaved as expected." "$dir/out" || fail "demo summary"
    ;;
send)
    printf '<Target><URI>%s</URI><Timeout>10</Timeout><PollInterval>1</PollInterval></Target>' \
        "$endpoint" >"$dir/target.xml"
    # Answered at once, the text byte for byte (a line break and UTF-8 included).
    printf 'line one\nzw\xc3\xb6lf' >"$dir/request"
    "$run" "$cli" send --target "$dir/target.xml" --type general --request "$dir/request" \
        >"$dir/out" 2>"$dir/err"
    status=$?
    cat "$dir/err"
    [ $status -eq 0 ] || fail "send exit status $status"
    printf 'echo:line one\nzw\xc3\xb6lf' | cmp - "$dir/out" || fail "response bytes"
    # Ready at the second poll.
    printf '!polls=2;reply=later' >"$dir/request"
    "$run" "$cli" send --target "$dir/target.xml" --type return --request "$dir/request" \
        --poll-ms 100 >"$dir/out" 2>"$dir/err"
    status=$?
    cat "$dir/err"
    [ $status -eq 0 ] || fail "polled send exit status $status"
    [ "$(cat "$dir/out")" = later ] || fail "polled response '$(cat "$dir/out")'"
    ;;
interrupt)
    # Wine turns SIGINT into the console's Ctrl-C event, which the control handler takes:
    # the running poll is cancelled and the context closed (exit status 3).
    printf '<Target><URI>%s</URI><Timeout>10</Timeout><PollInterval>1</PollInterval></Target>' \
        "$endpoint" >"$dir/target.xml"
    printf '!polls=-1' >"$dir/request"
    "$run" "$cli" send --target "$dir/target.xml" --type return --request "$dir/request" \
        --poll-ms 100 >"$dir/out" 2>"$dir/err" &
    pid=$!
    for _ in $(seq 100); do grep -q 'POLLING(9)' "$dir/err" && break; sleep 0.1; done
    kill -INT $pid
    wait $pid
    status=$?
    cat "$dir/err"
    [ $status -eq 3 ] || fail "interrupted send exit status $status"
    grep -q "SIGINT received, cancelling" "$dir/err" || fail "no cancel report"
    ;;
refused)
    printf '<Target><URI>http://127.0.0.1:9/activation</URI><Timeout>5</Timeout></Target>' \
        >"$dir/target.xml"
    echo x >"$dir/request"
    "$run" "$cli" send --target "$dir/target.xml" --type general --request "$dir/request" \
        >"$dir/out" 2>"$dir/err"
    status=$?
    cat "$dir/err"
    [ $status -eq 1 ] || fail "refused send exit status $status"
    grep -q "HTTP client error 12029" "$dir/err" || fail "no client error in the report"
    ;;
*)
    fail "unknown case $what"
    ;;
esac
echo "passed: $what"
