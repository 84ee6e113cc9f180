#!/bin/sh
# wine-run.sh <prefix> <i686|x86_64> <program.exe> [args...]
# How the Windows build runs its programs (CMAKE_CROSSCOMPILING_EMULATOR): in the build's
# own wine prefix, quiet, and a crash ends the program instead of opening the debugger's
# dialog. The first program after the wine server started primes it (wineboot) while the
# others wait: without that, the first program's services hold its output open.
set -eu
prefix=$1 arch=$2
shift 2

export WINEPREFIX="$prefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-winedbg.exe=d}"
# Debian's wine script picks the 32-bit loader whenever it is installed; a 64-bit program
# goes to the 64-bit loader directly.
wine=wine
if [ "$arch" = x86_64 ] && [ -x /usr/lib/wine/wine64 ]; then
  wine=/usr/lib/wine/wine64
  export WINELOADER=/usr/lib/wine/wine64
fi
wineserver=wineserver
[ -x /usr/lib/wine/wineserver64 ] && wineserver=/usr/lib/wine/wineserver64

mkdir -p "$prefix"
(
  flock 9
  # Exits 0 when it started the server (kept a minute after its last program), 2 when one
  # already runs and has been primed by whoever started it.
  # Neither the server nor wineboot's services may keep the lock's descriptor.
  if "$wineserver" -p60 2>/dev/null 9>&-; then
    "$wine" wineboot >/dev/null 2>&1 </dev/null 9>&- || true
  fi
) 9>"$prefix.lock"

exec "$wine" "$@"
