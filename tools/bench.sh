#!/usr/bin/env bash
# Builds the benchmarks (RelWithDebInfo) and runs them all, then prints one table:
# figure, goal, measured. Wall-clock figures are given as ratios to the fixed waits of
# the same run, so that a slower or busier machine blurs them as little as it can;
# per-byte figures are CPU time.
#
#   tools/bench.sh              build in build-bench/ and run everything
#   QV_BENCH_BUILD=dir tools/bench.sh
#   QV_BENCH_QUICK=1 tools/bench.sh   fewer repetitions
#
# The rows beside flashrom run when flashrom is installed (the Debian package); it is
# never installed from here. hyperfine is not needed: the command line's whole-process
# figures are spawned and timed by bench/cli itself.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${QV_BENCH_BUILD:-$root/build-bench}
jobs=${QV_BENCH_JOBS:-2}
out=$(mktemp -d /tmp/qv-bench.XXXXXX)
trap 'rm -rf "$out"' EXIT

echo "== building in $build" >&2
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON >"$out/cmake.log" 2>&1 ||
  { cat "$out/cmake.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target qvflash app_flash_bench app_flash_bench_null \
  qv_startup_probe bench_sim bench_ui platform_format_bench qvflash-cli cli_bench >"$out/build.log" 2>&1 ||
  { tail -40 "$out/build.log" >&2; exit 1; }

bin=$build/bin
probe=$(find "$build" -name 'libqv_startup_probe.so' | head -n1)
export QT_QPA_PLATFORM=offscreen
# The emulator's default board keeps its flash in a folder of this run only.
export XDG_STATE_HOME=$out/state
unset VORNIQ_SIM_CONFIG VORNIQ_SIM_TRACE
repetitions=5
[[ -n ${QV_BENCH_QUICK:-} ]] && repetitions=2

run_bench() {  # name executable [args...]
  local name=$1
  shift
  echo "== $name" >&2
  "$@" --benchmark_format=console --benchmark_out="$out/$name.json" --benchmark_out_format=json >&2
}

# The window's Auto Run on the realistic chip takes about 11 s a run: it runs apart, fewer
# times, beside the command line's write of the same image (bench/cli).
run_bench app "$bin/app_flash_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_filter=-BM_AutoRunOneSectorRealChip
run_bench null "$build/bin-null/app_flash_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true
run_bench sim "$bin/bench_sim"
run_bench ui "$bin/bench_ui"
run_bench format "$bin/platform_format_bench"
if command -v flashrom >/dev/null || [[ -x /usr/sbin/flashrom ]]; then
  flashrom_note=""
else
  flashrom_note="flashrom is not installed: the rows beside it are skipped"
  echo "== $flashrom_note" >&2
fi
run_bench cli "$bin/cli_bench"
# Where the time goes on a bus of 1 us a call (the emulator's call_us), step by step.
echo "== bus breakdown" >&2
"$root/bench/bus/breakdown.sh" "$bin" 1 >&2
realchip_runs=3
[[ -n ${QV_BENCH_QUICK:-} ]] && realchip_runs=1
run_bench app_realchip "$bin/app_flash_bench" --benchmark_filter=BM_AutoRunOneSectorRealChip \
  --benchmark_repetitions="$realchip_runs" --benchmark_report_aggregates_only=true

# The Ansible collection's play over real SSH on the loopback (bench/ansible), when
# Ansible and sshd are installed (Debian packages ansible-core, openssh-server).
ansible_note=""
if command -v ansible-playbook >/dev/null && { command -v sshd >/dev/null || [[ -x /usr/sbin/sshd ]]; }; then
  echo "== the Ansible play over SSH" >&2
  bash "$root/bench/ansible/stations.sh" "$bin" "$out/ansible" "$repetitions" >"$out/ansible.txt" ||
    ansible_note="the play's benchmark failed (see above)"
else
  ansible_note="ansible-core or openssh-server is not installed: the play's rows are skipped"
fi
[[ -n "$ansible_note" ]] && echo "== $ansible_note" >&2

# Start-up of the real binary on the emulator's default board, then one whole Auto Run
# of a 512 KiB image onto it (the board starts erased, so every stage runs).
echo "== start-up and a whole run of qvflash" >&2
for ((i = 0; i < repetitions; ++i)); do
  QV_PROBE_OUT=$out/start.txt QV_PROBE_T0_NS=$(date +%s%N) LD_PRELOAD=$probe \
    timeout 60 "$bin/qvflash" >/dev/null 2>&1 || true
done
image=$out/image.QVGR0220B
head -c 524288 /dev/urandom >"$image"
QV_PROBE_OUT=$out/run.txt QV_PROBE_IMAGE=$image QV_PROBE_T0_NS=$(date +%s%N) LD_PRELOAD=$probe \
  timeout 120 "$bin/qvflash" >&2 || true

python3 - "$out" "${flashrom_note:-}" "$ansible_note" <<'EOF'
import json, os, statistics, sys
out = sys.argv[1]
flashrom_note = sys.argv[2]
ansible_note = sys.argv[3]

def bench(name):
    path = os.path.join(out, name + ".json")
    if not os.path.exists(path):
        return {}
    rows = {}
    for b in json.load(open(path))["benchmarks"]:
        base = b.get("run_name", b["name"]).split("/")[0]
        kind = b.get("aggregate_name", "")
        if kind in ("", "median"):
            rows[base] = b
    return rows

def figures(path):
    values = {}
    if os.path.exists(path):
        for line in open(path):
            key, value = line.split()
            values.setdefault(key, []).append(float(value))
    return values

app, null, sim = bench("app"), bench("null"), bench("sim")
cli, realchip = bench("cli"), bench("app_realchip")
start = figures(os.path.join(out, "start.txt"))
run = figures(os.path.join(out, "run.txt"))
rows = []

def add(figure, goal, measured, ok):
    rows.append((figure, goal, measured, "yes" if ok else ("NO" if ok is not None else "-")))

def counter(rows_, name, key):
    b = rows_.get(name)
    return None if b is None or key not in b else b[key]

v = counter(app, "BM_AutoRunDiffers", "wait_ratio")
w = counter(app, "BM_AutoRunDiffers", "wall_ms")
if v is not None:
    add("1. Auto Run, 512 KiB, board differs: wall / 400 ms waits", "<= 1.10", f"{v:.3f} ({w:.0f} ms)", v <= 1.10)
v = counter(app, "BM_AutoRunSame", "wait_ratio")
w = counter(app, "BM_AutoRunSame", "wall_ms")
if v is not None:
    add("2. Auto Run, board holds the image: wall / 100 ms wait", "<= 1.05", f"{v:.3f} ({w:.1f} ms)", v <= 1.05)
for label, rows_ in (("emulator", app), ("null driver", null)):
    for op, goal in (("Verify", 10), ("Program", 15)):
        v = counter(rows_, f"BM_{op}PerByte", "ns_per_byte")
        if v is not None:
            add(f"3. {op} per byte, waits out, {label} (CPU)", f"<= {goal} ns", f"{v:.2f} ns", v <= goal)
v = counter(app, "BM_WindowDuringLongProgram", "bar_paints_per_s")
if v is not None:
    long_ = lambda key: counter(app, "BM_WindowDuringLongProgram", key)
    add("4. progress-bar paints per second, long Program", ">= 20", f"{v:.1f}", v >= 20)
    add("   (pump passes per second)", "-", f"{long_('passes_per_s'):.1f}", None)
    v = long_("longest_unanswered_ms")
    add("4. longest time the window does not answer", "< 100 ms", f"{v:.1f} ms", v < 100)
    add("   (the same, a thread spinning as the emulator does: the machine's share)", "-", f"{long_('spinning_longest_ms'):.1f} ms", None)
    v = long_("alive_cost_pct")
    add("4. cost of keeping the window alive (pump CPU share)", "< 5 %", f"{v:.2f} %", v < 5)
    add("   (one pump pass, CPU)", "-", f"{long_('pass_cpu_us'):.0f} us", None)
    add("   (wall time shown vs hidden window, load-blurred)", "-", f"{long_('wall_shown_vs_hidden_pct'):+.1f} %", None)
if "shown_ms" in start:
    v = statistics.median(start["shown_ms"]) - 30
    add("5. start-up to window shown, board open, less 30 ms waits (median)", "< 250 ms", f"{v:.0f} ms", v < 250)
    if "shown_cpu_ms" in start:
        add("   (CPU time of that start-up, median)", "-", f"{statistics.median(start['shown_cpu_ms']):.0f} ms", None)
if "max_rss_kib" in run:
    v = max(run["max_rss_kib"]) / 1024
    add("5. peak memory, real binary, Auto Run of 512 KiB", "< 64 MiB", f"{v:.1f} MiB", v < 64)
if "run_ms" in run:
    v = run["run_ms"][0]
    add("   (that Auto Run, real binary: wall / 400 ms waits)", "-", f"{v / 400:.3f} ({v:.0f} ms)", None)
for name, label in (("IoRead_MemoryBoard", "emulator IO_READ"), ("IoProgram_MemoryBoard", "emulator IO_PROGRAM")):
    b = sim.get(name)
    if b is not None:
        add(f"   ({label}, CPU per call)", "-", f"{b['cpu_time']:.2f} ns", None)
for wait in ("Sleep", "Spin"):
    name = f"IoProgram_20us_{wait}/iterations:20000"
    v = counter(sim, name, "wall_per_chip_time")
    if v is not None:
        add(f"emulator: 20000 programs of 20 us, wait = {wait.lower()}: wall / chip time", "-", f"{v:.3f} ({sim[name]['cpu_time']:.2f} us CPU a program)", None)

# qvflash-cli. Wall-clock figures are medians of rounds that run each subject beside its
# reference; per-byte figures are CPU time.
c = lambda name, key: counter(cli, name, key)
v = c("BM_ListProcess", "list_ms")
if v is not None:
    add("cli: list, default board, start to exit (no identification waits)", "<= 15 ms", f"{v:.1f} ms (with --id-waits {c('BM_ListProcess', 'list_id_waits_ms'):.1f} ms)", v <= 15)
    add("   (list's CPU time; the same binary's start and exit alone: --version)", "-", f"{c('BM_ListProcess', 'list_cpu_ms'):.1f} ms; {c('BM_ListProcess', 'version_ms'):.1f} ms", None)
    v = c("BM_ListProcess", "flashrom_ratio")
    if v is not None:
        add("cli: list / flashrom dummy probe of its emulated chip (-c SST25VF040 --flash-name)", "<= 1.0", f"{v:.2f} ({c('BM_ListProcess', 'list_ms'):.1f} / {c('BM_ListProcess', 'flashrom_probe_ms'):.1f} ms)", v <= 1.0)
n = "BM_BoardCosts"
if c(n, "start_ms") is not None:
    add("cli: a board's costs beside its chip work, whole processes: start and exit (--version)", "-", f"{c(n, 'start_ms'):.1f} ms", None)
    add("   (the driver's load and search; the board opened and identified: each beyond the last)", "-", f"{c(n, 'driver_ms'):.1f} ms; {c(n, 'identify_ms'):.1f} ms", None)
    add("   (a write of an image equal to the flash; through one worker, beyond that)", "-", f"{c(n, 'equal_write_ms'):.1f} ms; {c(n, 'worker_ms'):.1f} ms", None)
    add("   (in process: the double read and compare; SHA-256 of 512 KiB; the backup file)", "-", f"{c(n, 'read_twice_ms'):.2f}; {c(n, 'sha256_ms'):.2f}; {c(n, 'backup_file_ms'):.2f} ms", None)
ops, bare, cmd = c("BM_VerifyOps", "ns_per_byte"), c("BM_BareReadLoop", "ns_per_byte"), c("BM_VerifyCommand", "ns_per_byte")
if ops is not None and bare is not None:
    add("cli: verify 512 KiB, per byte beyond the driver's IO_READ calls (CPU)", "<= 10 ns", f"{ops - bare:.2f} ns ({ops:.2f} - {bare:.2f})", ops - bare <= 10)
    if cmd is not None:
        add("   (the whole verify command in process, waits out, beyond the same)", "-", f"{cmd - bare:.2f} ns", None)
v = c("BM_ReadTwiceDigest", "read_twice_sha_ms")
if v is not None:
    add("cli: read, 512 KiB twice, compared, SHA-256 (wall)", "<= 5 ms", f"{v:.2f} ms ({c('BM_ReadTwiceDigest', 'read_twice_sha_cpu_ms'):.2f} CPU)", v <= 5)
    add("   (the whole read command in process, waits out, file written)", "-", f"{c('BM_ReadTwiceDigest', 'read_command_ms'):.2f} ms", None)
w = c("BM_WriteOneSectorRealChip", "wall_ms")
if w is not None:
    n = "BM_WriteOneSectorRealChip"
    v = c(n, "ratio")
    add("cli: write, one sector differs, real chip: (wall - reads) / 106.9 ms", "<= 1.10", f"{v:.3f} ({w:.0f} ms)", v <= 1.10)
    add("   (its reads: backup's double read and the verify, in process)", "-", f"{c(n, 'three_reads_ms'):.1f} ms", None)
    add("   (the same write of an image equal to the flash, whole process)", "-", f"{c(n, 'equal_write_ms'):.1f} ms", None)
    add("   (the write's CPU time; the emulator sleeps through the programs' 20 us)", "-", f"{c(n, 'cpu_ms'):.1f} ms", None)
    win = counter(realchip, "BM_AutoRunOneSectorRealChip", "wall_ms")
    if win is not None:
        add("cli: the window's Auto Run of that image / that write", ">= 50", f"{win / w:.1f} ({win:.0f} ms)", win / w >= 50)
n = "BM_WriteFourBoardsRealChip"
v = c(n, "ratio")
if v is not None:
    add("cli: write -b all, one sector differs, 4 real chips / one board's write", "<= 1.10", f"{v:.2f} ({c(n, 'four_ms'):.0f} / {c(n, 'one_ms'):.0f} ms)", v <= 1.10)
n = "BM_WriteHalfBlankRealChip"
v = c(n, "ratio")
if v is not None:
    add(f"cli: write, half 0xFF, erased real chip: wall / ({c(n, 'programs'):.0f} x 20 us)", "<= 1.10", f"{v:.3f} ({c(n, 'wall_ms'):.0f} ms)", v <= 1.10)
    add("   (its CPU time, the emulator's spinning included)", "-", f"{c(n, 'cpu_ms'):.0f} ms", None)
n = "BM_ReadTwiceDigest"
v = c(n, "write_equal_ratio")
if v is not None:
    add("cli: write, image equal to the flash: command in process / two chip reads", "<= 1.2", f"{v:.2f} ({c(n, 'write_equal_ms'):.1f} / {c(n, 'two_reads_ms'):.1f} ms)", v <= 1.2)
n = "BM_WriteEqualProcess"
v = c(n, "ratio")
if v is not None:
    add("   (the same as whole processes: write / read -o)", "-", f"{v:.2f} ({c(n, 'write_ms'):.1f} / {c(n, 'read_ms'):.1f} ms)", None)
n = "BM_AutoFourBoards"
v = c(n, "ratio")
if v is not None:
    add("cli: auto --board all, 4 boards / one board's auto", "<= 1.3", f"{v:.2f} ({c(n, 'four_ms'):.0f} / {c(n, 'one_ms'):.0f} ms)", v <= 1.3)
    add("   (their CPU time, all processes: four boards / one)", "-", f"{c(n, 'four_cpu_ms'):.0f} / {c(n, 'one_cpu_ms'):.0f} ms", None)
for n, label, goal in (("BM_FlashromOneSector", "one sector differs", 0.1), ("BM_FlashromEqual", "image equal to the flash", 0.25),
                       ("BM_FlashromNewImage", "new image, erased chip", 0.1)):
    v = c(n, "ratio")
    if v is not None:
        add(f"cli: write / flashrom dummy -w, {label}", f"<= {goal}", f"{v:.3f} ({c(n, 'ours_ms'):.0f} / {c(n, 'flashrom_ms'):.0f} ms)", v <= goal)
        add("   (CPU time of each)", "-", f"{c(n, 'ours_cpu_ms'):.0f} / {c(n, 'flashrom_cpu_ms'):.0f} ms", None)
if flashrom_note:
    add(f"cli: beside flashrom: {flashrom_note}", "-", "-", None)
n = "BM_EraseStoredContents"
v = c(n, "files_written_when_stored")
if v is not None:
    add("cli: erase of a chip whose contents are stored: backup files written", "0", f"{v:.0f} ({c(n, 'stored_ms'):.0f} ms; new contents {c(n, 'new_ms'):.0f} ms)", v == 0)
n = "BM_BackupIndexAndPrune"
v = c(n, "added_us")
if v is not None:
    add("cli: index line and prune, 10,000 backups in the index / none: time added", "< 1 ms", f"{v / 1000:.3f} ms ({c(n, 'full_us'):.0f} / {c(n, 'empty_us'):.0f} us)", v < 1000)
    v = c("BM_BackupFullPrune", "real_time")
    if v is not None:
        add("   (a full prune of those 10,000, when something is due)", "-", f"{v:.1f} ms", None)

# The Ansible collection: whole plays over SSH, each beside its reference in the same rounds.
play = {key: statistics.median(values) for key, values in figures(os.path.join(out, "ansible.txt")).items()}
if "play3_ms" in play and "loop3_ms" in play:
    v = play["play3_ms"] / play["loop3_ms"]
    add("ansible: play, 3 stations, nothing changes / the same 3 writes by a plain ssh loop", "-", f"{v:.2f} ({play['play3_ms']:.0f} / {play['loop3_ms']:.0f} ms)", None)
if "play4_ms" in play and "play1_ms" in play:
    v = play["play4_ms"] / play["play1_ms"]
    add("ansible: play, 4 stations / 1 station", "<= 1.5", f"{v:.2f} ({play['play4_ms']:.0f} / {play['play1_ms']:.0f} ms)", v <= 1.5)
if "ping4_ms" in play and "ping1_ms" in play:
    v = play["ping4_ms"] / play["ping1_ms"]
    add("   (Ansible alone, a ping play: 4 stations / 1)", "-", f"{v:.2f} ({play['ping4_ms']:.0f} / {play['ping1_ms']:.0f} ms)", None)
if ansible_note:
    add(f"ansible: {ansible_note}", "-", "-", None)

width = max(len(r[0]) for r in rows) if rows else 10
print(f"| {'Figure':<{width}} | Goal     | Measured          | Met |")
print(f"|{'-' * (width + 2)}|----------|-------------------|-----|")
for figure, goal, measured, ok in rows:
    print(f"| {figure:<{width}} | {goal:<8} | {measured:<17} | {ok:<3} |")
EOF
echo "$(date -u +%Y-%m-%d), $(nproc) cores, $(. /etc/os-release && echo "$PRETTY_NAME"), load average $(cut -d' ' -f1-3 /proc/loadavg)"
