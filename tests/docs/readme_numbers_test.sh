#!/usr/bin/env bash
# The README documents every number a caller meets: each ZEL_COMMS_* constant of the header has
# a row (or a mention) in the section "Status and error numbers" with its value, and each
# client error code that has a text in transport/error_text.cpp has a row with that text in
# "Client error codes in fault texts".
# Argument: SOURCE_DIR
set -euo pipefail
src=$1
die() { echo "FAILED: $*" >&2; exit 1; }
section() { # the README's section $1, up to the next "## "
    awk -v title="## $1" '$0 == title {on = 1; next} on && /^## / {exit} on' "$src/README.md"
}
numbers=$(section "Status and error numbers")
[ -n "$numbers" ] || die "README.md has no section \"Status and error numbers\""
count=0
while read -r name value; do
    # A status or error row: "| value | `NAME` (...)"; the request types and the default
    # interval are named in the text after the table.
    if grep -qE "^\\| $value \\| \`$name\`" <<<"$numbers"; then
        :
    elif grep -qE "\`$name\` \\(?$value\\)?" <<<"$numbers"; then
        :
    else
        die "README.md does not give $name ($value) in \"Status and error numbers\""
    fi
    count=$((count + 1))
done < <(sed -n 's/^#define \(ZEL_COMMS_[A-Z_]*\) \([0-9]*\).*/\1 \2/p' "$src/api/zelcomms.h")
[ "$count" -ge 21 ] || die "only $count constants found in api/zelcomms.h"

codes=$(section "Client error codes in fault texts")
[ -n "$codes" ] || die "README.md has no section \"Client error codes in fault texts\""
checked=0
while IFS='|' read -r constant text; do
    value=$(sed -n "s/^constexpr std::uint32_t $constant = \\([0-9]*\\);.*/\\1/p" \
        "$src/transport/client.h")
    [ -n "$value" ] || die "no value for $constant in transport/client.h"
    grep -qF "| $value | $text |" <<<"$codes" ||
        die "README.md has no row \"| $value | $text |\" in \"Client error codes in fault texts\""
    checked=$((checked + 1))
done < <(sed -n 's/^ *{inet::\(kError[A-Za-z]*\), "\([^"]*\)"},$/\1|\2/p' \
    "$src/transport/error_text.cpp")
[ "$checked" -ge 50 ] || die "only $checked client error texts found in transport/error_text.cpp"
echo "README: $count constants of the header, $checked client error codes"
