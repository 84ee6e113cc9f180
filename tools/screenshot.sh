#!/usr/bin/env bash
# Starts the flash writer under its own Xvfb on the emulator, waits for its window,
# saves a screenshot of it, and closes it again.
# Usage: tools/screenshot.sh <output.png> [qvflash binary]
# With QV_SCREENSHOT_DEMO=1 the demonstration file is loaded and Auto Run pressed
# first (through the keyboard), so the picture shows a finished run.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:?usage: screenshot.sh <output.png> [qvflash binary]}
binary=${2:-$here/build/bin/qvflash}
out=$(realpath -m "$out")

demo=$(dirname "$binary")/demo-logic.QVGR0220B
exec "$here/tools/with-xvfb.sh" bash -s -- "$binary" "$out" "$demo" <<'INNER'
set -euo pipefail
binary=$1
out=$2
demo=$3
# Without a window manager the keyboard follows the pointer.
press() {
  xdotool mousemove --window "$1" 20 20
  # The window may close on the key press, before the release reaches it.
  xdotool key "$2" 2>/dev/null || true
}
"$binary" &
pid=$!
trap 'kill $pid 2>/dev/null || true' EXIT
win=""
for _ in $(seq 1 100); do
  win=$(xdotool search --name '^Qv FLASH WRITER 1\.1$' 2>/dev/null | head -n 1 || true)
  [[ -n "$win" ]] && break
  sleep 0.1
done
if [[ -z "$win" ]]; then
  echo "The window 'Qv FLASH WRITER 1.1' did not appear." >&2
  exit 1
fi
sleep 1
if [[ "${QV_SCREENSHOT_DEMO:-0}" == 1 ]]; then
  # The focus starts on Load File: open the file dialog, type the demonstration
  # file's path, then Tab to Auto Run and press it, and close its box.
  press "$win" Return
  sleep 1
  xdotool type --delay 5 "$demo"
  xdotool key Return
  sleep 1
  press "$win" Tab
  xdotool key Return
  box=""
  for _ in $(seq 1 300); do
    box=$(xdotool search --name '^qvflash$' 2>/dev/null | head -n 1 || true)
    [[ -n "$box" ]] && break
    sleep 0.1
  done
  [[ -n "$box" ]] || { echo "Auto Run did not end with a message box." >&2; exit 1; }
  sleep 0.5
  press "$box" Return
  sleep 0.5
fi
import -window "$win" "$out"
echo "Saved $out"
press "$win" Escape
wait $pid || true
trap - EXIT
INNER
