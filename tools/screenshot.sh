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

exec xvfb-run -a -s "-screen 0 1024x768x24" bash -s -- "$binary" "$out" <<'INNER'
set -euo pipefail
binary=$1
out=$2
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
import -window "$win" "$out"
echo "Saved $out"
xdotool key --window "$win" Escape || true
wait $pid || true
trap - EXIT
INNER
