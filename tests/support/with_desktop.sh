#!/bin/sh
# Runs a test program as in a GNOME desktop session of its own: GIO takes the
# desktop's proxy settings (GSettings, kept in a key file under the program's
# own XDG_CONFIG_HOME), and a D-Bus session bus of its own carries GLib's PAC
# runner, which GIO asks for a PAC script's answer. HOME and the XDG folders
# are the program's own and removed at the end; no proxy variable is passed on.
#
#   with_desktop.sh PROGRAM [ARGS...]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
runner=/usr/libexec/glib-pacrunner
if [ ! -x "$runner" ]; then
  echo "with_desktop.sh: $runner is missing (package glib-networking-services)" >&2
  exit 1
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qv-desktop-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run" "$scratch/data" "$scratch/config" "$scratch/cache"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" XDG_DATA_HOME="$scratch/data" \
       XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" \
       XDG_CURRENT_DESKTOP=GNOME GSETTINGS_BACKEND=keyfile
unset DISPLAY WAYLAND_DISPLAY GIO_USE_PROXY_RESOLVER GNOME_DESKTOP_SESSION_ID \
      http_proxy HTTP_PROXY https_proxy HTTPS_PROXY no_proxy NO_PROXY all_proxy ALL_PROXY ftp_proxy FTP_PROXY

set +e
dbus-run-session --config-file="$here/session-bus.conf" -- sh -eu -c '
runner=$1
shift
"$runner" > "$HOME/pacrunner.out" 2>&1 &
pid=$!
n=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.gtk.GLib.PACRunner 2>/dev/null | grep -q "boolean true"; do
  n=$((n + 1))
  if [ $n -gt 100 ]; then echo "glib-pacrunner did not come up:" >&2; cat "$HOME/pacrunner.out" >&2; exit 1; fi
  sleep 0.05
done
status=0
"$@" || status=$?
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exit $status
' sh "$runner" "$@"
status=$?
exit $status
