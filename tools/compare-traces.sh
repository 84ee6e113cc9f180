#!/usr/bin/env bash
# Compares the emulator's traces of the same run on two builds: the Linux window's
# (tests/e2e/e2e.sh autorun) and the Windows window's under wine (tests/e2e/wine_e2e.sh
# window). The same board, image and commands must give the same calls, in the same
# order, with the same arguments and answers. No stored reference: both traces are made
# by the run before this.
# Usage: tools/compare-traces.sh <linux trace> <windows trace>
set -euo pipefail

(($# == 2)) || {
  echo "usage: compare-traces.sh <linux trace> <windows trace>" >&2
  exit 2
}
for trace in "$1" "$2"; do
  [[ -s $trace ]] || {
    echo "compare-traces: no trace at $trace (did both end-to-end runs run?)" >&2
    exit 1
  }
done
# Line ends may differ between the builds; nothing else may.
if ! diff -u <(tr -d '\r' <"$1") <(tr -d '\r' <"$2") >"${TMPDIR:-/tmp}/qv-trace-diff.$$"; then
  echo "compare-traces: the two builds made different calls:" >&2
  head -n 40 "${TMPDIR:-/tmp}/qv-trace-diff.$$" >&2
  rm -f "${TMPDIR:-/tmp}/qv-trace-diff.$$"
  exit 1
fi
rm -f "${TMPDIR:-/tmp}/qv-trace-diff.$$"
echo "compare-traces: the same $(wc -l <"$1") calls on both builds"
