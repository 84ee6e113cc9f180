#!/usr/bin/env bash
# End-to-end checks of the Windows program under wine, in an X server of its own with a
# window manager (run through tools/with-xvfb.sh). The window is worked by qvwin.exe, a
# small Win32 program that finds it by title and its controls by id.
#   wine_e2e.sh window <wine> <qvflash.exe> <qvwin.exe> <VORNIQ.DLL> <work dir>
#       start on one emulated board, identify it, Load File, Auto Run, the box, close;
#       the emulator's trace is left in <work dir>/trace.txt
#   wine_e2e.sh busy <wine> <qvflash.exe> <qvwin.exe> <VORNIQ.DLL> <work dir>
#       while Auto Run runs, a click on Erase is dropped and the title bar's close is
#       kept: the window closes by itself once the run and its box are done
#   wine_e2e.sh missing_driver <wine> <qvflash.exe> <qvwin.exe> - <work dir>
#       no driver beside the program: the box, then status 1
set -euo pipefail

case_name=$1
wine=$2
program=$3
qvwin=$4
driver=$5
work=$6
title='Qv FLASH WRITER 1.1'
rm -rf "$work"
mkdir -p "$work/app"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A prefix of the test's own, so that tests may run side by side; a crash ends the
# process (no debugger dialog that would hang the test).
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"
openbox >/dev/null 2>&1 &
wm=$!
pid=""
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  "${wine%/*}/wineserver" -k 2>/dev/null || wineserver -k 2>/dev/null || true
  kill "$wm" 2>/dev/null || true
}
trap cleanup EXIT
# A kept server, primed, before anything reads a wine program's output.
"${wine%/*}/wineserver" -p 2>/dev/null || true
"$wine" wineboot -i >/dev/null 2>&1 </dev/null

q() { "$wine" "$qvwin" "$@" </dev/null | tr -d '\r'; }

cp "$program" "$work/app/qvflash.exe"
# Windows paths for the emulator: the prefix maps / as Z:.
winpath() { echo "Z:${1//\//\\}"; }

# The program beside the emulator on one SST39SF010A board, and an image of $1 bytes with
# the board's model as extension; the window is up when it returns.
start_on_emulator() {
  cp "$driver" "$work/app/VORNIQ.DLL"
  cat >"$work/boards.toml" <<'TOML'
[[board]]
position = 0
type = 3
chip = "SST39SF010A"
TOML
  python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 7 + 3) & 0xFF for i in range($1)))" \
    >"$work/logic.QVGR0210"
  export VORNIQ_SIM_CONFIG=$(winpath "$work/boards.toml")
  export VORNIQ_SIM_TRACE=$(winpath "$work/trace.txt")
  "$wine" "$work/app/qvflash.exe" </dev/null >"$work/out.txt" 2>&1 &
  pid=$!
  q wait "$title" 60 >/dev/null || fail "no main window"
}

# The window as the screen shows it, its frame included (tools/screenshot-windows.sh puts
# it in docs/).
shoot_window() {
  local xid x y w h extents left right top bottom
  xid=$(xdotool search --onlyvisible --name '^Qv FLASH WRITER 1\.1$' 2>/dev/null | head -n 1) || return 0
  [[ -n $xid ]] || return 0
  sleep 0.5
  x=$(xwininfo -id "$xid" | awk '/Absolute upper-left X/ {print $4}')
  y=$(xwininfo -id "$xid" | awk '/Absolute upper-left Y/ {print $4}')
  w=$(xwininfo -id "$xid" | awk '/Width:/ {print $2}')
  h=$(xwininfo -id "$xid" | awk '/Height:/ {print $2}')
  extents=$(xprop -id "$xid" _NET_FRAME_EXTENTS 2>/dev/null | sed -n 's/.* = //p' | tr -d ' ')
  IFS=, read -r left right top bottom <<<"${extents:-0,0,0,0}"
  import -window root -crop "$((w + left + right))x$((h + top + bottom))+$((x - left))+$((y - top))" \
    +repage "$1"
}

load() {
  q click "$title" 1006
  q open "$(winpath "$work/logic.QVGR0210")" 30 || fail "no open dialog"
  for _ in $(seq 1 100); do
    [[ $(q state "$title" 1009) == enabled* ]] && break
    sleep 0.1
  done
  [[ $(q state "$title" 1009) == enabled* ]] || fail "Auto Run not enabled after the load"
}

case "$case_name" in
window)
  # 40000 bytes: the same run as the Linux build's (tests/e2e/e2e.sh autorun).
  start_on_emulator 40000
  # The one board is opened and identified at start.
  [[ $(q state "$title" 1000) == "enabled checked" ]] || fail "the board button is not checked"
  q text "$title" 1004 >"$work/log1.txt"
  grep -q 'BF' "$work/log1.txt" || fail "no chip id in the log: $(cat "$work/log1.txt")"
  [[ $(q state "$title" 1009) == disabled* ]] || fail "Auto Run enabled before a load"
  import -window root "$work/start.png"
  load
  q text "$title" 1004 | grep -q 'FILE SELECT : 40000 BYTE' || fail "the load is not logged"
  q click "$title" 1009
  box=$(q box qvflash 120) || fail "no box after Auto Run"
  [[ $box == ' AUTORUN SUCCESS ! ' ]] || fail "box: $box"
  # The bar stands where the last verify left it: the last step of 100 before the end.
  [[ $(q pos "$title" 1012) == 39900 ]] || fail "progress at $(q pos "$title" 1012)"
  # and the read-out at the last step of 1000 (39000).
  [[ $(q text "$title" 1014) == ' Running OFFSET : 009858h / 009C40h' ]] ||
    fail "status: $(q text "$title" 1014)"
  import -window root "$work/autorun.png"
  q ok qvflash
  q text "$title" 1004 | grep -q "VERIFY SUCCESS" || fail "no verify in the log"
  shoot_window "$work/window.png"
  grep -q "^IO_STATUS 0 114 0 0x9c3f " "$work/trace.txt" || fail "the image was not programmed"
  q close "$title"
  q gone "$title" 30 || fail "the window did not close"
  status=0
  wait "$pid" || status=$?
  pid=""
  ((status == 0)) || fail "status $status"
  tail -n 1 "$work/trace.txt" | tr -d '\r' | grep -qx 'BDClose 0' || fail "the board was not closed last"
  ;;
busy)
  # The whole chip: a run long enough to click into.
  start_on_emulator 131072
  load
  q click "$title" 1009
  # The run is under way once the bar moves.
  for _ in $(seq 1 200); do
    [[ $(q pos "$title" 1012) != 0 ]] && break
    sleep 0.05
  done
  [[ $(q pos "$title" 1012) != 0 ]] || fail "the bar never moved"
  q click "$title" 1005
  q close "$title"
  box=$(q box qvflash 240) || fail "no box after Auto Run"
  [[ $box == ' AUTORUN SUCCESS ! ' ]] || fail "box: $box"
  q ok qvflash
  # The kept close ends the window; the dropped Erase never runs (no box of its own).
  q gone "$title" 30 || fail "the window stayed after the run: the close was lost"
  status=0
  wait "$pid" || status=$?
  pid=""
  ((status == 0)) || fail "status $status"
  if [[ -f $work/trace.txt ]]; then
    # One chip erase (its last cycle, 0x10 at 0x5555): Auto Run's own.
    erases=$(tr -d '\r' <"$work/trace.txt" | grep -c '^IO_STATUS 0 112 0 0x5555 0x10 ' || true)
    ((erases == 1)) || fail "$erases chip erases: the click on Erase was not dropped"
  fi
  ;;
missing_driver)
  "$wine" "$work/app/qvflash.exe" </dev/null >"$work/out.txt" 2>"$work/err.txt" &
  pid=$!
  box=$(q box qvflash 60) || fail "no box"
  [[ $box == 'Not Found VORNIQ.DLL : Check Please !' ]] || fail "box: $box"
  q ok qvflash
  status=0
  wait "$pid" || status=$?
  pid=""
  ((status == 1)) || fail "status $status, not 1"
  # The loader's reason, as on Linux.
  grep -q 'LoadLibraryA' "$work/err.txt" || fail "no reason on standard error: $(cat "$work/err.txt")"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "PASS: $case_name"
