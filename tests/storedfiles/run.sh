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
#   file only the new build writes is listed as new.
#   QUELL_STORE_CHECK_DIR is the scratch folder (default /tmp/quell-storedfiles); builds in it
#   are reused on the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
old=${1:-b276ec0}
work=${QUELL_STORE_CHECK_DIR:-/tmp/quell-storedfiles}
jobs=${QUELL_JOBS:-4}
mkdir -p "$work"
here=$root/tests/storedfiles

build() { # build SRC DIR OLD?
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELL_BUILD_BENCH=OFF \
    -DQUELL_BUILD_TESTS="$4" -DCMAKE_PROJECT_INCLUDE="$here/driver.cmake" \
    -DQUELL_STORE_DRIVER_DIR="$here" -DQUELL_STORE_DRIVER_OLD="$3" >"$2.log" 2>&1
  shift 4
}

echo "== sources of $old"
rm -rf "$work/old-src" && mkdir -p "$work/old-src"
git -C "$root" archive "$old" | tar -x -C "$work/old-src"
build "$work/old-src" "$work/old-build" ON OFF
cmake --build "$work/old-build" -j"$jobs" --target storedriver quellmail-cli >>"$work/old-build.log"
build "$root" "$work/new-build" OFF ON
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
  (cd "$run/work" && "$work/$side-build/storedriver" "$hostport" demo demo) >"$work/driver-$side.txt"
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
for f in $files; do
  if [ ! -e "$work/result-old/$f" ]; then
    # A file a later feature writes (no counterpart to compare): named, not a failure.
    echo "   new   $f ($(stat -c %s "$work/result-new/$f") bytes, not written by $old)"
  elif cmp -s "$work/result-old/$f" "$work/result-new/$f"; then
    echo "   same  $f ($(stat -c %s "$work/result-new/$f") bytes)"
  else
    echo "   DIFF  $f"
    diff <(cat "$work/result-old/$f" 2>/dev/null) <(cat "$work/result-new/$f" 2>/dev/null) | head -20 || true
    status=1
  fi
done
cmp -s "$work/driver-old.txt" "$work/driver-new.txt" && echo "   same  the boxes the windows asked" ||
  { echo "   DIFF  the boxes the windows asked"; diff "$work/driver-old.txt" "$work/driver-new.txt" || true; }
exit $status
