# Sourced by the *_under_wine.sh tests: skips (exit 77) without the peers' list that
# zel-wine-peers writes; peer NAME reads a value from it; $dir is a temporary folder removed at
# exit; fail says what failed and ends the test.
[ -n "${ZEL_WINE_PEERS:-}" ] || { echo "no Linux-side peers (run through zel-wine-peers)"; exit 77; }
peer() { sed -n "s/^$1=//p" "$ZEL_WINE_PEERS"; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
