#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder and runs each for a
# bounded time, starting from the seed corpora the build makes and the corpus kept from
# earlier runs. Not part of the normal test run.
#
# Usage: tools/fuzz.sh [seconds per target | build | seeds] [target...]
#   seconds: default 90; targets: default format_fuzz config_fuzz board_fuzz ihex_fuzz srec_fuzz
#   compressed_fuzz
#   build: configure and build the targets only (what CI does)
#   seeds: build, then run each target once over its seed corpus, no fuzzing
#   QV_FUZZ_BUILD: the build folder (default build-fuzz)
#
# Per target it prints the executions, the inputs added to the corpus and the findings.
# A finding (crash, failed check, timeout, leak) is kept under <build>/fuzz/findings/<target>
# and makes the script exit 1; replay one with <build>/fuzz/<target> <file>.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-90}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(format_fuzz config_fuzz board_fuzz ihex_fuzz srec_fuzz compressed_fuzz)
build=${QV_FUZZ_BUILD:-$here/build-fuzz}

# clang with its runtime libraries (libFuzzer, the sanitizers), as Debian packages them.
missing=()
for p in clang libclang-rt-14-dev; do
  [[ $(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true) == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing missing packages: ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

flags="-fsanitize=fuzzer-no-link"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_BUILD_FUZZ=ON -DQV_SANITIZE=ON -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_WERROR=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" --target qv_fuzz -j2

out=$build/fuzz
[[ $seconds == build ]] && exit 0
if [[ $seconds == seeds ]]; then
  for target in "${targets[@]}"; do
    "$out/$target" -runs=0 "$out/seeds/$target" >"$out/$target.log" 2>&1 || {
      echo "fuzz: $target fails on its own seeds; see $out/$target.log" >&2
      exit 1
    }
    echo "fuzz: $target runs its $(find "$out/seeds/$target" -type f | wc -l) seeds cleanly"
  done
  exit 0
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
printf '\n%-12s %10s %8s %10s %9s\n' target seconds execs "exec/s" findings
for target in "${targets[@]}"; do
  corpus=$out/corpus/$target
  findings=$out/findings/$target
  mkdir -p "$corpus" "$findings"
  extra=()
  [[ -f $here/fuzz/$target.dict ]] && extra+=("-dict=$here/fuzz/$target.dict")
  log=$out/$target.log
  before=$(find "$findings" -type f | wc -l)
  rc=0
  "$out/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -print_final_stats=1 -artifact_prefix="$findings/" "${extra[@]}" \
    "$corpus" "$out/seeds/$target" >"$log" 2>&1 || rc=$?
  execs=$(awk -F: '/stat::number_of_executed_units/ {gsub(/ /, "", $NF); print $NF}' "$log")
  rate=$(awk -F: '/stat::average_exec_per_sec/ {gsub(/ /, "", $NF); print $NF}' "$log")
  found=$(($(find "$findings" -type f | wc -l) - before))
  printf '%-12s %10s %8s %10s %9s\n' "$target" "$seconds" "${execs:-?}" "${rate:-?}" "$found"
  if ((rc != 0 || found != 0)); then
    status=1
    echo "  $target: exit $rc; see $log and $findings" >&2
    grep -E '^(==[0-9]+==ERROR|SUMMARY|[a-z_]+_fuzz:)' "$log" | head -n 5 >&2 || true
  fi
done
exit $status
