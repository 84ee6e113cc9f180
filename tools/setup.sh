#!/usr/bin/env bash
# Shared set-up of the two README commands: installs the Debian packages the build,
# the tests and the tool need (only those missing), then configures a build folder.
# Usage: tools/setup.sh [preset]   (preset: default or sanitize; default: default)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}

packages=(
  cmake g++ make pkg-config git
  qt6-base-dev libtomlplusplus-dev
  libcli11-dev nlohmann-json3-dev nettle-dev libssl-dev
  zlib1g-dev liblzma-dev libzstd-dev gzip xz-utils zstd bzip2
  googletest libgtest-dev libbenchmark-dev
  xvfb xauth x11-utils xdotool imagemagick
  fonts-dejavu-core
  desktop-file-utils groff-base man-db dpkg-dev lintian
  clang clang-format-14 clang-tidy-14 libclang-rt-14-dev valgrind
  ansible-core openssh-server openssh-client python3-pytest
  srecord strace
  zsh fish
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake --preset "$preset" -S "$here" >/dev/null
echo "Configured $preset build."
