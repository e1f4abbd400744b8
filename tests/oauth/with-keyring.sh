#!/bin/sh
# Runs a program with a real Secret Service: a private D-Bus session and gnome-keyring-daemon
# with a new, unlocked login keyring in a throwaway HOME (no prompts, also as root).
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c 'printf %s quelltest | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' keyring "$@"
