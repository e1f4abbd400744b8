#!/bin/sh
# Runs one test with a temporary folder (TMPDIR), a HOME, a data folder (XDG_DATA_HOME) and an
# XDG_RUNTIME_DIR of its own, and fails it when it leaves anything behind: a file in its
# temporary folder or its HOME, or a new entry in the mount table. The folders are removed afterwards either way, so a run of the
# suite leaves nothing on the machine.
# Usage: leaves-nothing.sh PROGRAM [ARGS...]
set -u

mounts() { awk '{ print $1, $5 }' /proc/self/mountinfo | sort; }

# A run that was killed (a test over CTest's time limit goes with SIGKILL, this script with it)
# left its folder: the next run removes it once the script that made it is gone.
for stale in "${TMPDIR:-/tmp}"/quelltest.*/pid; do
  [ -f "$stale" ] && [ -O "$stale" ] || continue
  pid=$(cat "$stale" 2>/dev/null) || continue
  case "$pid" in '' | *[!0-9]*) continue ;; esac
  [ -d "/proc/$pid" ] || rm -rf "${stale%/pid}"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quelltest.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
echo $$ >"$work/pid"
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir "$work/tmp" "$work/home" "$work/data" "$work/run" || exit 1
chmod 700 "$work/run"
# As root the test's Dovecot runs as an unprivileged user, in a folder below TMPDIR.
[ "$(id -u)" -ne 0 ] || chmod 755 "$work" "$work/tmp"
mounts >"$work/mounts.before"

# The user's own config, cache and state folders are not the test's: what follows HOME lands
# in the test's HOME. The data folder (deleted-messages copies, server capabilities, learned
# score) starts empty on every run: one a run before left would make a later test's server,
# listening on a port an earlier one had, a host the program already knows.
rc=0
env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  TMPDIR="$work/tmp" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" \
  "$@" || rc=$?

left=$(cd "$work" && find tmp home -mindepth 1 -maxdepth 4 | sed -e 's|^tmp|$TMPDIR|' \
  -e 's|^home|$HOME|' | sort | head -n 40)
# A mount that another test on this machine holds for a moment goes again: only one still
# there after a grace period (10 s by default) is this test's.
tries=0
while :; do
  mounts >"$work/mounts.after"
  mounted=$(comm -13 "$work/mounts.before" "$work/mounts.after")
  [ -n "$mounted" ] && [ "$tries" -lt "${QUELL_MOUNT_GRACE_TRIES:-50}" ] || break
  tries=$((tries + 1))
  sleep 0.2
done

if [ -n "$left" ] || [ -n "$mounted" ]; then
  echo "The test left things behind:" >&2
  [ -z "$left" ] || printf '%s\n' "$left" | sed 's/^/  /' >&2
  [ -z "$mounted" ] || printf '%s\n' "$mounted" | sed 's/^[0-9]* /  mounted: /' >&2
  [ "$rc" -ne 0 ] || rc=1
fi
exit "$rc"
