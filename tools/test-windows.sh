#!/usr/bin/env bash
# Installs what is missing, cross-builds both Windows builds and runs their suites under
# wine (each build in its own wine prefix, cmake/wine-run.sh). The 32-bit suites need a
# machine that runs 32-bit programs (wine32 on a kernel with IA-32 emulation); where it
# cannot, they are reported as not run and the script fails, unless
# QV_WINDOWS_32BIT_TESTS=skip says to go on without them.
# Usage: tools/test-windows.sh [preset...]   (default: windows-i686 windows-x86_64)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
presets=("$@")
((${#presets[@]})) || presets=(windows-i686 windows-x86_64)

"$here/tools/setup-windows.sh" "${presets[@]}"
cd "$here"

status=0
for preset in "${presets[@]}"; do
  cmake --build --preset "$preset"
  if [[ $preset == windows-i686 ]] && ! /usr/lib/wine/wine --version >/dev/null 2>&1; then
    echo "test-windows: this machine cannot run 32-bit programs (/usr/lib/wine/wine does not" \
         "start): the windows-i686 suites were NOT run" >&2
    [[ ${QV_WINDOWS_32BIT_TESTS:-} == skip ]] || status=1
    continue
  fi
  # The window's runs under a display are tools/test-windows-window.sh's.
  ctest --preset "$preset" -j "${QV_TEST_JOBS:-2}" -E '^wine_e2e\.' || status=1
done
exit $status
