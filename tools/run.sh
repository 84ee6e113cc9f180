#!/usr/bin/env bash
# Installs what is missing, builds, and starts the flash writer on the emulator's
# default board (one GRB2A board with an SST39SF040, kept in ~/.local/state/qvflash).
# Without a display it runs the tool under Xvfb, saves a screenshot and says where.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/tools/setup.sh" default
# What this starts and nothing more: the window, the command line, the emulator and the
# demonstration file. The test suites and benchmarks are tools/test.sh's to build.
cmake --build --preset default --target qvflash qvflash-cli vorniq qv_demo_file

bin="$here/build/bin"
demo="$bin/demo-logic.QVGR0220B"
echo
echo "To flash the demonstration file: press '<1>  Load File', choose"
echo "  $demo"
echo "then press '<2>  Auto Run'."
echo

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$bin/qvflash"
fi

shot="$here/build/qvflash-window.png"
echo "There is no display here (DISPLAY is not set), so the tool runs under Xvfb"
echo "for a moment and a screenshot of its window is saved to:"
echo "  $shot"
echo "To use it for real, run it on a desktop, or on a virtual one:"
echo "  xvfb-run -a -s '-screen 0 1024x768x24' $bin/qvflash"
"$here/tools/screenshot.sh" "$shot"
