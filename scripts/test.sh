#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test through CTest.
# Usage: scripts/test.sh [ctest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QUELL_BUILD_DIR:-$root/build}

"$root/scripts/install-deps.sh"

# The sources laid out as .clang-format says: a difference fails before anything is built.
find "$root/src" "$root/tests" "$root/bench" "$root/fuzz" \( -name '*.cpp' -o -name '*.h' \) -print0 |
  xargs -0 clang-format-14 --dry-run --Werror

werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELL_WERROR=$werror
cmake --build "$build" -j"$(nproc)"

# clang-tidy with the checks of .clang-tidy on every source of src/ and tests/ the build
# compiles (its compile_commands.json); a finding fails. QUELL_TIDY=0 leaves it out.
if [ "${QUELL_TIDY:-1}" != 0 ]; then
  # Only the findings: not the command line and warning count of every file.
  run-clang-tidy-14 -p "$build" -j"$(nproc)" -quiet "^$root/(src|tests)/" 2>&1 |
    { grep -v -e '^clang-tidy-14 ' -e '^[0-9]* warnings generated\.$' \
      -e '^Suppressed [0-9]* warnings' -e '^Use -header-filter' || true; }
fi

(cd "$build" && ctest --output-on-failure -j"$(nproc)" "$@")

# Once more with AddressSanitizer and UndefinedBehaviorSanitizer: the unit and server tests.
# QUELL_SANITIZE_BUILD=0 leaves it out (a quick local run).
if [ "${QUELL_SANITIZE_BUILD:-1}" != 0 ]; then
  asan=${QUELL_ASAN_BUILD_DIR:-$build-asan}
  cmake -S "$root" -B "$asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELL_WERROR=$werror \
    -DQUELL_SANITIZE=ON -DQUELL_BUILD_BENCH=OFF
  cmake --build "$asan" -j"$(nproc)"
  cd "$asan"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --output-on-failure -j"$(nproc)" -L 'unit|server' "$@"
fi
