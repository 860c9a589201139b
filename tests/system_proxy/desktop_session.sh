#!/usr/bin/env bash
# Runs a program in a desktop session of its own, as a headless CI machine can have one: a
# private D-Bus session bus, HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and a dconf profile
# (user-db:user) in a temporary folder, GNOME as the desktop, no proxy variables. The folder
# goes when the program ends.
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/zel-desktop.XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/home" "$dir/config" "$dir/runtime" "$dir/cache"
chmod 700 "$dir/runtime"
printf 'user-db:user\n' >"$dir/dconf-profile"
export HOME=$dir/home XDG_CONFIG_HOME=$dir/config XDG_RUNTIME_DIR=$dir/runtime \
       XDG_CACHE_HOME=$dir/cache DCONF_PROFILE=$dir/dconf-profile
export DESKTOP_SESSION=gnome XDG_CURRENT_DESKTOP=GNOME
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY \
      KDE_FULL_SESSION KDE_SESSION_VERSION GNOME_DESKTOP_SESSION_ID
status=0
dbus-run-session -- "$@" || status=$?
exit $status
