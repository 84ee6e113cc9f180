#!/usr/bin/env bash
# Makes docs/window-windows.png again: the Windows window under wine after an Auto Run on
# the emulator (tests/e2e/wine_e2e.sh window), taken with ImageMagick's import under Xvfb.
# Usage: tools/screenshot-windows.sh [windows build dir]   (default build-win64)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
build=${1:-build-win64}
wine=/usr/lib/wine/wine64
[[ $build == build-win32 ]] && wine=wine
# The emulator may be built apart from the program (emulator/), never beside it.
driver=$(find "$build/emulator" "$build/bin" -maxdepth 1 -iname 'vorniq.dll' 2>/dev/null | head -n 1)
[[ -n $driver ]] || {
  echo "screenshot-windows: no VORNIQ.DLL in $build/bin" >&2
  exit 1
}
work=$(mktemp -d "${TMPDIR:-/tmp}/qv-shot.XXXXXX")
trap 'rm -rf "$work"' EXIT
tools/with-xvfb.sh bash tests/e2e/wine_e2e.sh window "$wine" "$build/bin/qvflash.exe" \
  "$build/bin/qvwin.exe" "$driver" "$work/run"
cp "$work/run/window.png" docs/window-windows.png
echo docs/window-windows.png
