#!/usr/bin/env bash
# Runs the Windows suite of a build folder under Wine, inside zel-wine-peers (which names the
# Linux-side peers in ZEL_WINE_PEERS):
#   build/tests/wine/zel-wine-peers --dir BUILD/peers -- scripts/wine-suite.sh BUILD [CTEST ARGS]
# The test CA goes into the Wine prefix's root store for the run and is taken out after it
# (a process reads the store once, and the tests run in parallel).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [CTEST ARGS...]" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
build=$1; shift
: "${ZEL_WINE_PEERS:?run inside zel-wine-peers}"
ca=$(sed -n 's/^ca_file=//p' "$ZEL_WINE_PEERS")
# Wine's WinInet takes http_proxy from the environment: the Windows programs see only the
# proxies that a test gives them itself.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
trust=$build/tests/wine/zel-trust-ca.exe
"$here/wine-run.sh" --start "$build"
"$here/wine-run.sh" "$trust" add "$ca"
# Right after the server started, Wine is still settling and the new root is not seen by
# every process at once: wait until three TLS exchanges in a row with the good certificate
# pass, each in a process of its own.
probe=$build/tests/client_contract/client_contract_test.exe
passed=0
for _ in $(seq 60); do
    if "$here/wine-run.sh" "$probe" \
        --gtest_filter='Certificates/CertificateContract.*/Http_Good' >/dev/null 2>&1; then
        passed=$((passed + 1))
        [ $passed -lt 3 ] || break
    else
        passed=0
        sleep 0.25
    fi
done
status=0
"$here/ctest-glitch-rerun.sh" "$build" "$@" || status=$?
"$here/wine-run.sh" "$trust" remove "$ca" || true
exit $status
