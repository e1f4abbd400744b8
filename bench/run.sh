#!/usr/bin/env bash
# Builds and runs the benchmark programs; each prints its figures and whether it met its targets.
# Usage: bench/run.sh [build dir]   (default: build)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUELL_BUILD_DIR:-$root/build}}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || exit 1
status=0
for bench in pop3scan matchbench rulesbench cleanbench copybench scalebench loginbench guistall listwindow learnbench; do
  if cmake --build "$build" --target "$bench" -j"$(nproc)" >/dev/null 2>&1; then
    echo "== $bench"
    "$build/bench/$bench" || status=1
  fi
done
exit $status
