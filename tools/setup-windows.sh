#!/usr/bin/env bash
# Shared set-up of the Windows commands: installs the Debian packages the cross-builds and
# their tests under wine need (only those missing; 32-bit wine needs the i386
# architecture), then configures the two build folders.
# Usage: tools/setup-windows.sh [preset...]   (default: windows-i686 windows-x86_64)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
presets=("$@")
((${#presets[@]})) || presets=(windows-i686 windows-x86_64)

packages=(
  cmake make git
  mingw-w64 g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64
  googletest libtomlplusplus-dev nlohmann-json3-dev libcli11-dev
  wine wine64 wine32:i386
  xvfb xauth openbox
)

sudo=""
[[ $(id -u) -eq 0 ]] || sudo="sudo"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture (32-bit wine)"
  $sudo dpkg --add-architecture i386
  need_update=1
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  need_update=1
fi
if [[ -n "${need_update:-}" ]]; then
  $sudo apt-get update
fi
if ((${#missing[@]})); then
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

for preset in "${presets[@]}"; do
  cmake --preset "$preset" -S "$here" >/dev/null
  echo "Configured $preset build."
done
