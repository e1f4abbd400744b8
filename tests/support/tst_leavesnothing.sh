#!/bin/sh
# leaves-nothing.sh against commands that do and do not leave something behind: a file in the
# temporary folder or in HOME fails the run and is named, the test's own failure stays its
# exit code, and the folders are gone afterwards either way. As root in a mount namespace of
# its own (unshare), a mount left behind fails the run too.
set -u
wrapper=$(cd "$(dirname "$0")" && pwd)/leaves-nothing.sh
fails=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# expect CODE TEXT COMMAND...: the wrapper's exit code is CODE and its output holds TEXT.
expect() {
  code=$1 text=$2
  shift 2
  TMPDIR=$scratch "$wrapper" "$@" >"$scratch/out" 2>&1
  got=$?
  ok=yes
  [ "$got" -eq "$code" ] || ok=
  if [ -z "$text" ]; then
    ! grep -q "left things behind" "$scratch/out" || ok=
  else
    grep -qF -- "$text" "$scratch/out" || ok=
  fi
  if [ -z "$ok" ]; then
    echo "FAIL: $* gave $got (wanted $code, \"$text\"):"
    sed 's/^/    /' "$scratch/out"
    fails=$((fails + 1))
  else
    echo "PASS: $*"
  fi
  if [ -n "$(ls -A "$scratch" | grep -v '^out$')" ]; then
    echo "FAIL: $* left $(ls -A "$scratch")"
    fails=$((fails + 1))
  fi
}

expect 0 "" sh -c 'touch "$TMPDIR/x" && rm "$TMPDIR/x"'
expect 1 '$TMPDIR/left.txt' sh -c 'touch "$TMPDIR/left.txt"'
expect 1 '$HOME/.config/QtProject.conf' sh -c 'mkdir "$HOME/.config" && touch "$HOME/.config/QtProject.conf"'
expect 3 '$TMPDIR/dir' sh -c 'mkdir "$TMPDIR/dir"; exit 3'
expect 4 "" sh -c 'exit 4'
# Its runtime folder is private and goes with it.
expect 0 "" sh -c 'test "$(stat -c %a "$XDG_RUNTIME_DIR")" = 700 && touch "$XDG_RUNTIME_DIR/s"'
# The user's own folders are not passed on.
export XDG_CONFIG_HOME=/nonexistent
expect 0 "" sh -c 'test -z "${XDG_CONFIG_HOME:-}" && test "$HOME" != "$1"' sh "$HOME"
unset XDG_CONFIG_HOME

# The folder of a run that was killed goes with the next run; one whose script still runs stays.
mkdir -p "$scratch/quelltest.dead" "$scratch/quelltest.live"
sh -c 'echo $$' >"$scratch/quelltest.dead/pid"
echo $$ >"$scratch/quelltest.live/pid"
TMPDIR=$scratch "$wrapper" true >"$scratch/out" 2>&1
if [ -e "$scratch/quelltest.dead" ] || [ ! -e "$scratch/quelltest.live" ]; then
  echo "FAIL: the folder of a killed run was not removed, or a live one was"
  fails=$((fails + 1))
else
  echo "PASS: the folder of a killed run"
fi
rm -rf "$scratch/quelltest.live"

if [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  # Inside a private mount namespace, so nothing shows outside it.
  unshare -m --propagation private sh -c '
    mkdir "$1/m" && TMPDIR=$1 QUELL_MOUNT_GRACE_TRIES=2 "$2" mount -t tmpfs quelltest "$1/m" >"$1/out" 2>&1
    code=$?; umount "$1/m"; rmdir "$1/m"; grep -q "mounted: .*/m$" "$1/out" && exit $code' \
    mount "$scratch" "$wrapper"
  if [ $? -ne 1 ]; then
    echo "FAIL: a mount left behind was not found"
    sed 's/^/    /' "$scratch/out"
    fails=$((fails + 1))
  else
    echo "PASS: a mount left behind"
  fi
else
  echo "SKIP: a mount left behind (needs root and unshare)"
fi

[ "$fails" -eq 0 ]
