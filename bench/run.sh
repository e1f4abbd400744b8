#!/usr/bin/env bash
# Builds and runs the benchmark programs; each prints its figures and whether it met its targets.
# Usage: bench/run.sh [build dir] [options for every bench, such as --pairs N]   (default: build)
# The benches that time the program against a yardstick alternate the two in pairs (7 unless
# --pairs says more) and judge only the median of the per-pair ratios.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELL_BUILD_DIR:-$root/build}
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
  build=$1
  shift
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
status=0
for bench in pop3scan matchbench rulesbench cleanbench copybench scalebench loginbench guistall listwindow learnbench; do
  if cmake --build "$build" --target "$bench" -j"$(nproc)" >/dev/null 2>&1; then
    echo "== $bench"
    "$build/bench/$bench" "$@" || status=1
  fi
done
exit $status
