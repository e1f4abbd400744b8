#!/usr/bin/env bash
# Runs the cleaning runs against the seeded hostile POP3 server for any range of seeds.
# Usage: tests/hostile-seeds.sh [FIRST [COUNT]]   (default: 1000 seeds from 1000)
# The build folder is $QUELL_BUILD_DIR or build/; a failing row names its seed, and
# QUELL_HOSTILE_SEEDS=SEED:1 on the test program replays it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELL_BUILD_DIR:-$root/build}
first=${1:-1000}
count=${2:-1000}
program="$build/tests/filter/tst_hostile"
if [ ! -x "$program" ]; then
  echo "hostile-seeds: $program is not built (cmake --build $build)" >&2
  exit 2
fi
set +e
QUELL_HOSTILE_SEEDS="$first:$count" "$program" -maxwarnings 0 | grep -v '^PASS'
exit "${PIPESTATUS[0]}"
