#!/usr/bin/env bash
# Installs what is missing and cross-builds the Windows programs, 32-bit (build-win32/,
# the build that loads a 32-bit driver) and 64-bit (build-win64/).
# Usage: tools/build-windows.sh [preset...]   (default: windows-i686 windows-x86_64)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
presets=("$@")
((${#presets[@]})) || presets=(windows-i686 windows-x86_64)

"$here/tools/setup-windows.sh" "${presets[@]}"
cd "$here"
for preset in "${presets[@]}"; do
  cmake --build --preset "$preset"
done
