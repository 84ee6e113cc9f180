#!/usr/bin/env bash
# Input during an operation, on the real binary under an X server of its own, as an
# operator gives it: clicks and keys made while a Program runs are dropped, never
# replayed afterwards; a close request made then is honoured once the Program is over.
#   input_during_operation.sh <qvflash> <close request helper> <work dir>
set -euo pipefail

binary=$1
close_request=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
export XDG_STATE_HOME="$work/state"

server=""
tool=""
cleanup() {
  [[ -n $tool ]] && kill "$tool" 2>/dev/null || true
  [[ -n $server ]] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [[ -f $work/trace.txt ]] && echo "trace: $(wc -l <"$work/trace.txt") lines" >&2
  # What the screen showed, to look at.
  command -v import >/dev/null && import -window root "$work/screen.png" 2>/dev/null || true
  exit 1
}

# The server picks a display number no one uses and writes it once it takes clients;
# -noreset keeps it from resetting, and dropping half-made connections, whenever its
# last client leaves (tools/with-xvfb.sh says more).
Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$work/display" 2>"$work/xvfb.log" &
server=$!
for _ in $(seq 1 300); do
  grep -q '^[0-9][0-9]*$' "$work/display" 2>/dev/null && break
  sleep 0.1
done
grep -q '^[0-9][0-9]*$' "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
export DISPLAY=":$(cat "$work/display")"

# Waits for a visible window whose title matches; prints its id.
wait_window() {
  local pattern=$1 win=""
  for _ in $(seq 1 200); do
    win=$(xdotool search --onlyvisible --name "$pattern" 2>/dev/null | head -n 1 || true)
    [[ -n $win ]] && {
      echo "$win"
      return 0
    }
    sleep 0.1
  done
  return 1
}

# Without a window manager the keyboard follows the pointer: put it on the window first.
key_to() {
  xdotool mousemove --window "$1" "$2" "$3"
  shift 3
  xdotool key "$@"
}

# The centre of a control of template 102, from its rectangle in dialog units (the
# window's client area is 157 x 183 of them).
click_control() {
  local x=$(($2 + $4 / 2)) y=$(($3 + $5 / 2))
  xdotool mousemove --window "$1" $((x * width / 157)) $((y * height / 183)) click 1
}
load_file() { click_control "$1" 8 150 70 12; }
erase() { click_control "$1" 42 165 35 12; }
program() { click_control "$1" 77 165 42 12; }

programs() { grep -c '^IO_STATUS 0 114 ' "$work/trace.txt" || true; }
# The second cycle of the chip erase: 0x80 written to 0x5555.
erases() { grep -c '^IO_STATUS 0 112 0 0x5555 0x80 ' "$work/trace.txt" || true; }

wait_programs() {
  for _ in $(seq 1 600); do
    (($(programs) >= $1)) && return 0
    sleep 0.05
  done
  return 1
}

# Answers the box that ends an operation with Enter, and waits until it is gone.
answer_box() {
  local box
  box=$(wait_window '^qvflash$') || fail "no message box after the $1"
  sleep 0.2
  key_to "$box" 20 20 Return
  for _ in $(seq 1 100); do
    xdotool search --onlyvisible --name '^qvflash$' >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the box after the $1 stayed"
}

# A board whose every byte program takes a millisecond: a Program of 4000 bytes takes
# four seconds, time enough to click and type into the window while it runs.
bytes=4000
cat >"$work/boards.toml" <<'TOML'
[[board]]
position = 0
type = 3
chip = "SST39SF010A"
file = "board.bin"
program_us = 1000
TOML
head -c "$bytes" /dev/urandom >"$work/logic.QVGR0210"
export VORNIQ_SIM_CONFIG="$work/boards.toml"
export VORNIQ_SIM_TRACE="$work/trace.txt"

"$binary" 2>"$work/stderr.txt" &
tool=$!
win=$(wait_window '^Qv FLASH WRITER 1\.1$') || fail "no main window"
read -r width height < <(xwininfo -id "$win" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w, h}')
sleep 0.5

# Load File: the file dialog takes the typed path. Enter is pressed again should the
# file name completer's list have taken it.
other_window() { xdotool search --onlyvisible --name '.' 2>/dev/null | grep -vx "$win" | head -n 1 || true; }
load_file "$win"
dialog=""
for _ in $(seq 1 100); do
  dialog=$(other_window)
  [[ -n $dialog ]] && break
  sleep 0.1
done
[[ -n $dialog ]] || fail "no file dialog"
sleep 0.5
xdotool mousemove --window "$dialog" 10 10
xdotool type --delay 10 "$work/logic.QVGR0210"
sleep 0.5
for _ in 1 2 3; do
  xdotool mousemove --window "$dialog" 10 10 key Return
  for _ in $(seq 1 30); do
    [[ -z $(other_window) ]] && break 2
    sleep 0.1
  done
done
[[ -z $(other_window) ]] || fail "the file dialog stayed"
sleep 0.5
[[ -z $(other_window) ]] || fail "the file did not load"

# 1. During a Program: a click on Erase, Space and Enter on the focused Program button,
#    Escape. Replayed, they would erase what was programmed, program again, close.
program "$win"
wait_programs 200 || fail "the first Program did not start"
erase "$win"
key_to "$win" 20 40 space Return Escape
(($(programs) < bytes)) || fail "the first Program ended before the input was made"
answer_box "first Program"
sleep 1
kill -0 "$tool" 2>/dev/null || fail "the window closed: Escape was replayed"
(($(programs) == bytes)) || fail "$(programs) bytes programmed, not $bytes: a Program was replayed"
(($(erases) == 0)) || fail "the flash was erased: the Erase click was replayed"
cmp -n "$bytes" "$work/logic.QVGR0210" "$work/board.bin" || fail "the flash does not hold the image"

# 2. During a second Program, the window system's close request: the window stays until
#    the Program and its box are done, then closes.
program "$win"
wait_programs $((bytes + 200)) || fail "the second Program did not start"
"$close_request" "$win"
sleep 0.3
(($(programs) < 2 * bytes)) || fail "the second Program ended before the close request"
kill -0 "$tool" 2>/dev/null || fail "the window closed during the Program"
answer_box "second Program"
for _ in $(seq 1 100); do
  kill -0 "$tool" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$tool" 2>/dev/null && fail "the close request was not honoured after the Program"
status=0
wait "$tool" || status=$?
tool=""
((status == 0)) || fail "exit status $status"
(($(programs) == 2 * bytes)) || fail "the second Program was cut short"
tail -n 1 "$work/trace.txt" | grep -qx 'BDClose 0' || fail "the board was not closed last"
echo "PASS input_during_operation"
