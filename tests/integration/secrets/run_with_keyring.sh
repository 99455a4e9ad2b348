#!/bin/sh
# Runs a program with a fresh HOME, a private session bus and an unlocked gnome-keyring, so it
# meets a real Secret Service that holds nothing of the user's and disappears afterwards.
set -eu
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vz-keyring-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -m 700 "$scratch/home" "$scratch/run"
# Without a display no unlock prompt can appear; the password below unlocks the new keyring.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_DATA_HOME -u XDG_STATE_HOME \
  -u XDG_CACHE_HOME -u XDG_CONFIG_HOME \
  HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" \
  dbus-run-session -- sh -c \
  'printf pw | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null; exec "$0" "$@"' \
  "$@"
