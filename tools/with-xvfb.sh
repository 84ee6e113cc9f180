#!/usr/bin/env bash
# Runs a command with an X server of its own: an Xvfb that chooses a free display number
# itself (-displayfd) and tells it back once it accepts connections. Any number of these
# may start at the same moment (CTest runs tests two at once); `xvfb-run -a` may not, as
# two of them can pick the same number and one then fails to connect.
#
# Usage: tools/with-xvfb.sh command [args...]
#   QV_XVFB_SCREEN: the screen's geometry and depth (default 1024x768x24)
# The command runs with DISPLAY and XAUTHORITY set, its standard input untouched; the
# script's exit status is the command's. The server is stopped and its files removed
# when the command ends. The server's own log is shown only if it fails to start.
set -euo pipefail

(($#)) || {
  echo "usage: with-xvfb.sh command [args...]" >&2
  exit 2
}
command -v Xvfb >/dev/null || {
  echo "with-xvfb.sh: Xvfb is missing (Debian package xvfb)" >&2
  exit 2
}
command -v xauth >/dev/null || {
  echo "with-xvfb.sh: xauth is missing (Debian package xauth)" >&2
  exit 2
}

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-xvfb.XXXXXX")
server=""
child=""
cleanup() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap '[[ -n $child ]] && kill -TERM "$child" 2>/dev/null; exit 143' TERM INT HUP

# Only clients that hold the cookie may connect. The server takes every cookie in its
# authority file whatever display the entry names, so one entry is written before the
# number is known; the entry for the real number, which the clients look up, follows.
auth=$work/Xauthority
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
touch "$auth"
xauth -q -f "$auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# -noreset: by default the server resets whenever its last client leaves, and the reset
# closes every connection still being set up; a program that connects just as a short
# client (xdotool, xwininfo) disconnects is cut off ("could not connect to display").
# The server then reads its authority file only now, hence the entry above.
exec {numbers}< <(exec Xvfb -displayfd 1 -auth "$auth" -nolisten tcp -noreset \
  -screen 0 "${QV_XVFB_SCREEN:-1024x768x24}" 2>"$work/xvfb.log")
server=$!
number=""
read -r -t 30 -u "$numbers" number || true
exec {numbers}<&-
if [[ ! $number =~ ^[0-9]+$ ]]; then
  echo "with-xvfb.sh: Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$auth" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"
export DISPLAY=":$number" XAUTHORITY="$auth"

# In the background, so that a signal to this script reaches the command as well; the
# explicit redirection keeps the command's standard input (bash gives a background
# command /dev/null otherwise).
"$@" <&0 &
child=$!
status=0
wait "$child" || status=$?
child=""
exit "$status"
