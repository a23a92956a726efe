#!/bin/sh
# with_keyring.sh keeps the caller's session out: run here with the variables
# of a developer's desktop (see CMakeLists.txt), the program it runs sees its
# own folders and bus, none of the caller's desktop or proxy variables, and
# the keyring daemon on that bus runs with the program's home.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
caller_home=$HOME
rm -rf "$caller_home" && mkdir -p "$caller_home"
"$here/with_keyring.sh" unlocked sh -eu -c '
fail() { echo "FAIL: $*" >&2; exit 1; }
[ "$HOME" != "$1" ] || fail "HOME is the caller'"'"'s"
for v in XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME XDG_STATE_HOME XDG_RUNTIME_DIR; do
  eval "val=\${$v:-}"
  case $val in "$(dirname "$HOME")"/*) ;; *) fail "$v=$val is not the program'"'"'s own" ;; esac
done
[ "$DBUS_SESSION_BUS_ADDRESS" != "$2" ] || fail "the caller'"'"'s bus"
for v in DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION https_proxy HTTPS_PROXY http_proxy no_proxy all_proxy; do
  eval "[ -z \"\${$v+set}\" ]" || fail "$v reaches the program"
done
pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | sed -n "s/.*uint32 //p")
tr "\0" "\n" < /proc/$pid/environ | grep -qx "HOME=$HOME" || fail "the keyring daemon has another HOME"
' sh "$caller_home" "$DBUS_SESSION_BUS_ADDRESS"
[ -z "$(ls -A "$caller_home")" ] || { echo "FAIL: the caller's home changed" >&2; exit 1; }
echo "with_keyring.sh keeps the caller's session out"
