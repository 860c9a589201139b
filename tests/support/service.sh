# Shell helpers for the scripts that start the local activation service (source this file).

# start_service SERVICE SECONDS OUTPUT: starts the local activation service SERVICE on a free
# 127.0.0.1 port, stopping by itself after SECONDS, with its output in OUTPUT, and waits until
# it listens. Sets service_pid and uri (its endpoint); calls die when it does not start.
start_service() {
    "$1" --port 0 --max-seconds "$2" >"$3" 2>&1 &
    service_pid=$!
    for _ in $(seq 100); do
        grep -q '^listening on' "$3" && break
        sleep 0.1
    done
    local port
    port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$3")
    [ -n "$port" ] || { cat "$3"; die "the service did not start"; }
    uri=http://127.0.0.1:$port/activation
}
