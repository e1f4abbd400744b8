#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test through CTest.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELL_BUILD_DIR:-$root/build}

QUELL_DEPS_LOG=${QUELL_DEPS_LOG:-$build/install-deps.log} "$root/scripts/install-deps.sh" test

# The sources laid out as .clang-format says: a difference fails before anything is built.
find "$root/src" "$root/tests" "$root/bench" "$root/fuzz" \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 -n 40 -P "$(nproc)" clang-format-14 --dry-run --Werror

werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELL_WERROR=$werror
cmake --build "$build" -j"$(nproc)"

# clang-tidy with the checks of .clang-tidy on every source of src/ and tests/ the build
# compiles; a finding fails. A source that passed and has not changed since (nor anything it
# includes, nor its compile command) is not checked again; CI checks them all. QUELL_TIDY=0
# leaves it out.
if [ "${QUELL_TIDY:-1}" != 0 ]; then
  tidy_all=()
  [ "${CI:-}" = true ] && tidy_all=(--all)
  python3 "$root/scripts/tidy-changed.py" "$build" "$root" -j "$(nproc)" "${tidy_all[@]}"
fi

(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")

# Once more with AddressSanitizer and UndefinedBehaviorSanitizer: the unit and server tests.
# QUELL_SANITIZE_BUILD=0 leaves it out (a quick local run).
if [ "${QUELL_SANITIZE_BUILD:-1}" != 0 ]; then
  # The labels and names given select among the unit and server tests there; when they select
  # none of them (-L gui), the stage has nothing to run.
  selected=$(cd "$build" && ctest -N -L 'unit|server' "$@" | sed -n 's/^Total Tests: //p')
  if [ "${selected:-0}" -eq 0 ]; then
    echo "The sanitizer build is skipped: it runs the unit and server tests, and \"$*\" selects none of them."
    exit 0
  fi
  asan=${QUELL_ASAN_BUILD_DIR:-$build-asan}
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELL_WERROR=$werror \
    -DQUELL_SANITIZE=ON -DQUELL_BUILD_BENCH=OFF
  cmake --build "$asan" -j"$(nproc)"
  cd "$asan"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"$(nproc)" -L 'unit|server' "$@"
fi
