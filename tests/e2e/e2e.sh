#!/usr/bin/env bash
# End-to-end checks of the real binary under Xvfb (run by CTest through tools/with-xvfb.sh).
#   e2e.sh window <qvflash> <work dir>          the window on a configured emulator
#   e2e.sh missing_driver <qvflash> <work dir>  no driver reachable: box, then status 1
#   e2e.sh x_server <qvflash> <work dir>        the X server outlives its clients
#   e2e.sh autorun <qvflash> <work dir>         Load File and Auto Run from the keyboard,
#       the run whose driver calls the Windows build's (wine_e2e.sh window) must repeat
set -euo pipefail

case_name=$1
binary=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
export XDG_STATE_HOME="$work/state"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Stops the tool if it still runs; one that has already died is no second failure, and
# the reason given by the caller is the one to report.
stop() {
  kill "$1" 2>/dev/null || true
}

# Waits for a shown window whose title matches the pattern; prints its id (Qt keeps a
# hidden window of the program's name beside the boxes, which bear the same name).
wait_window() {
  local pattern=$1 win=""
  for _ in $(seq 1 "${2:-150}"); do
    win=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1 || true)
    [[ -n "$win" ]] && { echo "$win"; return 0; }
    sleep 0.1
  done
  return 1
}

# Without a window manager the keyboard follows the pointer: put it on the window, then
# type the key.
press() {
  xdotool mousemove --window "$1" 20 20
  # The window may close on the key press, before the release reaches it.
  xdotool key "$2" 2>/dev/null || true
}

case "$case_name" in
window)
  cat >"$work/boards.toml" <<'TOML'
[[board]]
position = 0
type = 3
chip = "SST39SF010A"
TOML
  export VORNIQ_SIM_CONFIG="$work/boards.toml"
  export VORNIQ_SIM_TRACE="$work/trace.txt"
  "$binary" &
  pid=$!
  win=$(wait_window '^Qv FLASH WRITER 1\.1$') || { stop $pid; fail "no main window"; }
  sleep 0.5
  import -window "$win" "$work/window.png"
  [[ -s "$work/window.png" ]] || fail "empty screenshot"
  geometry=$(xwininfo -id "$win" | awk '/Width:|Height:/ {print $2}' | tr '\n' ' ')
  echo "window $win geometry: $geometry"
  press "$win" Escape
  for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -0 $pid 2>/dev/null && { stop $pid; fail "Escape did not close the window"; }
  wait $pid || fail "exit status $? after Escape"
  # The whole conversation with the driver: discovery, open, identification, close.
  grep -qx 'BDSearch -> 128' "$work/trace.txt" || fail "no search in the trace"
  grep -qx 'BDOpen 0 3 1 -> 128' "$work/trace.txt" || fail "no open in the trace"
  grep -qx 'IO_STATUS 0 111 0 0x0 0x0 -> 0xbf' "$work/trace.txt" || fail "no chip id read"
  tail -n 1 "$work/trace.txt" | grep -qx 'BDClose 0' || fail "the board was not closed last"
  echo "PASS window"
  ;;
autorun)
  # The same board and image as the Windows build's run (tests/e2e/wine_e2e.sh).
  cat >"$work/boards.toml" <<'TOML'
[[board]]
position = 0
type = 3
chip = "SST39SF010A"
TOML
  python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range(40000)))" \
    >"$work/logic.QVGR0210"
  export VORNIQ_SIM_CONFIG="$work/boards.toml"
  export VORNIQ_SIM_TRACE="$work/trace.txt"
  "$binary" &
  pid=$!
  win=$(wait_window '^Qv FLASH WRITER 1\.1$') || { stop $pid; fail "no main window"; }
  sleep 0.5
  # A click on Load File (in the template's units, as Auto Run below), again until the
  # file dialog comes; it takes the path.
  dialog=""
  for _ in $(seq 1 60); do
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove --window "$win" $((43 * WIDTH / 157)) $((156 * HEIGHT / 183)) click 1
    dialog=$(wait_window '^(Open|Open File)$' 20) && break
  done
  [[ -n $dialog ]] || { stop $pid; fail "no file dialog"; }
  sleep 0.5
  xdotool mousemove --window "$dialog" 20 20
  xdotool type --delay 5 "$work/logic.QVGR0210"
  xdotool key Return
  # The load is done once the dialog has gone (a loaded machine may take its time).
  for _ in $(seq 1 600); do
    xdotool search --name '^(Open|Open File)$' >/dev/null 2>&1 || break
    sleep 0.1
  done
  sleep 1
  # A click on Auto Run (the middle of its place in the template, 157 x 183 dialog
  # units), again until it takes: it is enabled once the load has finished, and a click
  # that comes while the window is busy is dropped, never run twice.
  box=""
  for _ in $(seq 1 60); do
    eval "$(xdotool getwindowgeometry --shell "$win")"
    xdotool mousemove --window "$win" $((114 * WIDTH / 157)) $((156 * HEIGHT / 183)) click 1
    box=$(wait_window '^qvflash$' 20) && break
  done
  [[ -n $box ]] || { stop $pid; fail "no box after Auto Run"; }
  # Return on the box, again until it has gone: a key that comes before the box has the
  # keyboard is lost. Then Escape on the window, again until the tool has ended.
  for _ in $(seq 1 60); do
    xdotool search --onlyvisible --name '^qvflash$' >/dev/null 2>&1 || break
    press "$box" Return || true
    sleep 0.5
  done
  xdotool search --onlyvisible --name '^qvflash$' >/dev/null 2>&1 && { stop $pid; fail "the box did not close"; }
  for _ in $(seq 1 60); do
    kill -0 $pid 2>/dev/null || break
    press "$win" Escape || true
    sleep 0.5
  done
  kill -0 $pid 2>/dev/null && { stop $pid; fail "Escape did not close the window"; }
  wait $pid || fail "exit status $? after Escape"
  # Programs (opcode 114) of the whole image, the last byte included.
  grep -q '^IO_STATUS 0 114 0 0x9c3f ' "$work/trace.txt" || fail "the image was not programmed"
  tail -n 1 "$work/trace.txt" | grep -qx 'BDClose 0' || fail "the board was not closed last"
  echo "PASS autorun"
  ;;
missing_driver)
  # A copy of the binary in a folder without the driver, and no driver on the system.
  cp "$binary" "$work/qvflash"
  unset LD_LIBRARY_PATH
  (cd "$work" && ./qvflash) &
  pid=$!
  box=$(wait_window '^qvflash$') || { stop $pid; fail "no message box"; }
  sleep 0.3
  press "$box" Return
  status=0
  wait $pid || status=$?
  [[ $status -eq 1 ]] || fail "exit status $status, not 1"
  echo "PASS missing_driver"
  ;;
x_server)
  # A server that resets when its last client leaves drops the connections being set up
  # at that moment: the tool, started while xdotool looks for its window, then could not
  # connect now and then. A reset also deletes the root window's properties, so one set
  # by a client that has left shows whether the server reset.
  xprop -root -f QV_E2E_PROBE 8s -set QV_E2E_PROBE "$$"
  kept=$(xprop -root QV_E2E_PROBE)
  [[ $kept == "QV_E2E_PROBE(STRING) = \"$$\"" ]] || fail "the server reset after its last client left: $kept"
  echo "PASS x_server"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
