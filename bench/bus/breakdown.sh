#!/usr/bin/env bash
# Where a command's time goes on a bus of 1 us a call (the emulator's call_us), with the
# SST39SF040's datasheet times (program_us = 20, a sector erase busy 25 ms): the real
# binary's JSON report, step by step, beside the whole process's wall time. What no step
# holds (start, identification, the fixed waits, the backup's file) is the rest.
#
#   bench/bus/breakdown.sh BIN_DIR [call_us]
set -euo pipefail

bin=${1:?the folder of qvflash-cli and libvorniq.so}
call_us=${2:-1}
work=$(mktemp -d /tmp/qv-bus.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME=$work/state
unset VORNIQ_SIM_TRACE
cat >"$work/sim.toml" <<TOML
[[board]]
chip = "SST39SF040"
file = "board0.bin"
program_us = 20
call_us = $call_us
[board.faults]
erase_busy_ms = 25
TOML
export VORNIQ_SIM_CONFIG=$work/sim.toml

# A whole-chip image of a pattern; the chip starts holding it.
python3 - "$work" <<'PY'
import sys
work = sys.argv[1]
image = bytes((a * 7 + (a >> 8)) & 0xFF for a in range(512 * 1024))
open(f"{work}/equal.bin", "wb").write(image)
open(f"{work}/board0.bin", "wb").write(image)
changed = bytearray(image)
for a in range(0x10000, 0x11000):  # one sector, with bits that need an erase
    changed[a] = (changed[a] + 1) & 0xFF
open(f"{work}/sector.bin", "wb").write(changed)
fresh = bytes((a * 13 + 5) & 0xFF for a in range(512 * 1024))
open(f"{work}/new.bin", "wb").write(fresh)
PY

run() {  # label args...
  local label=$1
  shift
  local start end
  start=$(date +%s%N)
  "$bin/qvflash-cli" --json "$@" >"$work/report.json" 2>"$work/err.txt" || head -c 300 "$work/err.txt" >&2
  end=$(date +%s%N)
  python3 - "$label" "$(((end - start) / 1000))" "$work/report.json" <<'PY'
import json, sys
label, wall_us, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
try:
    report = json.load(open(path))
except ValueError:
    report = {}
steps = report.get("steps", [])
wall = wall_us / 1000
parts = []
held = 0.0
for step in steps:
    ms = float(step.get("duration_ms", 0))
    held += ms
    parts.append(f"{step['name']} {ms:.0f} ms ({step.get('bytes', 0)} B)")
parts.append(f"rest {wall - held:.0f} ms")
print(f"{label:<22} {wall:8.0f} ms  result {report.get('result', '?')}: " + ", ".join(parts))
PY
}

echo "call_us = $call_us, program_us = 20, erase_busy_ms = 25; a whole-chip read = $((524288 * call_us / 1000)) ms of bus"
run "list" list
run "equal image" write -b 0 "$work/equal.bin"
run "one changed sector" write -b 0 "$work/sector.bin"
run "new image" write -b 0 "$work/new.bin"
