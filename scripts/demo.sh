#!/usr/bin/env bash
# The demo: builds Quell Mail, starts a demo mailbox on a private Dovecot on 127.0.0.1 (spam,
# wanted mail and a few large messages, generated), stores a demo account and a demo
# Spamers.txt in a throwaway settings folder, and opens the program on it. Your own settings
# are never touched. Closing the program stops the demo server and removes the demo folder.
#
# Usage: scripts/demo.sh          the program's window (needs a desktop session)
#        scripts/demo.sh --cli    a dry run of quellmail-cli on the demo mailbox instead
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELL_BUILD_DIR:-$root/build}

mode=gui
case "${1:-}" in
  --cli) mode=cli ;;
  "") ;;
  *) echo "usage: $0 [--cli]" >&2; exit 2 ;;
esac
if [ "$mode" = gui ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "demo: no display here, showing the terminal front end instead (scripts/demo.sh --cli)" >&2
  mode=cli
fi

QUELL_DEPS_LOG=${QUELL_DEPS_LOG:-$build/install-deps.log} "$root/scripts/install-deps.sh" demo
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target quellmail-demo-server quellmail-cli
program=
if [ "$mode" = gui ]; then
  if cmake --build "$build" -j"$(nproc)" --target quellmail; then
    program=$build/src/app/quellmail
  else
    echo "demo: the program's window does not build yet; showing the terminal front end" >&2
    mode=cli
  fi
fi

demo=$(mktemp -d "${TMPDIR:-/tmp}/quellmail-demo.XXXXXX")
# Settings and the data folder (deleted-messages copies, judged memory, learned score, server
# capabilities) are the demo's own: the user's are neither read nor written.
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$demo/work"

# The server runs as long as its stdin stays open: closing it ends the server.
coproc DEMO { exec "$build/tests/fixture/demo/quellmail-demo-server" --work-dir "$demo/work"; }
demo_pid=$DEMO_PID
demo_in=${DEMO[1]}
demo_out=${DEMO[0]}
stop_demo() {
  eval "exec $demo_in>&- $demo_out<&-"
  wait "$demo_pid" 2>/dev/null || true
  rm -rf "$demo"
}
trap stop_demo EXIT

if ! read -r -t 60 ready host <&"$demo_out" || [ "$ready" != READY ]; then
  echo "demo: the demo mailbox did not start" >&2
  exit 1
fi
echo "Demo mailbox on $host: account \"Demo mailbox\" (user demo), list in $demo/work/Spamers.txt"

cd "$demo/work"
# The demo's password stays in its throwaway settings, never in the desktop's keyring.
export QUELLMAIL_SECRET_SERVICE=off
if [ "$mode" = gui ]; then
  # The demo's program is an instance of its own (its socket in a private runtime folder):
  # beside a Quell Mail already running on this account it would only bring that one to the
  # front and end. The desktop's session bus and Wayland socket stay reachable.
  runtime=${XDG_RUNTIME_DIR:-}
  if [ -n "$runtime" ]; then
    if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "$runtime/bus" ]; then
      export DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus
    fi
    case "${WAYLAND_DISPLAY:-}" in
      "" | /*) ;;
      *) export WAYLAND_DISPLAY=$runtime/$WAYLAND_DISPLAY ;;
    esac
  fi
  mkdir -m 0700 "$demo/runtime"
  XDG_RUNTIME_DIR=$demo/runtime "$program" || true
else
  "$build/src/cli/quellmail-cli" accounts
  echo
  "$build/src/cli/quellmail-cli" clean --dry-run --verbose --senders || true
fi
