#!/usr/bin/env bash
# Builds one fuzz target with Clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs it for SECONDS on its seed corpus (fuzz/corpus/NAME, NAME without the
# fuzz_ prefix). New inputs go to build-fuzz/corpus/NAME; a crash leaves its input in
# build-fuzz/ and the script exits non-zero.
#   fuzz/run.sh fuzz_hostspec 60
#   fuzz/run.sh all 600      (each target of fuzz/CMakeLists.txt in turn, 600 s each)
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 TARGET|all SECONDS" >&2
  exit 2
fi
target=$1
seconds=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
if [[ $target == all ]]; then
  for t in $(sed -n 's/^quell_add_fuzzer(\([a-z_0-9]*\).*/\1/p' "$root/fuzz/CMakeLists.txt"); do
    echo "== $t, $seconds s"
    "$0" "$t" "$seconds"
  done
  exit 0
fi
name=${target#fuzz_}

if [[ ! -f $build/CMakeCache.txt ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUELL_BUILD_FUZZ=ON -DQUELL_BUILD_TESTS=OFF -DQUELL_BUILD_BENCH=OFF
fi
cmake --build "$build" -j"${QUELL_JOBS:-6}" --target "$target"

mkdir -p "$build/corpus/$name"
seeds=()
[[ -d $root/fuzz/corpus/$name ]] && seeds+=("$root/fuzz/corpus/$name")
cd "$build"
"./fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "corpus/$name" "${seeds[@]}"
