#!/usr/bin/env bash
# valgrind memcheck of the whole tool: its start-up on the emulator and one Auto Run of a
# small image, run offscreen by the run probe (tests/reliability/run_probe.cpp), which is
# the tool itself with a script in place of the operator.
#
# Usage: tools/memcheck.sh [build folder]   (default: build, the default preset's)
#
# Passes when the run ends in " AUTORUN SUCCESS ! " and valgrind reports no error and no
# definite leak. Qt's, fontconfig's and X11's own findings, should a machine show any,
# belong in tools/valgrind.supp; nothing of our code goes there. valgrind's report stays
# in <build>/memcheck.log.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$here/build}

if ! command -v valgrind >/dev/null; then
  echo "Installing valgrind"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends valgrind
fi
[[ -f $build/CMakeCache.txt ]] || "$here/tools/setup.sh" default
cmake --build "$build" --target qv_run_probe vorniq -j2

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# One board in memory, the smallest chip; an image of 4 KiB is plenty to run every
# stage and keeps valgrind's run short.
printf '[[board]]\ntype = 3\nchip = "SST39SF010A"\n' >"$work/boards.toml"
seq -w 0 9999 >"$work/numbers"
head -c 4096 "$work/numbers" >"$work/logic.QVGR0210"

log=$build/memcheck.log
rc=0
env QT_QPA_PLATFORM=offscreen VORNIQ_SIM_CONFIG="$work/boards.toml" XDG_STATE_HOME="$work" \
  valgrind --tool=memcheck --error-exitcode=99 --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  --suppressions="$here/tools/valgrind.supp" --num-callers=40 --log-file="$log" \
  "$build/bin/qv_run_probe" "$work/logic.QVGR0210" >"$work/out.txt" || rc=$?

grep -E 'ERROR SUMMARY|definitely lost' "$log" | sed 's/^==[0-9]*== /memcheck: /'
if ((rc != 0)); then
  echo "memcheck: FAIL, exit $rc (valgrind's report: $log)" >&2
  exit 1
fi
if ! grep -qx 'BOX 64  AUTORUN SUCCESS ! ' "$work/out.txt"; then
  echo "memcheck: FAIL, the Auto Run did not succeed:" >&2
  cat "$work/out.txt" >&2
  exit 1
fi
echo "memcheck: PASS (start-up and one Auto Run of 4096 bytes)"
