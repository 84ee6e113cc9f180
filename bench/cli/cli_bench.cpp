// qvflash-cli's figures, of two kinds:
//
//   in process   the commands of cli/board_run.h and the flash operations of board/flash/ on the
//                emulator linked in, with the identification's fixed waits taken out
//                (kernel::SetSleepHook): per-byte CPU costs beside a bare loop of the
//                same driver calls, and the reads, compare and digests of a command;
//   whole runs   the real bin/qvflash-cli spawned on an emulator configuration written
//                here, its contents files prepared before each run, timed from the spawn
//                to the exit; flashrom's dummy programmer the same way, when installed.
//
// A whole-run figure is the median of a few rounds, each round running the subject and
// its reference one after the other, so that other load on the machine falls on both
// alike. QV_BENCH_QUICK=1 runs fewer rounds.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "board/flash/digest.h"
#include "board/flash/flash_ops.h"
#include "board/flash/image.h"
#include "cli/backups.h"
#include "cli/board_run.h"
#include "cli/console.h"
#include "cli/files.h"
#include "cli/session.h"
#include "platform/kernel/kernel.h"
#include "sim/vorniq_sim.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uint32_t kChipSize = 512 * 1024;  // SST39SF040
constexpr uint32_t kSectorSize = 4096;
// The sector that differs in the one-sector cases: the middle of the chip, so that a
// comparison that stops at the first difference has read half of it.
constexpr uint32_t kChangedSector = 0x40000;
// The datasheet's worst case for one byte program and one sector erase of the
// SST39SF040, as the realistic configuration has them.
constexpr double kProgramUs = 20;
constexpr double kSectorEraseMs = 25;

std::string g_bin;   // this executable's folder, where qvflash-cli is
std::string g_work;  // the run's scratch folder

void NoWait(DWORD) {}

int Rounds(int full) {
  const char* quick = std::getenv("QV_BENCH_QUICK");
  return quick != nullptr && *quick != '\0' ? std::max(2, full / 3) : full;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// The image the window's benchmark uses too (bench/app), so that both write the same.
Bytes Pattern() {
  Bytes image(kChipSize);
  for (uint32_t i = 0; i < kChipSize; ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  return image;
}

// The pattern with one sector inverted: every byte differs there, and the image's 1
// bits where the flash holds 0 need the sector erased.
Bytes OneSectorChanged(const Bytes& image) {
  Bytes flash = image;
  for (uint32_t i = kChangedSector; i < kChangedSector + kSectorSize; ++i)
    flash[i] = static_cast<uint8_t>(~flash[i]);
  return flash;
}

Bytes Random(uint32_t seed) {
  std::mt19937 generator(seed);
  Bytes bytes(kChipSize);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator());
  return bytes;
}

Bytes Erased() { return Bytes(kChipSize, 0xFF); }

uint32_t NotBlank(const Bytes& bytes, uint32_t start, uint32_t end) {
  return static_cast<uint32_t>(std::count_if(bytes.begin() + start, bytes.begin() + end,
                                             [](uint8_t byte) { return byte != 0xFF; }));
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

std::string Path(const std::string& name) { return g_work + "/" + name; }

// The backups every erasing command leaves in the state folder: removed between runs, so
// that the folder stays small and every run names its file the same way.
void ForgetBackups() {
  std::error_code ignored;
  fs::remove_all(g_work + "/state/qvflash/backups", ignored);
}

// An emulator configuration of boards 0 .. count-1, each an SST39SF040 with its flash
// in the contents file Contents(name, n).
std::string Contents(const std::string& name, int board) {
  return Path(name + "-board" + std::to_string(board) + ".bin");
}

std::string Configure(const std::string& name, int count, int program_us, int erase_busy_ms) {
  std::string text;
  for (int board = 0; board < count; ++board) {
    text += "[[board]]\nposition = " + std::to_string(board) +
            "\ntype = 4\nchip = \"SST39SF040\"\nfile = \"" + Contents(name, board) +
            "\"\nprogram_us = " + std::to_string(program_us) + "\n";
    if (erase_busy_ms != 0)
      text += "[board.faults]\nerase_busy_ms = " + std::to_string(erase_busy_ms) + "\n";
  }
  const std::string path = Path(name + ".toml");
  std::ofstream(path) << text;
  return path;
}

// One whole process, from the spawn to its exit. config names the emulator's
// configuration (empty: the default board). Answers the wall time in ms, or -1 with
// *problem set when it could not start or ended with another status than expected;
// cpu_ms, when given, takes the CPU time of the process and its children (user and
// system), which other load on the machine does not lengthen.
double Spawn(const std::string& program, const std::vector<std::string>& args,
             const std::string& config, int expected, std::string* problem,
             std::vector<double>* cpu_ms = nullptr) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("VORNIQ_SIM_", 0) == 0 || text.rfind("XDG_STATE_HOME=", 0) == 0) continue;
    env.push_back(text);
  }
  env.push_back("XDG_STATE_HOME=" + g_work + "/state");
  if (!config.empty()) env.push_back("VORNIQ_SIM_CONFIG=" + config);
  std::vector<char*> envp;
  for (std::string& text : env) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  const std::string out = Path("child.out");
  const std::string err = Path("child.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // What this bench prepared (contents files written, backups removed) goes to the disk
  // first: left dirty, it would be flushed by the run's first fsync and timed as the
  // run's. The same for every program timed here, the references too.
  ::sync();
  pid_t pid = 0;
  const Clock::time_point start = Clock::now();
  const int failed =
      posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    *problem = program + ": cannot be started: " + std::strerror(failed);
    return -1;
  }
  int status = 0;
  rusage before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double ms = Ms(Clock::now() - start);
  if (cpu_ms != nullptr) {
    // The children's account grows by the one just waited for (and its workers).
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    auto total_ms = [](const rusage& usage) {
      return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3;
    };
    cpu_ms->push_back(total_ms(after) - total_ms(before));
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code != expected) {
    std::ifstream text(err);
    std::string line;
    std::getline(text, line);
    *problem = argv_text[0] + " " + (args.empty() ? "" : args[0]) + " ended with " +
               std::to_string(code) + ": " + line;
    return -1;
  }
  return ms;
}

std::string Cli() { return g_bin + "/qvflash-cli"; }

// flashrom, where the Debian package puts it, or on the search path; empty when missing.
std::string Flashrom() {
  std::vector<std::string> folders = {"/usr/sbin", "/sbin", "/usr/bin", "/usr/local/sbin"};
  if (const char* path = std::getenv("PATH")) {
    std::string list = path;
    for (size_t start = 0, end; start <= list.size(); start = end + 1) {
      end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      folders.push_back(list.substr(start, end - start));
    }
  }
  for (const std::string& folder : folders) {
    const std::string candidate = folder + "/flashrom";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A figure's rounds: each round prepares, then runs its timed parts in order.
struct Rows {
  std::vector<std::vector<double>> values;
  explicit Rows(size_t count) : values(count) {}
  double median(size_t row) const { return Median(values[row]); }
};

// ---------------------------------------------------------------------------------
// In process: one board in memory, the image on it, the waits out.

constexpr const char* kMemoryBoard = "[[board]]\ntype = 4\nchip = \"SST39SF040\"\n";

struct InProcess {
  InProcess() {
    kernel::SetSleepHook(&NoWait);
    vsim_configure(kMemoryBoard);
    image = Pattern();
    vsim_poke(0, 0, image.data(), kChipSize);
    image_path = Path("image.QVGR0220B");
    WriteFile(image_path, image);
  }
  Bytes image;
  std::string image_path;
};

InProcess& Shared() {
  static InProcess fixture;
  return fixture;
}

// An open session on board 0 for the loops over the flash operations.
struct OpenBoard {
  OpenBoard() { identity = session.open(0); }
  ~OpenBoard() { session.close(); }
  qvcli::BoardSession session;
  qvcli::BoardIdentity identity;
};

void PerByte(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChipSize);
  state.counters["ns_per_byte"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kChipSize * 1e-9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The driver's own share: the IO_READ calls of a verify through the driver's entry
// point, with nothing done with the answers but adding them up.
void BM_BareReadLoop(benchmark::State& state) {
  Shared();
  OpenBoard board;
  const qvflash::BoardBus bus = board.session.board().GetBus();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kChipSize; ++i)
      sum += static_cast<uint32_t>(bus.pfnIo(bus.dwPosition, IO_READ, 0, i, 0));
    benchmark::DoNotOptimize(sum);
  }
  PerByte(state);
}
BENCHMARK(BM_BareReadLoop)->Unit(benchmark::kMillisecond);

void BM_VerifyOps(benchmark::State& state) {
  InProcess& f = Shared();
  OpenBoard board;
  qvflash::FlashOps ops = board.session.ops(nullptr);
  for (auto _ : state) {
    if (!ops.verify(0, f.image).ok()) {
      state.SkipWithError("verify failed");
      break;
    }
  }
  PerByte(state);
}
BENCHMARK(BM_VerifyOps)->Unit(benchmark::kMillisecond);

// The whole verify command in process: the image read and digested, the board found,
// opened, identified (waits out), verified and closed.
void BM_VerifyCommand(benchmark::State& state) {
  InProcess& f = Shared();
  qvcli::Options options;
  options.command = "verify";
  options.boards = {0};
  options.image = f.image_path;
  qvcli::Console console(qvcli::ConsoleMode::quiet);
  for (auto _ : state) {
    qvcli::Json report;
    if (qvcli::run_on_board(options, 0, console, report) != 0) {
      state.SkipWithError("verify command failed");
      break;
    }
  }
  PerByte(state);
}
BENCHMARK(BM_VerifyCommand)->Unit(benchmark::kMillisecond);

// The parts of a read and of an equal write, one by one, for where their time goes.
void BM_ReadOps(benchmark::State& state) {
  Shared();
  OpenBoard board;
  qvflash::FlashOps ops = board.session.ops(nullptr);
  Bytes out(kChipSize);
  for (auto _ : state) {
    if (!ops.read(0, out).ok()) {
      state.SkipWithError("read failed");
      break;
    }
  }
  PerByte(state);
}
BENCHMARK(BM_ReadOps)->Unit(benchmark::kMillisecond);

void BM_Sha256(benchmark::State& state) {
  InProcess& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(qvflash::sha256_hex(f.image));
  PerByte(state);
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

// The backup of a run whose contents are new to the store: the file written beside its
// name, flushed to the disk, renamed, and its index line appended.
void BM_WriteBackup(benchmark::State& state) {
  InProcess& f = Shared();
  qvcli::BackupRecord record;
  record.board = 0;
  record.chip_id = "BFB7";
  record.command = "write";
  record.sha256 = qvflash::sha256_hex(f.image);
  for (auto _ : state) {
    record.time = std::time(nullptr);
    qvcli::BackupStore(qvcli::backup_folder()).add(record, f.image);
    state.PauseTiming();
    ForgetBackups();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_WriteBackup)->Unit(benchmark::kMillisecond)->UseRealTime();

// read's own work: the chip read twice, the two compared, the SHA-256 of the contents;
// beside it the whole read command in process (the board opened and closed, the file
// written and renamed), and two bare reads of the chip, the reference of an equal write.
void BM_ReadTwiceDigest(benchmark::State& state) {
  Shared();
  Rows rows(6);  // core wall, core CPU, command wall, command CPU, two reads, equal write
  const int rounds = Rounds(30);
  qvcli::Console console(qvcli::ConsoleMode::quiet);
  qvcli::Options read_options;
  read_options.command = "read";
  read_options.boards = {0};
  read_options.output = Path("read.bin");
  read_options.force = true;
  qvcli::Options write_options;
  write_options.command = "write";
  write_options.boards = {0};
  write_options.image = Shared().image_path;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      {
        OpenBoard board;
        qvflash::FlashOps ops = board.session.ops(nullptr);
        Bytes first(kChipSize);
        Bytes second(kChipSize);
        double cpu = CpuMs();
        Clock::time_point start = Clock::now();
        bool ok = ops.read(0, first).ok() && ops.read(0, second).ok() && first == second;
        const std::string digest = qvflash::sha256_hex(first);
        rows.values[0].push_back(Ms(Clock::now() - start));
        rows.values[1].push_back(CpuMs() - cpu);
        benchmark::DoNotOptimize(digest.data());

        start = Clock::now();
        ok = ok && ops.read(0, first).ok() && ops.read(0, second).ok();
        rows.values[4].push_back(Ms(Clock::now() - start));
        if (!ok) {
          state.SkipWithError("read failed");
          return;
        }
      }
      qvcli::Json report;
      double cpu = CpuMs();
      Clock::time_point start = Clock::now();
      if (qvcli::run_on_board(read_options, 0, console, report) != 0) {
        state.SkipWithError("read command failed");
        return;
      }
      rows.values[2].push_back(Ms(Clock::now() - start));
      rows.values[3].push_back(CpuMs() - cpu);

      qvcli::Json write_report;
      start = Clock::now();
      if (qvcli::run_on_board(write_options, 0, console, write_report) != 0 ||
          !write_report["plan"].value("equal", false)) {
        state.SkipWithError("equal write failed");
        return;
      }
      rows.values[5].push_back(Ms(Clock::now() - start));
      ForgetBackups();
    }
  }
  state.counters["read_twice_sha_ms"] = rows.median(0);
  state.counters["read_twice_sha_cpu_ms"] = rows.median(1);
  state.counters["read_command_ms"] = rows.median(2);
  state.counters["read_command_cpu_ms"] = rows.median(3);
  state.counters["two_reads_ms"] = rows.median(4);
  state.counters["write_equal_ms"] = rows.median(5);
  state.counters["write_equal_ratio"] = rows.median(5) / rows.median(4);
}
BENCHMARK(BM_ReadTwiceDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// ---------------------------------------------------------------------------------
// Whole processes.

// list on the emulator's default board, start to exit; beside it the same with the
// window's identification waits (--id-waits, 30 ms), the start and exit of the same
// binary doing nothing (--version), and flashrom's probe of its dummy programmer's
// emulated chip (the chip named, as list knows its chips from their IDs; skipped
// without flashrom).
void BM_ListProcess(benchmark::State& state) {
  Rows rows(5);  // list, --version, list's CPU, list --id-waits, flashrom's probe
  std::string problem;
  const int rounds = Rounds(15);
  const std::string flashrom = Flashrom();
  const std::string chip_file = Path("flashrom-probe.bin");
  WriteFile(chip_file, Erased());
  const std::vector<std::string> probe = {"-p", "dummy:emulate=SST25VF040.REMS,image=" + chip_file,
                                          "-c", "SST25VF040", "--flash-name"};
  Spawn(Cli(), {"list"}, "", 0, &problem);  // creates the default board's contents file
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      rows.values[0].push_back(Spawn(Cli(), {"list"}, "", 0, &problem, &rows.values[2]));
      rows.values[1].push_back(Spawn(Cli(), {"--version"}, "", 0, &problem));
      rows.values[3].push_back(Spawn(Cli(), {"--id-waits", "list"}, "", 0, &problem));
      if (!flashrom.empty()) rows.values[4].push_back(Spawn(flashrom, probe, "", 0, &problem));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["list_ms"] = rows.median(0);
  state.counters["list_id_waits_ms"] = rows.median(3);
  state.counters["version_ms"] = rows.median(1);
  state.counters["list_cpu_ms"] = rows.median(2);
  if (!flashrom.empty()) {
    state.counters["flashrom_probe_ms"] = rows.median(4);
    state.counters["flashrom_ratio"] = rows.median(0) / rows.median(4);
  }
}
BENCHMARK(BM_ListProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What a board's run costs before and after its chip work, part by part. As whole
// processes, each beside the others in the same rounds, on one board with no chip times
// holding the image: the start and exit (--version); the driver's load and search (list
// --search-only, less that); the board opened and identified (id, less that); a write of
// the image equal to the flash (the image read and digested, the double read, the plan);
// the same through one worker (-b all of one board: the parent's start and search and
// the worker's start beside it). In process, in the same rounds: the double read and
// its compare, the SHA-256 of 512 KiB, and the backup file of new contents (written,
// flushed, renamed, its index line appended).
void BM_BoardCosts(benchmark::State& state) {
  Shared();
  const std::string config = Configure("costs", 1, 0, 0);
  const Bytes image = Pattern();
  const std::string image_path = Path("costs-image.QVGR0220B");
  WriteFile(image_path, image);
  WriteFile(Contents("costs", 0), image);
  // version, search, id, equal write, one worker, double read, digest, backup file
  Rows rows(8);
  std::string problem;
  const int rounds = Rounds(15);
  qvcli::BackupRecord record;
  record.board = 0;
  record.chip_id = "BFB7";
  record.command = "write";
  record.sha256 = qvflash::sha256_hex(image);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      ForgetBackups();
      rows.values[0].push_back(Spawn(Cli(), {"--version"}, config, 0, &problem));
      rows.values[1].push_back(Spawn(Cli(), {"list", "--search-only"}, config, 0, &problem));
      rows.values[2].push_back(Spawn(Cli(), {"id", "-b", "0"}, config, 0, &problem));
      rows.values[3].push_back(Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem));
      rows.values[4].push_back(
          Spawn(Cli(), {"write", "-b", "all", image_path}, config, 0, &problem));
      {
        OpenBoard board;
        qvflash::FlashOps ops = board.session.ops(nullptr);
        Bytes first(kChipSize);
        Bytes second(kChipSize);
        Clock::time_point start = Clock::now();
        const bool same = ops.read(0, first).ok() && ops.read(0, second).ok() && first == second;
        rows.values[5].push_back(Ms(Clock::now() - start));
        if (!same) problem = "the double read failed";
        start = Clock::now();
        benchmark::DoNotOptimize(qvflash::sha256_hex(first));
        rows.values[6].push_back(Ms(Clock::now() - start));
      }
      record.time = std::time(nullptr);
      const Clock::time_point start = Clock::now();
      qvcli::BackupStore(qvcli::backup_folder()).add(record, image);
      rows.values[7].push_back(Ms(Clock::now() - start));
    }
  }
  ForgetBackups();
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["start_ms"] = rows.median(0);
  state.counters["driver_ms"] = rows.median(1) - rows.median(0);
  state.counters["identify_ms"] = rows.median(2) - rows.median(1);
  state.counters["equal_write_ms"] = rows.median(3);
  state.counters["worker_ms"] = rows.median(4) - rows.median(3);
  state.counters["read_twice_ms"] = rows.median(5);
  state.counters["sha256_ms"] = rows.median(6);
  state.counters["backup_file_ms"] = rows.median(7);
}
BENCHMARK(BM_BoardCosts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// write of an image that differs from the flash in one sector, on the realistic chip
// (20 us a byte program, 25 ms busy after an erase). Its reads: the backup's double
// read and the verify's read of the whole image, three reads of the chip, measured
// here in process in the same round.
// Beside it in each round the same write again, now of an image equal to the flash:
// the process, identification, backup and plan that every write pays.
void BM_WriteOneSectorRealChip(benchmark::State& state) {
  Shared();
  const std::string config =
      Configure("real", 1, static_cast<int>(kProgramUs), static_cast<int>(kSectorEraseMs));
  const Bytes image = Pattern();
  const Bytes before = OneSectorChanged(image);
  const std::string image_path = Path("real-image.QVGR0220B");
  WriteFile(image_path, image);
  Rows rows(4);  // write, three reads in process, equal write, the write's CPU
  std::string problem;
  const int rounds = Rounds(6);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      WriteFile(Contents("real", 0), before);
      ForgetBackups();
      rows.values[0].push_back(
          Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem, &rows.values[3]));
      rows.values[2].push_back(Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem));
      OpenBoard board;
      qvflash::FlashOps ops = board.session.ops(nullptr);
      Bytes out(kChipSize);
      const Clock::time_point start = Clock::now();
      for (int read = 0; read < 3; ++read) ops.read(0, out);
      rows.values[1].push_back(Ms(Clock::now() - start));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const double wall = rows.median(0);
  const double reads = rows.median(1);
  const double budget = kSectorSize * kProgramUs / 1000 + kSectorEraseMs;  // 106.92 ms
  state.counters["wall_ms"] = wall;
  state.counters["three_reads_ms"] = reads;
  state.counters["budget_ms"] = budget;
  state.counters["programs"] = NotBlank(image, kChangedSector, kChangedSector + kSectorSize);
  state.counters["ratio"] = (wall - reads) / budget;
  state.counters["equal_write_ms"] = rows.median(2);
  state.counters["cpu_ms"] = rows.median(3);
}
BENCHMARK(BM_WriteOneSectorRealChip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// write of a 512 KiB image whose every other sector is 0xFF onto an erased realistic
// chip: nothing to erase, one program for each byte that is not 0xFF.
void BM_WriteHalfBlankRealChip(benchmark::State& state) {
  const std::string config =
      Configure("real", 1, static_cast<int>(kProgramUs), static_cast<int>(kSectorEraseMs));
  Bytes image = Pattern();
  for (uint32_t i = 0; i < kChipSize; ++i) {
    if ((i / kSectorSize) % 2 == 1)
      image[i] = 0xFF;
    else if (image[i] == 0xFF)
      image[i] = 0x5A;  // exactly half the image needs programming
  }
  const std::string image_path = Path("half-image.QVGR0220B");
  WriteFile(image_path, image);
  std::vector<double> walls;
  std::vector<double> cpu;
  std::string problem;
  const int rounds = Rounds(3);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      WriteFile(Contents("real", 0), Erased());
      ForgetBackups();
      walls.push_back(Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem, &cpu));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const uint32_t programs = NotBlank(image, 0, kChipSize);
  const double budget = programs * kProgramUs / 1000;
  state.counters["wall_ms"] = Median(walls);
  state.counters["programs"] = programs;
  state.counters["budget_ms"] = budget;
  state.counters["ratio"] = Median(walls) / budget;
  state.counters["cpu_ms"] = Median(cpu);
}
BENCHMARK(BM_WriteHalfBlankRealChip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// erase as whole processes, the chip's contents new to the store beside contents that
// the store holds already: the second writes no backup file.
void BM_EraseStoredContents(benchmark::State& state) {
  const std::string config = Configure("stored", 1, 0, 0);
  const Bytes contents = Pattern();
  const std::string folder = g_work + "/state/qvflash/backups";
  const auto files = [&] {
    int count = 0;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
      count += entry.path().extension() == ".bin" ? 1 : 0;
    return count;
  };
  Rows rows(2);
  int written_when_stored = 0;
  std::string problem;
  const int rounds = Rounds(9);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      ForgetBackups();
      WriteFile(Contents("stored", 0), contents);
      rows.values[0].push_back(Spawn(Cli(), {"erase", "-b", "0"}, config, 0, &problem));
      const int before = files();
      WriteFile(Contents("stored", 0), contents);
      rows.values[1].push_back(Spawn(Cli(), {"erase", "-b", "0"}, config, 0, &problem));
      written_when_stored += files() - before;
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["new_ms"] = rows.median(0);
  state.counters["stored_ms"] = rows.median(1);
  state.counters["files_written_when_stored"] = written_when_stored;
}
BENCHMARK(BM_EraseStoredContents)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// write of an image equal to the flash as whole processes, beside read (which reads the
// chip twice and writes its file) in the same rounds.
void BM_WriteEqualProcess(benchmark::State& state) {
  const std::string config =
      Configure("real", 1, static_cast<int>(kProgramUs), static_cast<int>(kSectorEraseMs));
  const Bytes image = Pattern();
  const std::string image_path = Path("real-image.QVGR0220B");
  WriteFile(image_path, image);
  WriteFile(Contents("real", 0), image);
  Rows rows(2);
  std::string problem;
  const int rounds = Rounds(12);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      ForgetBackups();
      rows.values[0].push_back(Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem));
      rows.values[1].push_back(Spawn(Cli(),
                                     {"read", "-b", "0", "-o", Path("read-process.bin"), "--force"},
                                     config, 0, &problem));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["write_ms"] = rows.median(0);
  state.counters["read_ms"] = rows.median(1);
  state.counters["ratio"] = rows.median(0) / rows.median(1);
}
BENCHMARK(BM_WriteEqualProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// write of an image that differs in one sector on four realistic boards at once (-b all,
// one worker each) beside the same write on one of them, in the same rounds.
void BM_WriteFourBoardsRealChip(benchmark::State& state) {
  const std::string config =
      Configure("realfour", 4, static_cast<int>(kProgramUs), static_cast<int>(kSectorEraseMs));
  const Bytes image = Pattern();
  const Bytes before = OneSectorChanged(image);
  const std::string image_path = Path("realfour-image.QVGR0220B");
  WriteFile(image_path, image);
  Rows rows(2);  // four boards, one board
  std::string problem;
  const int rounds = Rounds(6);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      for (int board = 0; board < 4; ++board) WriteFile(Contents("realfour", board), before);
      ForgetBackups();
      rows.values[0].push_back(
          Spawn(Cli(), {"write", "-b", "all", image_path}, config, 0, &problem));
      WriteFile(Contents("realfour", 0), before);
      ForgetBackups();
      rows.values[1].push_back(Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["four_ms"] = rows.median(0);
  state.counters["one_ms"] = rows.median(1);
  state.counters["ratio"] = rows.median(0) / rows.median(1);
}
BENCHMARK(BM_WriteFourBoardsRealChip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// auto on four boards at once (one worker each) beside auto on one of them, every run a
// whole compare, erase, program and verify: the boards are given the other image first.
void BM_AutoFourBoards(benchmark::State& state) {
  const std::string config = Configure("four", 4, 0, 0);
  const Bytes images[2] = {Pattern(), Random(13)};
  const std::string paths[2] = {Path("four-a.QVGR0220B"), Path("four-b.QVGR0220B")};
  WriteFile(paths[0], images[0]);
  WriteFile(paths[1], images[1]);
  Rows rows(4);  // four boards, one board, and their CPU
  std::string problem;
  const int rounds = Rounds(8);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      const int next = round % 2;
      for (int board = 0; board < 4; ++board) WriteFile(Contents("four", board), images[1 - next]);
      ForgetBackups();
      rows.values[0].push_back(
          Spawn(Cli(), {"auto", "-b", "all", paths[next]}, config, 0, &problem, &rows.values[2]));
      WriteFile(Contents("four", 0), images[1 - next]);
      ForgetBackups();
      rows.values[1].push_back(
          Spawn(Cli(), {"auto", "-b", "0", paths[next]}, config, 0, &problem, &rows.values[3]));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["four_ms"] = rows.median(0);
  state.counters["one_ms"] = rows.median(1);
  state.counters["four_cpu_ms"] = rows.median(2);
  state.counters["one_cpu_ms"] = rows.median(3);
  state.counters["ratio"] = rows.median(0) / rows.median(1);
}
BENCHMARK(BM_AutoFourBoards)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Beside flashrom's dummy programmer (an emulated SST25VF040 whose flash is a file),
// both on the same contents and the same image: ours with no program or erase time.
enum class Case { one_sector, equal, new_image };

void FlashromCase(benchmark::State& state, Case which) {
  const std::string flashrom = Flashrom();
  if (flashrom.empty()) {
    state.SkipWithError("flashrom is not installed");
    return;
  }
  const std::string config = Configure("fast", 1, 0, 0);
  const Bytes image = which == Case::new_image ? Random(7) : Pattern();
  const Bytes before = which == Case::one_sector ? OneSectorChanged(image)
                       : which == Case::equal    ? image
                                                 : Erased();
  const std::string image_path = Path("fast-image.QVGR0220B");
  const std::string chip_file = Path("flashrom-chip.bin");
  WriteFile(image_path, image);
  const std::string programmer = "dummy:emulate=SST25VF040.REMS,image=" + chip_file;
  Rows rows(4);  // ours, flashrom, and their CPU
  std::string problem;
  const int rounds = Rounds(5);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      WriteFile(Contents("fast", 0), before);
      ForgetBackups();
      rows.values[0].push_back(
          Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem, &rows.values[2]));
      WriteFile(chip_file, before);
      rows.values[1].push_back(Spawn(flashrom,
                                     {"-p", programmer, "-c", "SST25VF040", "-w", image_path}, "",
                                     0, &problem, &rows.values[3]));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  state.counters["ours_ms"] = rows.median(0);
  state.counters["flashrom_ms"] = rows.median(1);
  state.counters["ratio"] = rows.median(0) / rows.median(1);
  state.counters["ours_cpu_ms"] = rows.median(2);
  state.counters["flashrom_cpu_ms"] = rows.median(3);
}

void BM_FlashromOneSector(benchmark::State& state) { FlashromCase(state, Case::one_sector); }
BENCHMARK(BM_FlashromOneSector)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_FlashromEqual(benchmark::State& state) { FlashromCase(state, Case::equal); }
BENCHMARK(BM_FlashromEqual)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
void BM_FlashromNewImage(benchmark::State& state) { FlashromCase(state, Case::new_image); }
BENCHMARK(BM_FlashromNewImage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Reading an image as Intel HEX: 512 KiB of data in 16-byte records with an extended
// linear address record every 64 KiB, as compilers and srec_cat write them (about
// 1.4 MB of text). Goal: at most 5 ms.
std::string IhexText(const Bytes& data, uint32_t start = 0) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(data.size() * 45 / 16 + 64);
  const auto record = [&](uint8_t type, uint32_t address, const uint8_t* bytes, size_t length) {
    uint8_t sum = static_cast<uint8_t>(length + (address >> 8) + address + type);
    text += ':';
    const auto put = [&](uint8_t b) {
      text += kDigits[b >> 4];
      text += kDigits[b & 15];
    };
    put(static_cast<uint8_t>(length));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (size_t i = 0; i < length; ++i) {
      put(bytes[i]);
      sum = static_cast<uint8_t>(sum + bytes[i]);
    }
    put(static_cast<uint8_t>(0x100 - sum));
    text += "\r\n";
  };
  uint32_t upper = UINT32_MAX;
  for (size_t i = 0; i < data.size(); i += 16) {
    const auto address = static_cast<uint32_t>(start + i);
    if (address >> 16 != upper) {
      upper = address >> 16;
      const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
      record(4, 0, value, 2);
    }
    record(0, address & 0xFFFF, data.data() + i, std::min<size_t>(16, data.size() - i));
  }
  record(1, 0, nullptr, 0);
  return text;
}

void BM_ParseIhex512K(benchmark::State& state) {
  const std::string text = IhexText(Random(7));
  const std::span<const uint8_t> content(reinterpret_cast<const uint8_t*>(text.data()),
                                         text.size());
  for (auto _ : state) {
    qvflash::Image image = qvflash::read_image_content(content, std::nullopt, 0, "bench.hex");
    benchmark::DoNotOptimize(image.ranges.data());
  }
  state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ParseIhex512K)->Unit(benchmark::kMillisecond);

// write of a 16-byte Intel HEX patch onto the realistic chip, in the middle of the
// changed sector and needing an erase: one sector erase, the patch's programs and those
// of the sector's other bytes, put back. Its reads: the backup's double read of the chip
// and the verify's read of that one sector, measured in process in the same round (the
// identification has no fixed waits to take out). Goal: at most 1.10 x the budget.
void BM_WriteHexPatchRealChip(benchmark::State& state) {
  Shared();
  const std::string config =
      Configure("patch", 1, static_cast<int>(kProgramUs), static_cast<int>(kSectorEraseMs));
  const Bytes before = Pattern();
  constexpr uint32_t kPatchAt = kChangedSector + 0x800;
  const Bytes patch(16, 0xFE);  // above most bytes of the pattern: it sets bits, so it erases
  const std::string text = IhexText(patch, kPatchAt);
  const std::string image_path = Path("patch.hex");
  WriteFile(image_path, Bytes(text.begin(), text.end()));
  Bytes after = before;
  std::copy(patch.begin(), patch.end(), after.begin() + kPatchAt);
  const uint32_t sector = kPatchAt / kSectorSize * kSectorSize;
  Rows rows(3);  // write, its reads in process, the write's CPU
  std::string problem;
  const int rounds = Rounds(6);
  for (auto _ : state) {
    for (int round = 0; round < rounds && problem.empty(); ++round) {
      WriteFile(Contents("patch", 0), before);
      ForgetBackups();
      rows.values[0].push_back(
          Spawn(Cli(), {"write", "-b", "0", image_path}, config, 0, &problem, &rows.values[2]));
      std::ifstream contents(Contents("patch", 0), std::ios::binary);
      const Bytes written((std::istreambuf_iterator<char>(contents)),
                          std::istreambuf_iterator<char>());
      if (written != after) problem = "the patch did not leave the chip as it should";
      OpenBoard board;
      qvflash::FlashOps ops = board.session.ops(nullptr);
      Bytes out(kChipSize);
      const Clock::time_point start = Clock::now();
      ops.read(0, out);
      ops.read(0, out);
      ops.read(sector, std::span<uint8_t>(out).first(kSectorSize));
      rows.values[1].push_back(Ms(Clock::now() - start));
    }
  }
  if (!problem.empty()) {
    state.SkipWithError(problem.c_str());
    return;
  }
  const double wall = rows.median(0);
  const double reads = rows.median(1);
  const uint32_t programs = NotBlank(after, sector, sector + kSectorSize);
  const double budget = kSectorEraseMs + programs * kProgramUs / 1000;
  state.counters["wall_ms"] = wall;
  state.counters["reads_ms"] = reads;
  state.counters["budget_ms"] = budget;
  state.counters["programs"] = programs;
  state.counters["ratio"] = (wall - reads) / budget;
  state.counters["cpu_ms"] = rows.median(2);
}
BENCHMARK(BM_WriteHexPatchRealChip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  g_bin = kernel::ExecutableDirectory();
  char folder[] = "/tmp/qv-cli-bench.XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_work = folder;
  // The in-process commands keep their backups there too; this process's emulator is
  // configured by vsim_configure alone.
  ::setenv("XDG_STATE_HOME", (g_work + "/state").c_str(), 1);
  ::unsetenv("VORNIQ_SIM_CONFIG");
  ::unsetenv("VORNIQ_SIM_TRACE");
  // The allocator as the program sets it up, so that the commands run here in process
  // meet the heap they meet there.
  qvcli::keep_buffers_in_heap();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(g_work, ignored);
  return 0;
}
