#!/usr/bin/env bash
# LeakSanitizer run of every test suite in the sanitizer build: the same suites as CI's
# sanitizer job, with leak detection on. Qt's own leaks (the caches it keeps until the
# process ends) are suppressed by tests/reliability/lsan.supp, which names only libraries
# below our code; a leak of the tool's, the platform layer's or the emulator's fails.
#
# Usage: tools/leakcheck.sh [ctest -R pattern]
#   QV_SANITIZE_BUILD: the build folder (default: build-sanitize, the sanitize preset's)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
pattern=${1:-}
build=${QV_SANITIZE_BUILD:-$here/build-sanitize}

[[ -f $build/CMakeCache.txt ]] || "$here/tools/setup.sh" sanitize
grep -q '^QV_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" || {
  echo "leakcheck: $build is not a sanitizer build (QV_SANITIZE=ON)" >&2
  exit 2
}
cmake --build "$build" -j2

export ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS=suppressions=$here/tests/reliability/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
args=(--test-dir "$build" --output-on-failure -j2 --timeout 900)
[[ -n $pattern ]] && args+=(-R "$pattern")
ctest "${args[@]}"
echo "leakcheck: PASS"
