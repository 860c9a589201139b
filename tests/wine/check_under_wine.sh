#!/usr/bin/env bash
# zelcomms.exe check under Wine against the Linux-side peers that zel-wine-peers started
# (the local service, stunnel with the test CA, squid with Basic credentials):
#   check_under_wine.sh WINE_RUN ZELCOMMS_EXE refused|tls-expired|proxy-407|through-proxy|passwords
# The exit statuses are those of the Linux build for the same failures. Exits 77 (skipped)
# without the peers' list.
set -uo pipefail
run=$1 cli=$2 what=$3
. "$(dirname "$0")/peers.sh"

# check NAME EXPECTED_STATUS URI [EXTRA_XML]: runs the check and keeps its output in $dir/NAME.
check() {
    printf '<Target><URI>%s</URI><Timeout>10</Timeout>%s</Target>' "$3" "${4:-}" >"$dir/$1.xml"
    "$run" "$cli" check --target "$dir/$1.xml" >"$dir/$1" 2>&1
    local status=$?
    cat "$dir/$1"
    [ $status -eq "$2" ] || fail "$1: exit status $status, not $2"
}
# step NAME NUMBER TEXT: the line of that step holds TEXT.
step() {
    grep -qF -- "$3" <<<"$(grep -E "^ ?$2  " "$dir/$1")" || fail "$1: step $2 does not say '$3'"
}

proxy=$(peer proxy_port)
good=https://localhost:$(peer tls_good_port)/activation
details() {
    printf '<ProxyDetails><Port>%s</Port><Host>127.0.0.1</Host>%s</ProxyDetails>' "$proxy" "$1"
}
case $what in
refused)
    check refused 14 http://127.0.0.1:9/activation
    step refused 4 "FAILED"
    step refused 4 "system error 10061"
    grep -qF "next: nothing listens there" "$dir/refused" || fail "no next step"
    ;;
tls-expired)
    check expired 17 "https://localhost:$(peer tls_expired_port)/activation"
    step expired 7 "client error 12037"
    grep -qF "names:      127.0.0.1, ::1, localhost" "$dir/expired" || fail "no names"
    grep -qF "expires:    Jan  1 00:00:00 2021 GMT" "$dir/expired" || fail "no certificate"
    grep -qF "next: the certificate expired on Jan  1 00:00:00 2021 GMT" "$dir/expired" ||
        fail "no next step"
    ;;
proxy-407)
    check proxy-407 15 "$good" "$(details "")"
    step proxy-407 3 "the proxy '127.0.0.1': 127.0.0.1"
    step proxy-407 4 "the proxy 127.0.0.1 port $proxy"
    step proxy-407 5 "407 Proxy Authentication Required"
    ;;
through-proxy)
    # Steps 2 to 7, each with the platform's means.
    check through-proxy 0 "$good" \
        "$(details "<Userid>$(peer proxy_user)</Userid><Passwd>$(peer proxy_password)</Passwd>")"
    step through-proxy 2 "ProxyDetails: http://127.0.0.1:$proxy"
    step through-proxy 3 "OK"
    step through-proxy 4 "the proxy 127.0.0.1 port $proxy"
    step through-proxy 5 "the proxy accepted user '$(peer proxy_user)'"
    # WinInet opens the tunnel inside the request and does not hand out the proxy's answer.
    step through-proxy 6 "WinInet opened the tunnel (it does not show the proxy's answer)"
    step through-proxy 7 "certificate verified for 'localhost'"
    ;;
passwords)
    # No form of a password shows, through a proxy variable or ProxyDetails.
    n=0
    for password in 'Secr#et' 'p@ss@word' 'pass word'; do
        url="http://zeluser:$password@127.0.0.1:$proxy"
        n=$((n + 1))
        for variable in http_proxy https_proxy all_proxy; do
            uri=http://127.0.0.1:$(peer service_port)/activation
            [ $variable = https_proxy ] && uri=$good
            printf '<Target><URI>%s</URI><Timeout>10</Timeout></Target>' "$uri" >"$dir/t.xml"
            env "$variable=$url" "$run" "$cli" check --target "$dir/t.xml" >"$dir/$variable.$n" 2>&1
        done
        check "details.$n" 15 "$good" "$(details "<Userid>zeluser</Userid><Passwd>$password</Passwd>")"
        for out in "$dir"/*."$n"; do
            for form in "$password" "${password// /%20}" "${password//@/%40}" "${password//#/%23}" \
                        Secr ss@wo "ss wo"; do
                [[ $password == *"$form"* || $form == *%* ]] || continue
                ! grep -qF -- "$form" "$out" || { cat "$out"; fail "'$form' shows in $out"; }
            done
        done
    done
    ;;
*)
    fail "unknown case $what"
    ;;
esac
echo "passed: $what"
