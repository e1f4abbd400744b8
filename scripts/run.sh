#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
# Usage: scripts/run.sh   (run it from the folder that is to hold "Spamers.txt" at first start)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELL_BUILD_DIR:-$root/build}

QUELL_DEPS_LOG=${QUELL_DEPS_LOG:-$build/install-deps.log} "$root/scripts/install-deps.sh" build

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quellmail -j"$(nproc)"
exec "$build/src/app/quellmail"
