#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own unlocked
# gnome-keyring Secret Service, so tests never touch a user's keyring.
set -u
T=$(mktemp -d); mkdir -m 700 "$T/home" "$T/run"
trap 'rm -rf "$T"' EXIT
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL \
  HOME="$T/home" XDG_DATA_HOME="$T/home/.local/share" XDG_RUNTIME_DIR="$T/run" \
  dbus-run-session -- sh -c '
    printf %s "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout 10 org.freedesktop.secrets || exit 99
    exec "$@"' sh "$@" </dev/null
