#!/usr/bin/env bash
# The files the program stores, byte for byte, against a build of an older commit: the settings
# store (options, accounts with their enciphered passwords, trusted certificates, TLS servers,
# an account's authserv-id), the window position file and Spamers.txt. Both builds go through
# the same steps with the same folders and inputs: the windows, driven offscreen by their
# designer objectNames (driver.cpp, built into each tree), then quellmail-cli, against one demo
# Dovecot mailbox on 127.0.0.1. The files are then compared with cmp.
#
# Usage: tests/storedfiles/run.sh [OLD_COMMIT]
#   OLD_COMMIT defaults to b276ec0, the commit before the windows were renamed by meaning.
#   Exits 1 when a file both builds write differs or the new build no longer writes one; a
#   file only the new build writes is listed as new. One difference is accounted for and
#   listed as centred: the window's position file, when each build stored its own window's
#   frame centred on the same screen (a window of another size is centred elsewhere).
#   QUELL_STORE_CHECK_DIR is the scratch folder (default /tmp/quell-storedfiles); builds in it
#   are reused on the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=${1:-b276ec0}
work=${QUELL_STORE_CHECK_DIR:-/tmp/quell-storedfiles}
jobs=${QUELL_JOBS:-4}
mkdir -p "$work"
here=$root/tests/storedfiles

build() { # build SRC DIR TESTS
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELL_BUILD_BENCH=OFF \
    -DQUELL_BUILD_TESTS="$3" -DCMAKE_PROJECT_INCLUDE="$here/driver.cmake" \
    -DQUELL_STORE_DRIVER_DIR="$here" >"$2.log" 2>&1
}

echo "== sources of $old"
rm -rf "$work/old-src" && mkdir -p "$work/old-src"
git -C "$root" archive "$old" | tar -x -C "$work/old-src"
build "$work/old-src" "$work/old-build" OFF
cmake --build "$work/old-build" -j"$jobs" --target storedriver quellmail-cli >>"$work/old-build.log"
build "$root" "$work/new-build" ON
cmake --build "$work/new-build" -j"$jobs" --target storedriver quellmail-cli quellmail-demo-server \
  >>"$work/new-build.log"

echo "== demo mailbox"
rm -rf "$work/server" && mkdir -p "$work/server/config"
coproc SERVER { XDG_CONFIG_HOME=$work/server/config \
  exec "$work/new-build/tests/fixture/demo/quellmail-demo-server" --work-dir "$work/server/work"; }
read -r ready hostport <&"${SERVER[0]}"
[ "$ready" = READY ] || { echo "the demo server did not start"; exit 1; }
trap 'kill "$SERVER_PID" 2>/dev/null || true' EXIT
echo "   $hostport"

for side in old new; do
  echo "== $side build"
  run=$work/run
  rm -rf "$run" "$work/result-$side"
  mkdir -p "$run/config" "$run/data" "$run/work" "$run/runtime"
  chmod 700 "$run/runtime"
  export XDG_CONFIG_HOME=$run/config XDG_DATA_HOME=$run/data XDG_RUNTIME_DIR=$run/runtime
  export QT_QPA_PLATFORM=offscreen
  (cd "$run/work" && "$work/$side-build/storedriver" "$hostport" demo demo) >"$work/driver-$side.txt" \
    2>"$work/driver-$side.err" || { cat "$work/driver-$side.err"; exit 1; }
  cli=$work/$side-build/src/cli/quellmail-cli
  (cd "$run/work" && "$cli" rules authserv-id --account "Work mailbox" --set mx.demo.example)
  (cd "$run/work" && "$cli" clean --account "Work mailbox" --dry-run) >"$work/cli-$side.txt"
  unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_RUNTIME_DIR
  mkdir -p "$work/result-$side"
  cp -a "$run/config" "$run/work" "$work/result-$side/"
done

echo "== compared"
status=0
files=$( (cd "$work/result-old" && find . -type f; cd "$work/result-new" && find . -type f) | sort -u)
# The window's position file: the driver's window is centred at its first showing (no position
# is stored yet), so its corner follows from its frame's size, which a build that adds a control
# changes. A difference is accounted for when each build stored the corner of its own frame
# centred on the same screen, (screen - frame) / 2, as the driver saw them at its end.
centred_position() { # centred_position SIDE: "Left Top" when SIDE's corner is its centred one
  local g
  g=$(sed -n 's/^storedriver geometry: screen \([0-9]*\) \([0-9]*\) frame \([-0-9]*\) \([-0-9]*\) \([0-9]*\) \([0-9]*\)$/\1 \2 \3 \4 \5 \6/p' \
    "$work/driver-$1.err")
  [ -n "$g" ] || return 1
  # shellcheck disable=SC2086
  set -- $g
  [ "$3" -eq $((($1 - $5) / 2)) ] && [ "$4" -eq $((($2 - $6) / 2)) ] || return 1
  echo "$3 $4 (frame ${5}x$6 on a ${1}x$2 screen)"
}
position_of() { # "Left Top" of a position file (its lines end in CR LF)
  echo "$(tr -d '\r' <"$1" | sed -n 's/^Left=//p') $(tr -d '\r' <"$1" | sed -n 's/^Top=//p')"
}
both_centred() { # both_centred OLD_FILE NEW_FILE
  local old new
  old=$(centred_position old) && new=$(centred_position new) || return 1
  [ "$(position_of "$1")" = "${old%% (*}" ] && [ "$(position_of "$2")" = "${new%% (*}" ] || return 1
  echo "   centred $f: each build stored its window centred: old $old, new $new"
}

for f in $files; do
  if [ ! -e "$work/result-old/$f" ]; then
    # A file a later feature writes (no counterpart to compare): named, not a failure.
    echo "   new   $f ($(stat -c %s "$work/result-new/$f") bytes, not written by $old)"
  elif cmp -s "$work/result-old/$f" "$work/result-new/$f"; then
    echo "   same  $f ($(stat -c %s "$work/result-new/$f") bytes)"
  elif [ "$f" = ./config/Quellmail/quellmail.ini ] &&
    both_centred "$work/result-old/$f" "$work/result-new/$f"; then
    :
  else
    echo "   DIFF  $f"
    diff <(cat "$work/result-old/$f" 2>/dev/null) <(cat "$work/result-new/$f" 2>/dev/null) | head -20 || true
    status=1
  fi
done
cmp -s "$work/driver-old.txt" "$work/driver-new.txt" && echo "   same  the boxes the windows asked" ||
  { echo "   DIFF  the boxes the windows asked"; diff "$work/driver-old.txt" "$work/driver-new.txt" || true; }
exit $status
