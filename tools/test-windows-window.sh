#!/usr/bin/env bash
# The Windows window's stage of CI, after the Linux suites and both Windows builds: the
# window's end-to-end runs under wine (tests/e2e/wine_e2e.sh, through ctest), the
# comparison of the emulator's traces of the same run on the two builds, and the
# packages.
# Usage: tools/test-windows-window.sh [linux build dir] (default build/)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
linux=${1:-build}

# A 32-bit program needs a kernel that runs 32-bit code (IA32 emulation): 32-bit wine
# is an i386 program itself. Without it only the 64-bit build can run here.
builds=(build-win64:x86_64)
if /usr/lib/wine/wine --version >/dev/null 2>&1; then
  builds=(build-win32:i686 "${builds[@]}")
else
  echo "test-windows-window: this kernel runs no 32-bit programs: the i686 build is built, not run" >&2
fi

for entry in "${builds[@]}"; do
  dir=${entry%%:*}
  arch=${entry##*:}
  cmake --build "$dir" -j2 --target qvflash qvwin
  ctest --test-dir "$dir" -R '^wine_e2e\.' --output-on-failure -j2
  # The same run on both builds made the same calls (tests/e2e/e2e.sh autorun ran in the
  # Linux suites).
  if [[ -f $dir/tests/e2e/win/window/trace.txt ]]; then
    tools/compare-traces.sh "$linux/tests/e2e/autorun/trace.txt" "$dir/tests/e2e/win/window/trace.txt"
  else
    echo "test-windows-window: $dir has no emulator DLL yet: no trace to compare" >&2
  fi
done

for arch in i686 x86_64; do
  dir=$([[ $arch == i686 ]] && echo build-win32 || echo build-win64)
  [[ -f $dir/bin/qvflash.exe ]] || cmake --build "$dir" -j2 --target qvflash
  tools/package-windows.sh "$dir" "$arch"
done
