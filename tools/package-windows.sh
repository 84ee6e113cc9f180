#!/usr/bin/env bash
# Makes the Windows package of one architecture from its build: a zip with the program,
# the README, the LICENSE, the notices of what is linked into the program (the MinGW-w64
# runtime, winpthreads, GCC's runtime libraries under their runtime exception) and the
# demo folder; and, with makensis, an installer with a Start-menu entry and an
# uninstaller.
#
# The emulator (our VORNIQ.DLL) is only ever in the demo folder, beside a copy of the
# program of its own: the installed program must find the vendor's driver, and never
# finds the demo's (the program's own folder comes first, and the demo is not it).
#
# Usage: tools/package-windows.sh <build dir> <i686|x86_64> [output dir]
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "$1" && pwd)
arch=$2
out=${3:-$build/package}
version=1.1
name=qvflash-$version-windows-$arch

program=$build/bin/qvflash.exe
[[ -f $program ]] || {
  echo "package-windows: no $program (build the window first)" >&2
  exit 1
}
# The emulator may be built apart from the program (emulator/), never beside it.
driver=$(find "$build/emulator" "$build/bin" -maxdepth 1 -iname 'vorniq.dll' 2>/dev/null | head -n 1)

stage=$(mktemp -d "${TMPDIR:-/tmp}/qv-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
root=$stage/$name
mkdir -p "$root/notices"
# Without the debugging information of the RelWithDebInfo build.
strip=${arch}-w64-mingw32-strip
command -v "$strip" >/dev/null || strip=true
cp "$program" "$root/qvflash.exe"
"$strip" "$root/qvflash.exe"
# Text files with Windows line ends, for Notepad.
crlf() { sed 's/$/\r/' "$1" >"$2"; }
crlf "$here/README.md" "$root/README.txt"
crlf "$here/LICENSE" "$root/LICENSE.txt"
# What is linked into qvflash.exe: the MinGW-w64 runtime and winpthreads (their own
# licences), and libstdc++ and libgcc (GPL with the GCC Runtime Library Exception).
crlf /usr/share/doc/mingw-w64-common/copyright "$root/notices/mingw-w64-runtime-and-winpthreads.txt"
crlf /usr/share/doc/gcc-mingw-w64-base/copyright "$root/notices/gcc-runtime-libraries.txt"
crlf /usr/share/common-licenses/GPL-3 "$root/notices/GPL-3.txt"
cat >"$root/notices/README.txt" <<'TEXT'
qvflash.exe is linked statically with:
- the MinGW-w64 runtime and winpthreads: mingw-w64-runtime-and-winpthreads.txt
- libstdc++ and libgcc of GCC, under the GPL version 3 (GPL-3.txt) with the GCC Runtime
  Library Exception, which permits this: gcc-runtime-libraries.txt
Nothing else is linked in; the program needs only Windows' own DLLs and the board
driver VORNIQ.DLL.
TEXT
sed -i 's/$/\r/' "$root/notices/README.txt"

if [[ -n $driver ]]; then
  mkdir -p "$root/demo"
  cp "$root/qvflash.exe" "$root/demo/qvflash.exe"
  cp "$driver" "$root/demo/VORNIQ.DLL"
  "$strip" "$root/demo/VORNIQ.DLL"
  cat >"$root/demo/README.txt" <<'TEXT'
The demonstration: this folder's own copy of the program beside the board emulator,
which stands in for the vendor's driver (VORNIQ.DLL). Start qvflash.exe here to try
the tool without boards: it offers one emulated board, whose flash is kept under
%LOCALAPPDATA%\qvflash.

The program in the folder above never uses this emulator: it loads the vendor's
installed driver.
TEXT
  sed -i 's/$/\r/' "$root/demo/README.txt"
else
  echo "package-windows: no emulator VORNIQ.DLL in $build: the package has no demo folder" >&2
fi

mkdir -p "$out"
rm -f "$out/$name.zip"
(cd "$stage" && zip -qr -X "$out/$name.zip" "$name")
echo "$out/$name.zip"

if command -v makensis >/dev/null; then
  nsis_arch=$([[ $arch == x86_64 ]] && echo 64 || echo 32)
  makensis -V2 -DVERSION=$version -DARCH="$arch" -DBITS="$nsis_arch" -DSOURCE="$root" \
    -DOUTFILE="$out/$name-setup.exe" "$here/packaging/windows/qvflash.nsi" >&2
  echo "$out/$name-setup.exe"
else
  echo "package-windows: makensis missing (Debian package nsis): no installer" >&2
fi
