#!/bin/sh
# Runs a test program in a D-Bus session bus of its own, with or without a
# gnome-keyring-daemon on it; the daemon and the bus end with the program.
#
#   with_keyring.sh unlocked|no-login|no-service PROGRAM [ARGS...]
#
# unlocked:   the daemon's login collection exists, is the default and unlocked
# no-login:   the daemon runs, but no login collection was ever created
# no-service: no Secret Service on the bus at all
# The program sees QV_TEST_KEYRING=<mode>, and a HOME and XDG folders of its
# own, removed at the end; the bus, the daemon and the program get none of the
# caller's session (its bus, display, desktop or proxy variables).
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/cache" "$scratch/state"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
       XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_STATE_HOME="$scratch/state" \
       XDG_DATA_DIRS=/usr/local/share:/usr/share XDG_CONFIG_DIRS=/etc/xdg QV_TEST_KEYRING="$mode"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK \
      XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION GNOME_DESKTOP_SESSION_ID KDE_FULL_SESSION \
      http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY

set +e
dbus-run-session --config-file="$here/session-bus.conf" -- sh -eu -c '
mode=$1
shift
daemon=
if [ "$mode" != no-service ]; then
  if [ "$mode" = unlocked ]; then
    printf "test-only-password" > "$HOME/pw"
    gnome-keyring-daemon --foreground --unlock --components=secrets < "$HOME/pw" > "$HOME/daemon.out" 2>&1 &
  else
    gnome-keyring-daemon --foreground --components=secrets < /dev/null > "$HOME/daemon.out" 2>&1 &
  fi
  daemon=$!
  n=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"; do
    n=$((n + 1))
    if [ $n -gt 100 ]; then echo "gnome-keyring-daemon did not come up:" >&2; cat "$HOME/daemon.out" >&2; exit 1; fi
    sleep 0.05
  done
fi
status=0
"$@" || status=$?
if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
exit $status
' sh "$mode" "$@"
status=$?
exit $status
