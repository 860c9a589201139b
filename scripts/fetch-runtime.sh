#!/usr/bin/env bash
# Puts the SOAP runtime's source file (stdsoap2.cpp) of exactly the installed
# gSOAP version into a cache directory outside the source tree and prints its
# path. Only that one member of Debian's source archive is extracted.
set -euo pipefail

cache=${ZELCOMMS_RUNTIME_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelcomms-runtime}
header=/usr/include/stdsoap2.h
[ -r "$header" ] || { echo "fetch-runtime: $header missing (install libgsoap-dev)" >&2; exit 1; }
want=$(sed -n 's/^#define GSOAP_VERSION \([0-9]*\).*/\1/p;T;q' "$header")
pkgver=$(dpkg-query -W -f='${Version}' gsoap 2>/dev/null || true)
[ -n "$pkgver" ] || { echo "fetch-runtime: package gsoap is not installed" >&2; exit 1; }
upstream=${pkgver%%-*}
out="$cache/$upstream/stdsoap2.cpp"

if [ ! -s "$out" ]; then
    work="$cache/apt"
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$cache/$upstream"
    # The same archive and suite as the machine's own sources, as deb-src.
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    uri=$(grep -hoE '^(URIs:|deb) +https?://[^ ]+' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null \
        | grep -v security | head -n1 | awk '{print $2}' || true)
    uri=${uri:-http://deb.debian.org/debian}
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" >"$work/sources.list"
    cat >"$work/apt.conf" <<CONF
Dir::Etc::SourceList "$work/sources.list";
Dir::Etc::SourceParts "/nonexistent";
Dir::State::Lists "$work/lists";
Dir::Cache "$work/cache";
CONF
    export APT_CONFIG="$work/apt.conf"
    apt-get update -qq >&2
    (cd "$work" && apt-get source --download-only -qq "gsoap=$pkgver" >&2)
    origs=("$work"/gsoap_"$upstream".orig.tar.*); orig=${origs[0]}
    tmp=$(mktemp -d)
    tar -xf "$orig" -C "$tmp" --no-same-owner --wildcards 'gsoap-*/gsoap/stdsoap2.cpp'
    mv "$tmp"/gsoap-*/gsoap/stdsoap2.cpp "$out.part"
    rm -rf "$tmp"
    mv "$out.part" "$out"
fi

# The runtime refuses to build against a header of another version; check early.
grep -q "GSOAP_VERSION != GSOAP_LIB_VERSION" "$out" || { echo "fetch-runtime: unexpected runtime source" >&2; exit 1; }
[ -n "$want" ] || { echo "fetch-runtime: no GSOAP_VERSION in $header" >&2; exit 1; }
echo "$out"
