#!/usr/bin/env bash
# The trace (ZELCOMMS_TRACE, zelcomms send --trace) of the DLL under Wine, against the Linux-side
# peers that zel-wine-peers started (the local service, stunnel with the test CA, squid with
# Basic credentials): the same shape of trace as the Linux build's, no form of the proxy
# password, bodies only with ZELCOMMS_TRACE_BODY=1, and an unwritable trace named once.
#   trace_under_wine.sh WINE_RUN ZELCOMMS_EXE through-proxy|bodies|unwritable
# Exits 77 (skipped) without the peers' list.
set -uo pipefail
run=$1 cli=$2 what=$3
. "$(dirname "$0")/peers.sh"
# Wine's WinInet takes a proxy from these itself.
unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY no_proxy NO_PROXY
unset ZELCOMMS_TRACE ZELCOMMS_TRACE_BODY

proxy=$(peer proxy_port) user=$(peer proxy_user) password=$(peer proxy_password)
tls=https://localhost:$(peer service_tls_port)/activation
plain=http://127.0.0.1:$(peer service_port)/activation
request=customer-data-4711
printf '%s' "$request" >"$dir/request"

# send NAME URI TRACE [ENV...]: zelcomms send through the proxy (direct with DIRECT=1) with the
# trace in TRACE (a path as the Windows program names it); its standard error in $dir/NAME.err,
# exit status in $status.
send() {
    local name=$1 uri=$2 trace=$3 details
    shift 3
    details="<ProxyDetails><Port>$proxy</Port><Host>127.0.0.1</Host><Userid>$user</Userid><Passwd>$password</Passwd></ProxyDetails>"
    [ "${DIRECT:-0}" = 1 ] && details=
    printf '<Target><URI>%s</URI><Timeout>10</Timeout>%s</Target>' "$uri" "$details" \
        >"$dir/$name.xml"
    env "$@" "$run" "$cli" send -q --target "$dir/$name.xml" --type general \
        --request "$dir/request" --trace "$trace" >"$dir/$name.out" 2>"$dir/$name.err"
    status=$?
    cat "$dir/$name.err"
}
# has FILE TEXT: the trace holds TEXT.
has() { grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 does not hold '$2'"; }; }
lacks() { ! grep -qF -- "$2" "$1" || { cat "$1"; fail "$1 holds '$2'"; }; }
windows() { printf 'Z:%s' "${1//\//\\}"; }

case $what in
through-proxy | bodies)
    bodies=0
    [ "$what" = bodies ] && bodies=1
    for scheme in https http; do
        uri=$tls
        [ $scheme = http ] && uri=$plain
        trace=$dir/$scheme.trace
        send $scheme "$uri" "$(windows "$trace")" ZELCOMMS_TRACE_BODY=$bodies
        [ $status -eq 0 ] || fail "$scheme: exit status $status"
        [ "$(cat "$dir/$scheme.out")" = "echo:$request" ] || fail "$scheme: response $(cat "$dir/$scheme.out")"
        [ -s "$trace" ] || fail "$scheme: no trace"
        # The records the Linux build writes, with what WinInet lets the client see.
        has "$trace" "* context opened; request and answer bodies"
        has "$trace" "* session: proxy 127.0.0.1:$proxy from the target's ProxyDetails, with a user name and a password"
        has "$trace" "* operation 3: POST $uri"
        has "$trace" "* proxy: 127.0.0.1:$proxy (the target's ProxyDetails)"
        has "$trace" "* request body "
        has "$trace" '> SOAPAction: "urn:#zelConnect"'
        has "$trace" "< HTTP/1.1 200 OK"
        has "$trace" "< Content-Length: "
        has "$trace" "* answer status 200"
        has "$trace" "* answer body "
        if [ $scheme = https ]; then
            has "$trace" "> POST /activation HTTP/1.1"
            has "$trace" "* certificate subject: "
            has "$trace" "* certificate issuer: "
            has "$trace" "* certificate valid from "
        else
            # A forwarded request carries the Basic credential, hidden. (WinInet shows its
            # request line with the path only.)
            has "$trace" "> POST /activation HTTP/1.1"
            has "$trace" "> Proxy-Authorization: Basic [redacted]"
        fi
        grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z zelcomms\[[0-9]+\] #[0-9]+ \* ' "$trace" ||
            fail "$scheme: no time-stamped record"
        for form in "$password" "$(printf '%s' "$user:$password" | base64 | tr -d '=')" \
                    "$(printf '%s' "$password" | base64 | tr -d '=')"; do
            lacks "$trace" "$form"
        done
        if [ $bodies = 1 ]; then
            has "$trace" "} "
            has "$trace" "$request"
            has "$trace" "echo:$request"
        else
            lacks "$trace" "$request"
        fi
    done
    # Direct: the system's settings, and the address the platform names in its notice.
    DIRECT=1 send direct "$plain" "$(windows "$dir/direct.trace")"
    [ $status -eq 0 ] || fail "direct: exit status $status"
    has "$dir/direct.trace" "* proxy: none, direct (system settings (WinInet))"
    has "$dir/direct.trace" "* connected to 127.0.0.1"
    has "$dir/direct.trace" "> POST /activation HTTP/1.1"
    # Wine maps the user-only access list to mode 0640: nobody else may read it.
    [ $(( $(stat -c %a "$dir/direct.trace") % 10 )) -eq 0 ] || fail "others may read the trace"
    ;;
unwritable)
    # A folder that does not exist: the exchange goes on; send says so once at the start.
    send missing "$plain" "$(windows "$dir/missing/x.trace")"
    [ $status -eq 0 ] || fail "exit status $status with an unwritable trace"
    [ "$(cat "$dir/missing.out")" = "echo:$request" ] || fail "response"
    [ "$(grep -c "the trace file" "$dir/missing.err")" = 1 ] || fail "no single warning"
    # A failing exchange names it in the fault detail, once.
    send refused http://127.0.0.1:9/activation "$(windows "$dir/missing/x.trace")"
    [ $status -ne 0 ] || fail "a refused connect passed"
    grep -qF "(ZELCOMMS_TRACE) could not be written" "$dir/refused.err" || fail "no note in the fault"
    ;;
*)
    fail "unknown case $what"
    ;;
esac
echo "passed: $what"
