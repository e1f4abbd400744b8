#!/bin/sh
# Runs a program with a real Secret Service: a private D-Bus session and gnome-keyring-daemon
# with a new, unlocked login keyring in a throwaway HOME (no prompts, also as root). The HOME
# goes when the program has ended: the session is a child here, not exec'd, so this shell is
# still there to remove it.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
rc=0
dbus-run-session -- sh -c 'printf %s quelltest | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' keyring "$@" || rc=$?
exit "$rc"
