// qvflash-cli from outside: the real binary, run as a child process against the
// emulator with an environment of its own (a fresh folder per test holding the
// configuration, the contents files, the state folder and the trace), its standard
// output, standard error and exit status taken as a script would take them, and the
// emulator's trace and contents files read afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/flash/journal.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChipSize = 128 * 1024;  // the SST39SF010A of every board here
constexpr uint32_t kSector = 4096;

// Flash contents that no erase leaves by accident: never 0xFF, and never 0x00, so that
// every byte still has a 1 to clear.
Bytes Pattern(size_t size, unsigned seed = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(1 + (i * 37 + (i >> 9) + seed) % 250);
  return bytes;
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Byte strings compared with the first difference named, rather than both printed whole.
::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected";
  const auto differs = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (differs.first == actual.end()) return ::testing::AssertionSuccess();
  char text[80];
  std::snprintf(text, sizeof(text), "at 0x%05zX: 0x%02X where 0x%02X was expected",
                static_cast<size_t>(differs.first - actual.begin()), *differs.first,
                *differs.second);
  return ::testing::AssertionFailure() << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Sha256(const Bytes& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text;
  char hex[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(hex, sizeof(hex), "%02x", digest[i]);
    text += hex;
  }
  return text;
}

// Polls until ready answers true; false after the limit, a minute unless told (a guard
// against a hang, never a measurement).
bool WaitFor(const std::function<bool()>& ready,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The children of a process, from /proc.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadText("/proc/" + std::string(entry->d_name) + "/stat");
    // pid (name) state ppid ...: the name may hold anything but ends at the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent)
      children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// The worker of a several-board run that works on board index.
pid_t WorkerFor(pid_t parent, int index) {
  for (pid_t pid : ChildrenOf(parent)) {
    std::string cmdline = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find("--worker") != std::string::npos &&
        cmdline.find(" -b " + std::to_string(index) + " ") != std::string::npos)
      return pid;
  }
  return -1;
}

struct Result {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string binary = QVFLASH_CLI;
  bool trace = true;                // the emulator writes its trace
  bool library_path = true;         // LD_LIBRARY_PATH passed on as the test has it
  std::string input = "/dev/null";  // what standard input opens
  const Bytes* piped = nullptr;     // else these bytes, through a pipe, as `cat FILE |` gives them
  std::vector<std::string> environment = {};  // further NAME=VALUE entries
  int stdout_fd = -1;  // standard output: this descriptor, else a file of the test's
  // How long the run may take before it is killed and failed: a hang must fail, not
  // block the suite.
  std::chrono::seconds limit = std::chrono::seconds(60);
};

// The board of most cases: a GRB1A (type 3) with an SST39SF010A, its flash in
// board<position>.bin beside the configuration.
std::string Board(int position, const std::string& extra = "") {
  return "[[board]]\nposition = " + std::to_string(position) +
         "\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board" + std::to_string(position) +
         ".bin\"\n" + extra;
}

// One IO_WRITE of the trace.
struct Cycle {
  uint32_t address;
  uint32_t data;
  bool operator==(const Cycle&) const = default;
};

void PrintTo(const Cycle& cycle, std::ostream* os) {
  char text[32];
  std::snprintf(text, sizeof(text), "%04X:%02X", cycle.address, cycle.data);
  *os << text;
}

// The command cycles of the chip's erases, as the datasheets give them.
std::vector<Cycle> SectorErase(uint32_t sector) {
  return {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80},
          {0x5555, 0xAA}, {0x2AAA, 0x55}, {sector, 0x30}};
}
std::vector<Cycle> ChipErase() {
  return {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80},
          {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x10}};
}
// The identification's writes: into identification mode, and back to the array.
std::vector<Cycle> IdentificationWrites() {
  return {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90},
          {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xF0}};
}

std::string Call(int position, int opcode, uint32_t address, uint32_t data, uint32_t answer) {
  char text[96];
  std::snprintf(text, sizeof(text), "IO_STATUS %d %d 0 0x%x 0x%x -> 0x%x", position, opcode,
                address, data, answer);
  return text;
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-cli-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  fs::path BoardFile(int position = 0) const {
    return Path("board" + std::to_string(position) + ".bin");
  }
  fs::path Backups() const { return Path("state/qvflash/backups"); }

  void Configure(const std::string& toml) const { std::ofstream(Path("sim.toml")) << toml; }

  Bytes Contents(int position = 0) const { return ReadBytes(BoardFile(position)); }
  void SetContents(const Bytes& bytes, int position = 0) const {
    WriteBytes(BoardFile(position), bytes);
  }
  std::string Image(const Bytes& bytes, const std::string& name = "image.bin") const {
    WriteBytes(Path(name), bytes);
    return Path(name).string();
  }

  std::vector<std::string> Trace() const { return Lines(ReadText(Path("trace"))); }

  // The backups' files (the index beside them left out).
  std::vector<fs::path> BackupFiles() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Backups(), error))
      if (entry.path().extension() == ".bin") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  // The test's own environment, without anything that would point a child at another
  // configuration, state folder or trace.
  std::vector<std::string> Environment(const RunOptions& options) const {
    std::vector<std::string> env;
    const std::vector<std::string> replaced = {
        "VORNIQ_SIM_CONFIG=", "VORNIQ_SIM_TRACE=", "XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "HOME=",
        "LD_LIBRARY_PATH="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const bool drop = std::any_of(replaced.begin(), replaced.end(), [&](const std::string& key) {
        return text.compare(0, key.size(), key) == 0;
      });
      if (!drop) env.push_back(text);
    }
    env.push_back("VORNIQ_SIM_CONFIG=" + Path("sim.toml").string());
    if (options.trace) env.push_back("VORNIQ_SIM_TRACE=" + Path("trace").string());
    env.push_back("XDG_STATE_HOME=" + Path("state").string());
    env.push_back("XDG_CONFIG_HOME=" + Path("config").string());
    env.push_back("HOME=" + Path("home").string());
    if (options.library_path && std::getenv("LD_LIBRARY_PATH") != nullptr)
      env.push_back(std::string("LD_LIBRARY_PATH=") + std::getenv("LD_LIBRARY_PATH"));
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    return env;
  }

  pid_t Start(const std::vector<std::string>& args, const RunOptions& options = {}) {
    // The emulator appends to its trace (every worker of a run adds its lines): each run
    // starts the file afresh, so that Trace() is the conversation of the latest run.
    if (options.trace) fs::remove(Path("trace"));
    std::vector<std::string> env = Environment(options);
    std::vector<std::string> argv_text = {"qvflash-cli"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    ++runs_;
    limit_ = options.limit;
    const std::string out = Path("out." + std::to_string(runs_)).string();
    const std::string err = Path("err." + std::to_string(runs_)).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipe_fds[2] = {-1, -1};
    if (options.piped != nullptr) {
      EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, options.input.c_str(), O_RDONLY | O_NOCTTY, 0);
    }
    if (options.stdout_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << options.binary << ": " << std::strerror(error);
    if (options.piped != nullptr) {
      ::close(pipe_fds[0]);
      // Fed from a thread, as a pipe of more than its buffer takes: the run reads while
      // it is written. A run that stops reading early gets EPIPE, not the test a SIGPIPE.
      feeder_ = std::thread([fd = pipe_fds[1], bytes = *options.piped] {
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        size_t done = 0;
        while (done < bytes.size()) {
          const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (written <= 0 && errno != EINTR) break;
          if (written > 0) done += static_cast<size_t>(written);
        }
        ::close(fd);
        const timespec none = {0, 0};
        sigtimedwait(&pipe_signal, nullptr, &none);  // a SIGPIPE of a run that stopped reading
      });
    }
    return error == 0 ? pid : -1;
  }

  // Waits for the run, killing it after its limit.
  Result Finish(pid_t pid) {
    Result result;
    if (pid < 0) {
      if (feeder_.joinable()) feeder_.join();  // its pipe has no reader: it ends at once
      return result;
    }
    int status = 0;
    const bool ended = WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit_);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the run did not end within " << limit_.count() << " s";
    }
    if (feeder_.joinable()) feeder_.join();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadText(Path("out." + std::to_string(runs_)));
    result.err = ReadText(Path("err." + std::to_string(runs_)));
    return result;
  }

  Result Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    return Finish(Start(args, options));
  }

  // The report of a --json run; a failed assertion when there is none.
  static Json Report(const Result& result) {
    const Json report = Json::parse(result.out, nullptr, false);
    EXPECT_TRUE(report.is_object()) << "no JSON report on standard output:\n"
                                    << result.out << "\nstderr:\n"
                                    << result.err;
    return report.is_object() ? report : Json::object();
  }

  fs::path dir_;
  int runs_ = 0;
  std::chrono::seconds limit_{60};  // the latest run's
  std::thread feeder_;              // writes a run's piped standard input
};

// The window's conversation around every run on a board: the open after a search, the
// access begin, mode 1 and the identification of an SST39SF010A (its IDs read twice); at the very
// end mode 0, the access end and the close.
void ExpectConversation(const std::vector<std::string>& trace, int position = 0) {
  const std::string p = std::to_string(position);
  const auto open = std::find(trace.begin(), trace.end(), "BDOpen " + p + " 3 1 -> 128");
  ASSERT_NE(open, trace.end()) << "the board was never opened";
  const auto search = std::find(trace.begin(), open, "BDSearch -> 128");
  EXPECT_NE(search, open) << "no search before the open";
  EXPECT_NE(std::find(search, open, "BDDetailInfo " + p + " -> 128"), open);
  const std::vector<std::string> opening = {
      "IO_STATUS2 " + p + " 3 15 0 0 0 -> 0", Call(position, 113, 0, 1, 0),
      Call(position, 112, 0x5555, 0xaa, 0),   Call(position, 112, 0x2aaa, 0x55, 0),
      Call(position, 112, 0x5555, 0x90, 0),   Call(position, 111, 0, 0, 0xbf),
      Call(position, 111, 1, 0, 0xb5),        Call(position, 111, 0, 0, 0xbf),
      Call(position, 111, 1, 0, 0xb5),        Call(position, 112, 0x5555, 0xaa, 0),
      Call(position, 112, 0x2aaa, 0x55, 0),   Call(position, 112, 0x5555, 0xf0, 0),
  };
  ASSERT_GE(trace.end() - open, static_cast<long>(opening.size()) + 1);
  EXPECT_EQ(std::vector<std::string>(open + 1, open + 1 + static_cast<long>(opening.size())),
            opening);
  const std::vector<std::string> closing = {Call(position, 113, 0, 0, 0),
                                            "IO_STATUS2 " + p + " 3 14 0 0 0 -> 0", "BDClose " + p};
  ASSERT_GE(trace.size(), closing.size());
  EXPECT_EQ(std::vector<std::string>(trace.end() - static_cast<long>(closing.size()), trace.end()),
            closing)
      << "the board was not closed as the window closes it";
}

// The IO_WRITE cycles of a trace, in order.
std::vector<Cycle> Writes(const std::vector<std::string>& trace) {
  std::vector<Cycle> cycles;
  for (const std::string& line : trace) {
    int position = 0;
    unsigned address = 0;
    unsigned data = 0;
    if (std::sscanf(line.c_str(), "IO_STATUS %d 112 0 0x%x 0x%x", &position, &address, &data) == 3)
      cycles.push_back({address, data});
  }
  return cycles;
}

// How many calls of an IO_STATUS opcode the trace holds.
size_t Count(const std::vector<std::string>& trace, int opcode, int position = 0) {
  const std::string prefix =
      "IO_STATUS " + std::to_string(position) + " " + std::to_string(opcode) + " ";
  return static_cast<size_t>(std::count_if(
      trace.begin(), trace.end(),
      [&](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; }));
}

constexpr int kRead = 111;
constexpr int kProgram = 114;

std::vector<Cycle> Concat(std::vector<Cycle> first, const std::vector<Cycle>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// ---------------------------------------------------------------------------------------
// Each command's main path.

enum class Flash { erased, pattern };
enum class ImageKind { none, pattern, other };
enum class After { unchanged, erased, image };

struct CommandRow {
  const char* name;
  const char* args;  // split at spaces; IMAGE and OUT stand for the files
  Flash before;
  ImageKind image;
  After after;
  size_t chip_erases;
  size_t programs;
  std::optional<size_t> reads;  // IO_READ calls, where the command fixes them
  bool backup;                  // one backup of the flash as it was
  const char* says;             // on standard output
};

void PrintTo(const CommandRow& row, std::ostream* os) { *os << row.name; }

class CommandTest : public CliTest, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(CommandTest, MainPath) {
  const CommandRow& row = GetParam();
  Configure(Board(0));
  const Bytes before = row.before == Flash::pattern ? Pattern(kChipSize) : Bytes(kChipSize, 0xFF);
  SetContents(before);
  const Bytes image = row.image == ImageKind::pattern ? Pattern(kChipSize) : Pattern(kChipSize, 99);
  std::vector<std::string> args = Words(row.args);
  for (std::string& arg : args) {
    if (arg == "IMAGE") arg = Image(image);
    if (arg == "OUT") arg = Path("out.bin").string();
  }

  const Result result = Run(args);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(row.says), std::string::npos) << result.out;

  const std::vector<std::string> trace = Trace();
  ExpectConversation(trace);
  const std::vector<Cycle> writes = Writes(trace);
  std::vector<Cycle> expected = IdentificationWrites();
  for (size_t i = 0; i < row.chip_erases; ++i) expected = Concat(expected, ChipErase());
  EXPECT_EQ(writes, expected);
  EXPECT_EQ(Count(trace, kProgram), row.programs);
  if (row.reads) {
    EXPECT_EQ(Count(trace, kRead), *row.reads);
  }

  switch (row.after) {
    case After::unchanged:
      EXPECT_TRUE(SameBytes(Contents(), before));
      break;
    case After::erased:
      EXPECT_TRUE(SameBytes(Contents(), Bytes(kChipSize, 0xFF)));
      break;
    case After::image:
      EXPECT_TRUE(SameBytes(Contents(), image));
      break;
  }
  if (row.name == std::string("read")) {
    EXPECT_TRUE(SameBytes(ReadBytes(Path("out.bin")), before));
  }

  const std::vector<fs::path> backups = BackupFiles();
  if (row.backup) {
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(SameBytes(ReadBytes(backups[0]), before))
        << "the backup is not the flash before the run";
    EXPECT_EQ(backups[0].filename(), Sha256(before) + ".bin");
  } else {
    EXPECT_TRUE(backups.empty());
  }
}

// Identification reads the 2 ID bytes twice, then 0 to 255 to see the board still
// answers; a read reads the chip twice.
constexpr size_t kIdReads = 4 + 256;

// Columns: the flash before, the image, the flash after; chip erases, byte programs and
// reads in the trace (reads where the command fixes them); a backup; the summary.
const CommandRow kCommandRows[] = {
    {"id", "id -b 0", Flash::pattern, ImageKind::none, After::unchanged, 0, 0, kIdReads, false,
     "chip BFB5 SST39SF010A, 128 KiB"},
    {"read", "read -b 0 -o OUT", Flash::pattern, ImageKind::none, After::unchanged, 0, 0,
     kIdReads + 2 * kChipSize, false, "128 KiB read twice (both reads equal) into"},
    {"blank_check", "blank-check -b 0", Flash::erased, ImageKind::none, After::unchanged, 0, 0,
     kIdReads + kChipSize, false, "blank"},
    {"erase", "erase -b 0", Flash::pattern, ImageKind::none, After::erased, 1, 0, std::nullopt,
     true, "chip erased in"},
    // The backup before a program or an Auto Run is the erase's; the JSON report's test
    // looks at it too.
    {"program", "program -b 0 --no-backup IMAGE", Flash::erased, ImageKind::other, After::image, 0,
     kChipSize, kIdReads + kChipSize, false, "programmed 131072 bytes in"},
    // Onto a chip that holds the image already: the backup is those bytes, named by their
    // digest, which is the image's.
    {"program_its_own_image", "program -b 0 IMAGE", Flash::pattern, ImageKind::pattern,
     After::image, 0, kChipSize, std::nullopt, true, "programmed 131072 bytes in"},
    {"verify", "verify -b 0 IMAGE", Flash::pattern, ImageKind::pattern, After::unchanged, 0, 0,
     kIdReads + kChipSize, false, "131072 bytes verified"},
    // Compare (the first byte differs), erase and its two polls, program and read-back,
    // verify.
    {"auto_differs", "auto -b 0 --no-backup IMAGE", Flash::pattern, ImageKind::other, After::image,
     1, kChipSize, kIdReads + 1 + 2 + 2 * kChipSize, false, "programmed 131072 bytes in"},
    {"auto_same", "auto -b 0 IMAGE", Flash::pattern, ImageKind::pattern, After::unchanged, 0, 0,
     kIdReads + kChipSize, false, "written before"},
};

INSTANTIATE_TEST_SUITE_P(Cli, CommandTest, ::testing::ValuesIn(kCommandRows),
                         [](const ::testing::TestParamInfo<CommandRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CliTest, ListShowsEveryBoardWithIndexAndPosition) {
  // An old-revision GRB2A, a board of a type the tool does not know, and a GRB4A with an
  // AMD chip: the unknown one is listed but gets no index.
  Configure(
      "[[board]]\nposition = 0\ntype = 4\nversion = -1\nchip = \"SST39SF010A\"\n"
      "[[board]]\nposition = 1\ntype = 77\n"
      "[[board]]\nposition = 2\ntype = 5\nchip = \"Am29F040B\"\n");
  const Result result = Run({"list", "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = Report(result);
  ASSERT_EQ(report["boards"].size(), 3u) << report.dump(2);
  const Json& first = report["boards"][0];
  EXPECT_EQ(first["index"], 0);
  EXPECT_EQ(first["position"], 0);
  EXPECT_EQ(first["label"], "GRB2A");
  EXPECT_EQ(first["model"], "QVGR0220A");
  EXPECT_EQ(first["chip"]["id"], "BFB5");
  EXPECT_EQ(first["chip"]["name"], "SST39SF010A");
  EXPECT_EQ(first["chip"]["size"], kChipSize);
  EXPECT_EQ(report["boards"][1]["usable"], false);
  EXPECT_TRUE(report["boards"][1]["index"].is_null());
  const Json& third = report["boards"][2];
  EXPECT_EQ(third["index"], 1);
  EXPECT_EQ(third["position"], 2);
  EXPECT_EQ(third["label"], "GRB4A");
  EXPECT_EQ(third["chip"]["id"], "01A4");
  EXPECT_EQ(third["chip"]["name"], "Am29F040B");
  // Only the usable boards were opened, each closed again.
  const std::vector<std::string> trace = Trace();
  EXPECT_NE(std::find(trace.begin(), trace.end(), "BDClose 0"), trace.end());
  EXPECT_EQ(std::find(trace.begin(), trace.end(), "BDOpen 1 3 1 -> 128"), trace.end());
  EXPECT_EQ(trace.back(), "BDClose 2");

  // Without --json: one line a board, the unknown one marked.
  const Result text = Run({"list"}, {.trace = false});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("not usable"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("QVGR0220A"), std::string::npos) << text.out;

  // -b 1 is the second usable board: driver position 2.
  const Result id = Run({"id", "-b", "1"});
  ASSERT_EQ(id.status, 0) << id.err;
  EXPECT_NE(id.out.find("Am29F040B"), std::string::npos) << id.out;
  const std::vector<std::string> id_trace = Trace();
  EXPECT_NE(std::find(id_trace.begin(), id_trace.end(), "BDOpen 2 3 1 -> 128"), id_trace.end());
  EXPECT_EQ(id_trace.back(), "BDClose 2");
}

TEST_F(CliTest, ReadToStandardOutput) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  const Result result = Run({"read", "-b", "0", "-o", "-"}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Bytes(result.out.begin(), result.out.end()), Pattern(kChipSize)));
}

TEST_F(CliTest, ReadKeepsAnExistingFileUnlessForced) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  WriteBytes(Path("out.bin"), {1, 2, 3});
  const Result kept = Run({"read", "-b", "0", "-o", "out.bin"}, {.trace = false});
  EXPECT_EQ(kept.status, 4);
  EXPECT_NE(kept.err.find("out.bin"), std::string::npos) << kept.err;
  EXPECT_TRUE(SameBytes(ReadBytes(Path("out.bin")), Bytes({1, 2, 3})));

  const Result forced = Run({"read", "-b", "0", "-o", "out.bin", "--force"}, {.trace = false});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_TRUE(SameBytes(ReadBytes(Path("out.bin")), Pattern(kChipSize)));
}

// What can be known without a board is checked before the first is opened and before
// any worker starts: the output's name and folder, and the image. A refusal reads as a
// board's run gives it, once, and no board is opened; -o FOLDER/ is made as mkdir -p
// makes it.
TEST_F(CliTest, FilesAreCheckedBeforeAnyBoardOrWorker) {
  Configure(Board(0) + Board(1));
  SetContents(Pattern(kChipSize, 0), 0);
  SetContents(Pattern(kChipSize, 1), 1);
  WriteBytes(Path("taken.bin"), {1, 2, 3});
  fs::create_directories(Path("dumps/old"));
  WriteBytes(Path("dumps/old/board1.bin"), {4, 5});
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // on standard error, once
  };
  const Case refused[] = {
      {{"read", "-b", "0", "-o", "taken.bin"},
       4,
       "qvflash-cli: board 0: taken.bin: exists already (--force replaces it)\n"},
      {{"read", "-b", "1", "-o", "nowhere/x.bin"},
       4,
       "board 1: nowhere/x.bin: cannot be written in its folder (No such file or directory)"},
      {{"read", "-b", "0", "-o", ""}, 2, "read -o needs a file name"},
      {{"read", "-b", "all", "-o", "taken.bin"}, 4, "qvflash-cli: taken.bin: is not a folder\n"},
      {{"read", "-b", "all", "-o", "dumps/old/"},
       4,
       "qvflash-cli: dumps/old/board1.bin: exists already (--force replaces it)\n"},
      {{"write", "-b", "all", "missing.bin"},
       4,
       "qvflash-cli: missing.bin: cannot be opened (No such file or directory)\n"},
      {{"verify", "-b", "0,1", "dumps/"}, 4, "qvflash-cli: dumps/: is not a regular file\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result result = Run(c.args);
    EXPECT_EQ(result.status, c.status) << result.err;
    const size_t first = result.err.find(c.says);
    EXPECT_NE(first, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(c.says, first + 1), std::string::npos) << "said twice\n"
                                                                     << result.err;
    const std::vector<std::string> trace = Trace();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& line) { return line.rfind("BDOpen", 0) == 0; }),
              0)
        << "a board was opened";
  }
  EXPECT_TRUE(SameBytes(ReadBytes(Path("taken.bin")), Bytes({1, 2, 3})));
  EXPECT_TRUE(SameBytes(ReadBytes(Path("dumps/old/board1.bin")), Bytes({4, 5})));

  // A folder that is not there is made, every part of it; one board's run puts its file
  // there as each board of several does.
  Result result = Run({"read", "-b", "all", "-o", "dumps/new/deeper/"}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(ReadBytes(Path("dumps/new/deeper/board0.bin")), Pattern(kChipSize, 0)));
  EXPECT_TRUE(SameBytes(ReadBytes(Path("dumps/new/deeper/board1.bin")), Pattern(kChipSize, 1)));
  result = Run({"read", "-b", "1", "-o", "one/", "--json"}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(ReadBytes(Path("one/board1.bin")), Pattern(kChipSize, 1)));
  EXPECT_EQ(Report(result)["output"]["path"], "one/board1.bin");
}

// Only a regular file is replaced by the file written beside it: a FIFO (as a device)
// gets the bytes where it is and stays a FIFO; a link is refused and stays a link.
TEST_F(CliTest, ReadIntoAFifoOrALinkNeverReplacesIt) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  const std::string fifo = Path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The read end is open before the run, so the tool's open does not wait; the reader
  // takes bytes until it has the chip or 20 s have passed (a FIFO replaced by a file
  // would otherwise leave it waiting for ever).
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(read_end, 0);
  Bytes received;
  std::thread reader([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buffer[65536];
    while (received.size() < kChipSize && std::chrono::steady_clock::now() < deadline) {
      const ssize_t got = ::read(read_end, buffer, sizeof(buffer));
      if (got > 0)
        received.insert(received.end(), buffer, buffer + got);
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const Result piped = Run({"read", "-b", "0", "-o", fifo, "--force"}, {.trace = false});
  reader.join();
  ::close(read_end);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_TRUE(SameBytes(received, Pattern(kChipSize)));
  struct stat info {};
  ASSERT_EQ(::lstat(fifo.c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  WriteBytes(Path("target.bin"), {1, 2, 3});
  ASSERT_EQ(::symlink(Path("target.bin").c_str(), Path("link.bin").c_str()), 0);
  const Result linked =
      Run({"read", "-b", "0", "-o", Path("link.bin"), "--force"}, {.trace = false});
  EXPECT_EQ(linked.status, 4);
  EXPECT_NE(linked.err.find("symbolic link"), std::string::npos) << linked.err;
  ASSERT_EQ(::lstat(Path("link.bin").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(SameBytes(ReadBytes(Path("target.bin")), Bytes({1, 2, 3})));
}

// A board whose cell answers differently on its second read: neither read is trusted.
TEST_F(CliTest, ReadsThatDisagreeWriteNothingAndEraseNothing) {
  Configure(Board(0, "[board.faults]\nunstable = [{ address = 0x345, mask = 0x10 }]\n"));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);

  const Result read = Run({"read", "-b", "0", "-o", "out.bin"}, {.trace = false});
  EXPECT_EQ(read.status, 1) << read.err;
  EXPECT_NE(read.err.find("0x00345"), std::string::npos) << read.err;
  EXPECT_FALSE(fs::exists(Path("out.bin")));
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_NE(entry.path().filename().string().rfind(".qvflash", 0), 0u) << entry.path();

  // The backup read of an erase disagrees: the chip is never erased.
  const Result erase = Run({"erase", "-b", "0", "--json"}, {.trace = false});
  EXPECT_EQ(erase.status, 1) << erase.err;
  const Json report = Report(erase);
  ASSERT_EQ(report["steps"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["steps"][0]["name"], "read");
  EXPECT_EQ(report["failure"]["status"], "reads disagree");
  EXPECT_EQ(report["failure"]["address"], 0x345);
  EXPECT_EQ(report["failure"]["expected"], before[0x345]);
  EXPECT_EQ(report["failure"]["found"], before[0x345] ^ 0x10);
  EXPECT_TRUE(SameBytes(Contents(), before));
  EXPECT_TRUE(BackupFiles().empty());
}

// ---------------------------------------------------------------------------------------
// The exit status, row by row.

struct StatusRow {
  const char* name;
  const char* extra;  // under the board's table of the configuration
  Flash before;
  const char* args;  // split at spaces; image.bin: the pattern with 0x1234 changed; zeros.bin
  int status;
  const char* says;  // on standard error; "" when it must say nothing there
  bool opens;        // the board was opened, and so must be closed properly
};

void PrintTo(const StatusRow& row, std::ostream* os) { *os << row.name; }

class ExitStatusTest : public CliTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ExitStatusTest, Row) {
  const StatusRow& row = GetParam();
  Configure(Board(0, row.extra));
  const Bytes before = row.before == Flash::pattern ? Pattern(kChipSize) : Bytes(kChipSize, 0xFF);
  SetContents(before);
  Bytes image = Pattern(kChipSize);
  image[0x1234] ^= 0x01;
  Image(image);
  Image(Bytes(1024, 0x00), "zeros.bin");

  const Result result = Run(Words(row.args));
  EXPECT_EQ(result.status, row.status) << result.err;
  // An empty text is found in anything: it stands for a quiet standard error.
  if (*row.says == '\0')
    EXPECT_EQ(result.err, "");
  else
    EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
  // Plain lines, never an uncaught exception or an assertion.
  EXPECT_EQ(result.err.find("terminate called"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("Assertion"), std::string::npos) << result.err;
  const std::vector<std::string> trace = Trace();
  if (row.opens) {
    ExpectConversation(trace);
  } else {
    EXPECT_EQ(std::find(trace.begin(), trace.end(), "BDOpen 0 3 1 -> 128"), trace.end());
  }
}

const char* const kStuckBit = "[board.faults]\nstuck_at_1 = [{ address = 0x40, mask = 0x01 }]\n";
// Writes 1 to 6 are the identification's; the 12th is the chip erase's last.
const char* const kEraseWriteFails = "[board.faults]\nwrite_fails_at = 12\n";
const char* const kRefuses = "[board.faults]\nrefuse_open = true\n";

// Columns: the faults, the flash, the command line, the status, what standard error
// says, whether the board was opened. The status table's further rows: BadFileTest (4),
// the tests below (3, 4: an existing output, an image too large, in use, no driver)
// and the interrupted program (130).
const StatusRow kStatusRows[] = {
    {"success", "", Flash::pattern, "id -b 0", 0, "", true},
    {"mismatch", "", Flash::pattern, "verify -b 0 image.bin", 1, "mismatch at 0x01234", true},
    {"program_failed_on_a_stuck_bit", kStuckBit, Flash::erased,
     "program -b 0 --no-backup zeros.bin", 1,
     "program failed at 0x00040: expected 0x00, found 0x01", true},
    {"erase_failed", kEraseWriteFails, Flash::pattern, "erase -b 0 --no-backup", 1, "erase failed",
     true},
    {"not_blank", "", Flash::pattern, "blank-check -b 0", 1,
     "131072 bytes are not 0xFF, the first at 0x00000", true},
    // The erase's own blank check finds the cell that no erase sets.
    {"erase_leaves_a_cell_stuck_at_0",
     "[board.faults]\nstuck_at_0 = [{ address = 0x777, mask = 0x10 }]\n", Flash::pattern,
     "erase -b 0 --no-backup", 1, "1 bytes are not 0xFF, the first at 0x00777", true},
    // Three tries a byte: a cell that ignores its first two programs still takes the third.
    {"weak_cell_takes_the_third_try", "[board.faults]\nweak = [{ address = 0x10, fails = 2 }]\n",
     Flash::erased, "program -b 0 --no-backup -q zeros.bin", 0, "", true},
    {"weak_cell_fails_three_tries", "[board.faults]\nweak = [{ address = 0x10, fails = 3 }]\n",
     Flash::erased, "program -b 0 --no-backup zeros.bin", 1,
     "program failed at 0x00010: expected 0x00, found 0xFF", true},
    {"no_command", "", Flash::pattern, "", 2, "command", false},
    {"no_board_given_of_two", "[[board]]\nposition = 1\ntype = 3\nchip = \"SST39SF010A\"\n",
     Flash::pattern, "id", 2, "-b is needed: 2 boards are there (0 GRB1A, 1 GRB1A)", false},
    {"one_board_needs_no_b", "", Flash::pattern, "id", 0, "", true},
    {"board_before_the_command", "", Flash::pattern, "--board=0 id", 0, "", true},
    {"typo_of_a_command", "", Flash::pattern, "wrte -b 0 image.bin", 2,
     "\"wrte\" is not a command: did you mean write?", false},
    {"unknown_option_named", "", Flash::pattern, "write -b 0 --sise 512K image.bin", 2,
     "unknown option \"--sise\" for write: did you mean --size?", false},
    {"list_takes_no_board", "", Flash::pattern, "list -b 0", 2, "list shows every board", false},
    {"help_of_a_command", "", Flash::pattern, "help write", 0, "", false},
    {"version", "", Flash::pattern, "-V", 0, "", false},
    {"board_index_out_of_range", "", Flash::pattern, "id -b 4", 2, "-b", false},
    {"unknown_command", "", Flash::pattern, "frobnicate", 2, "\"frobnicate\" is not a command",
     false},
    {"read_without_output", "", Flash::pattern, "read -b 0", 2, "output", false},
    {"no_such_board", "", Flash::pattern, "id -b 1", 3, "no such board", false},
    {"refused", kRefuses, Flash::pattern, "id -b 0", 3, "refused", false},
    {"image_missing", "", Flash::pattern, "verify -b 0 missing.bin", 4, "missing.bin", false},
    {"program_onto_a_chip_not_blank", "", Flash::pattern, "program -b 0 --no-backup image.bin", 1,
     "program failed at 0x01234: expected 0xB5, found 0xB4; not blank: erase first, or use write",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cli, ExitStatusTest, ::testing::ValuesIn(kStatusRows),
                         [](const ::testing::TestParamInfo<StatusRow>& info) {
                           return std::string(info.param.name);
                         });

// The help is written for people: no parser types beside the options, one example a
// command, the exit statuses once, in the top-level help; no command at all prints it.
TEST_F(CliTest, HelpIsWrittenForPeople) {
  Configure(Board(0));
  const std::vector<std::vector<std::string>> helps = {
      {"--help"}, {"help"}, {"help", "write"}, {"write", "--help"}, {"help", "read"}};
  for (const std::vector<std::string>& args : helps) {
    const Result result = Run(args, {.trace = false});
    SCOPED_TRACE(args.back());
    EXPECT_EQ(result.status, 0) << result.err;
    for (const char* internal : {"UINT", "TEXT", "REQUIRED", "kb(=1024b)", "POSITIVE"})
      EXPECT_EQ(result.out.find(internal), std::string::npos) << internal << "\n" << result.out;
    const bool top = args.size() == 1;
    EXPECT_EQ(result.out.find("Exit status") != std::string::npos, top) << result.out;
    if (!top) {
      EXPECT_NE(
          result.out.find("Example:\n  qvflash-cli " + (args[0] == "help" ? args[1] : args[0])),
          std::string::npos)
          << result.out;
      EXPECT_NE(result.out.find("--json"), std::string::npos) << "the global options are named";
    }
  }
  const Result bare = Run({}, {.trace = false});
  EXPECT_EQ(bare.status, 2);
  for (const char* command : {"list", "write", "diff", "help"})
    EXPECT_NE(bare.err.find(command), std::string::npos) << command << "\n" << bare.err;
}

// diff lists every differing range and maps the sectors a write would touch; verify
// --all counts every mismatch; a dry run maps its plan. Flash of the pattern, an image
// with a cleared bit in sector 1 (programmed only) and two set bits in sector 5 (erased).
TEST_F(CliTest, DiffVerifyAllAndTheDryRunMap) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  Bytes image = before;
  image[0x1010] = before[0x1010] & (before[0x1010] - 1);  // its lowest 1 cleared
  image[0x5000] = 0xFF;
  image[0x5001] = 0xFF;
  const std::string file = Image(image);
  ASSERT_NE(image[0x1010], before[0x1010]);

  const Result diff = Run({"diff", "-b", "0", file, "--json"}, {.trace = false});
  EXPECT_EQ(diff.status, 1) << diff.err;
  const Json record = Report(diff)["diff"];
  EXPECT_EQ(record["differing_bytes"], 3);
  ASSERT_EQ(record["ranges"].size(), 2u) << record.dump();
  EXPECT_EQ(record["ranges"][0], Json({{"start", 0x1010}, {"end", 0x1010}, {"bytes", 1}}));
  EXPECT_EQ(record["ranges"][1], Json({{"start", 0x5000}, {"end", 0x5001}, {"bytes", 2}}));
  const std::string map = record["sector_map"];
  ASSERT_EQ(map.size(), kChipSize / kSector);
  EXPECT_EQ(map.substr(0, 7), ".p...E.");
  EXPECT_TRUE(SameBytes(Contents(), before)) << "diff changed the chip";

  const Result verify = Run({"verify", "--all", "-b", "0", file, "--json"}, {.trace = false});
  EXPECT_EQ(verify.status, 1);
  const Json report = Report(verify);
  EXPECT_EQ(report["steps"][0]["mismatches"], 3);
  EXPECT_EQ(report["failure"]["address"], 0x1010);
  EXPECT_NE(verify.err.find("3 of 131072 bytes differ, the first at 0x01010"), std::string::npos)
      << verify.err;

  const Result plan = Run({"write", "-b", "0", "--dry-run", file}, {.trace = false});
  EXPECT_EQ(plan.status, 0) << plan.err;
  EXPECT_NE(plan.out.find("0x00000  .p...E.........."), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("32 sectors: 30 unchanged, 1 programmed only, 1 erased and programmed"),
            std::string::npos)
      << plan.out;
  EXPECT_TRUE(SameBytes(Contents(), before)) << "the dry run changed the chip";
}

// A fault during identification, or a board gone by its end, ends every command as a
// board problem: status 3, the address and the driver's answer said, no chip or model
// reported, nothing read, backed up, erased or programmed. The calls after the open are
// the access begin and mode 1 (1, 2), the writes into identification (3 to 5), the ID
// reads twice (6 to 9), the writes out of it (10 to 12), IO_VERSION of this GRB2A (13)
// and the reads of 0 to 255 (14 to 269).
TEST_F(CliTest, IdentificationFaultsEndTheRunBeforeAnythingIsRead) {
  struct Row {
    const char* name;
    const char* fault;
    const char* says;
  };
  const Row rows[] = {
      {"1st write refused", "write_fails_at = 1",
       "identification: the driver refused the command write at 0x05555 (answer 0x00000001)"},
      {"2nd write refused", "write_fails_at = 2",
       "the command write at 0x02AAA (answer 0x00000001)"},
      {"3rd write refused", "write_fails_at = 3",
       "the command write at 0x05555 (answer 0x00000001)"},
      {"4th write refused", "write_fails_at = 4",
       "the command write at 0x05555 (answer 0x00000001)"},
      {"5th write refused", "write_fails_at = 5",
       "the command write at 0x02AAA (answer 0x00000001)"},
      {"6th write refused: the chip stays in identification", "write_fails_at = 6",
       "the command write at 0x05555 (answer 0x00000001)"},
      {"gone at the first write", "disappear_after = 2", "(answer 0xFFFFFFFF)"},
      {"gone at the first ID read", "disappear_after = 5",
       "identification: a read at 0x00000 answered 0xFFFFFFFF, no byte"},
      {"gone at the second ID read", "disappear_after = 7",
       "a read at 0x00000 answered 0xFFFFFFFF"},
      {"gone at IO_VERSION, whose -1 reads as an old revision", "disappear_after = 12",
       "the board stopped answering after identification: a read at 0x00000 answered "
       "0xFFFFFFFF"},
      {"gone among the reads after it", "disappear_after = 100",
       "the board stopped answering after identification: a read at 0x00057 answered "
       "0xFFFFFFFF"},
  };
  const Bytes before = Pattern(kChipSize);
  Bytes changed = before;
  changed[0x1234] ^= 0x01;  // needs an erase
  const std::string image = Image(changed);
  for (const Row& row : rows) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"id", "-b", "0", "--json"},
          {"read", "-b", "0", "-o", "out.bin", "--json"},
          {"write", "-b", "0", image, "--json"}}) {
      SCOPED_TRACE(std::string(row.name) + ": " + args[0]);
      Configure(
          "[[board]]\ntype = 4\nchip = \"SST39SF010A\"\nfile = \"board0.bin\"\n[board.faults]\n" +
          std::string(row.fault) + "\n");
      SetContents(before);
      const Result result = Run(args);
      EXPECT_EQ(result.status, 3) << result.err;
      EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
      const Json report = Report(result);
      EXPECT_TRUE(report.value("chip", Json()).is_null()) << report.dump();
      EXPECT_EQ(report.dump().find("QVGR0220"), std::string::npos) << "a model was named";
      const std::vector<std::string> trace = Trace();
      EXPECT_LE(Count(trace, kRead), kIdReads) << "more than identification was read";
      EXPECT_EQ(Count(trace, kProgram), 0u);
      EXPECT_LE(Writes(trace).size(), IdentificationWrites().size()) << "an erase was sent";
      EXPECT_FALSE(fs::exists(Path("out.bin")));
      EXPECT_TRUE(BackupFiles().empty());
      EXPECT_TRUE(SameBytes(Contents(), before));
    }
  }
}

// --id-waits puts the window's three 10 ms pauses back into the same conversation (a
// lower bound on the time: a busy machine only adds to it); the workers of a
// several-board run take it too (command_line_test.cpp). Board 1 answers an ID the tool's
// table does not know (0199, an Am29F010B's organisation): its ID alone.
TEST_F(CliTest, IdWaitsKeepTheConversationAndAddTheWindowsPauses) {
  Configure(Board(0) +
            "[[board]]\nposition = 1\ntype = 3\nchip = \"Am29F010B\"\nid = 0x0199\nfile = "
            "\"board1.bin\"\n");
  SetContents(Pattern(kChipSize));
  SetContents(Pattern(kChipSize), 1);
  const Result plain = Run({"id", "-b", "0"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::vector<std::string> plain_trace = Trace();
  const auto start = std::chrono::steady_clock::now();
  const Result waited = Run({"--id-waits", "id", "-b", "0"});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  ASSERT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(Trace(), plain_trace);

  const Result workers = Run({"id", "-b", "0,1", "--id-waits", "--json"});
  ASSERT_EQ(workers.status, 0) << workers.err;
  const std::string report = Report(workers).dump();
  EXPECT_NE(report.find(R"({"id":"0199","known":false})"), std::string::npos) << report;
}

// An image whose name is not UTF-8 (a Latin-1 file name) is still named in the report,
// the log and every worker's line, its bad byte as U+FFFD: before, the JSON writer threw,
// the single board's report was lost to an "internal error" and each worker's report with
// it, so its board was counted failed. A verify that does not match, on one board and on
// two.
TEST_F(CliTest, AnImageNamedInLatin1IsStillReported) {
  Configure(Board(0) + Board(1));
  SetContents(Pattern(kChipSize));
  SetContents(Pattern(kChipSize), 1);
  const std::string file = Image(Pattern(kChipSize, 1), "caf\xE9.bin");
  const std::string shown = Path("caf\xEF\xBF\xBD.bin").string();
  for (const char* boards : {"0", "0,1"}) {
    SCOPED_TRACE(boards);
    const std::string log = Path(std::string("runs-") + boards + ".log").string();
    const Result result =
        Run({"verify", "-b", boards, file, "--json", "--log", log}, {.trace = false});
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.err.find("internal error"), std::string::npos) << result.err;
    const Json report = Report(result);
    const std::vector<Json> runs = report.contains("boards")
                                       ? report["boards"].get<std::vector<Json>>()
                                       : std::vector<Json>{report};
    ASSERT_EQ(runs.size(), std::string(boards).size() / 2 + 1) << report.dump(2);
    for (const Json& run : runs) {
      EXPECT_EQ(run["exit_status"], 1) << run.dump(2);
      EXPECT_EQ(run["image"]["path"], shown) << run.dump(2);
    }
    const std::vector<std::string> lines = Lines(ReadText(log));
    EXPECT_EQ(lines.size(), runs.size());
    for (const std::string& line : lines)
      EXPECT_EQ(Json::parse(line, nullptr, false)["image"]["path"], shown) << line;
  }
}

TEST_F(CliTest, BoardInUseByAnotherProcess) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  // The holder opens the board and keeps it open until its standard input ends.
  int to_holder[2];
  int from_holder[2];
  ASSERT_EQ(::pipe2(to_holder, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_holder, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_holder[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_holder[1], 1);
  const std::string config = Path("sim.toml").string();
  char* argv[] = {const_cast<char*>(BOARD_HOLDER), const_cast<char*>(config.c_str()), nullptr};
  pid_t holder = -1;
  std::vector<std::string> env = Environment({.trace = false});
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  ASSERT_EQ(posix_spawn(&holder, BOARD_HOLDER, &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_holder[0]);
  ::close(from_holder[1]);
  char said[32] = {};
  const ssize_t got = ::read(from_holder[0], said, sizeof(said) - 1);
  ::close(from_holder[0]);
  EXPECT_GT(got, 0);
  EXPECT_EQ(std::string(said), "held 128\n");

  const Result result = Run({"erase", "-b", "0"});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("in use"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), Pattern(kChipSize)));

  ::close(to_holder[1]);
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A copy of the binary (a hard link where the file system allows it) in a folder of its
// own, with whatever driver is put beside it.
std::string Lonely(const fs::path& folder, const std::optional<std::string>& driver) {
  fs::create_directories(folder);
  const fs::path binary = folder / "qvflash-cli";
  std::error_code error;
  fs::create_hard_link(QVFLASH_CLI, binary, error);
  if (error) fs::copy_file(QVFLASH_CLI, binary);
  if (driver) fs::copy_file(*driver, folder / "libvorniq.so");
  return binary.string();
}

// The command line names the library it looked for and where, not the window's text.
TEST_F(CliTest, NoDriver) {
  if (ReadText("/etc/ld.so.cache").find("libvorniq.so") != std::string::npos)
    GTEST_SKIP() << "a libvorniq.so is installed on this machine's library path";
  const std::string binary = Lonely(Path("alone"), std::nullopt);
  const Result result = Run({"id", "-b", "0"}, {.binary = binary, .library_path = false});
  EXPECT_EQ(result.status, 3);
  EXPECT_NE(result.err.find("the driver library libvorniq.so was not found; looked in " +
                            Path("alone").string() + " (beside the program), "),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("the linker's cache"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("VORNIQ.DLL"), std::string::npos) << result.err;

  // A file of that name that is no library: the loader's own reason, with its path.
  WriteBytes(Path("alone/libvorniq.so"), {'n', 'o'});
  const Result broken = Run({"id", "-b", "0"}, {.binary = binary, .library_path = false});
  EXPECT_EQ(broken.status, 3);
  EXPECT_NE(broken.err.find("the driver library libvorniq.so cannot be loaded: " +
                            Path("alone/libvorniq.so").string()),
            std::string::npos)
      << broken.err;
}

// A run that stops before the driver is loaded has read its image all the same: the
// report names its digest.
TEST_F(CliTest, NoDriverStillDigestsTheImage) {
  if (ReadText("/etc/ld.so.cache").find("libvorniq.so") != std::string::npos)
    GTEST_SKIP() << "a libvorniq.so is installed on this machine's library path";
  const std::string binary = Lonely(Path("alone"), std::nullopt);
  const Bytes image = Pattern(4096);
  const std::string file = Image(image);
  const Result result =
      Run({"verify", "-b", "0", file, "--json"}, {.binary = binary, .library_path = false});
  EXPECT_EQ(result.status, 3);
  const Json report = Report(result);
  EXPECT_EQ(report.value("error_code", ""), "no_driver") << report.dump(2);
  EXPECT_EQ(report["image"]["sha256"], Sha256(image)) << report.dump(2);
}

// The digests of what is read are SHA-256 as OpenSSL computes it, on both sides of the
// lengths where its padding takes another block (55, 56 and 64 bytes), on one odd length
// beyond a sector and on the whole chip.
TEST_F(CliTest, DigestsAreTheReferenceSha256) {
  Configure(Board(0));
  const Bytes contents = Pattern(kChipSize, 3);
  SetContents(contents);
  for (const uint32_t length : {1U, 55U, 56U, 64U, 4099U, kChipSize}) {
    SCOPED_TRACE(length);
    const Result read = Run({"read", "-b", "0", "--region", "0+" + std::to_string(length), "-o",
                             "out.bin", "--force", "--json"});
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(Report(read)["output"]["sha256"],
              Sha256(Bytes(contents.begin(), contents.begin() + length)));
  }
}

// -b all with no driver finds no board to hand a worker: the report and the log still
// say why, not only standard error.
TEST_F(CliTest, NoDriverForEveryBoardIsInTheReportAndTheLog) {
  if (ReadText("/etc/ld.so.cache").find("libvorniq.so") != std::string::npos)
    GTEST_SKIP() << "a libvorniq.so is installed on this machine's library path";
  const std::string binary = Lonely(Path("alone"), std::nullopt);
  const std::string file = Image(Pattern(4096));
  const std::string log = Path("runs.jsonl").string();
  const Result result = Run({"write", "-b", "all", file, "--json", "--log", log},
                            {.binary = binary, .library_path = false});
  EXPECT_EQ(result.status, 3);
  const Json report = Report(result);
  EXPECT_EQ(report["result"], "failed");
  EXPECT_TRUE(report["boards"].empty()) << report.dump(2);
  EXPECT_NE(report.value("error", "").find("libvorniq.so"), std::string::npos) << report.dump(2);
  EXPECT_EQ(report.value("error_code", ""), "no_driver") << report.dump(2);
  const std::string text = ReadText(log);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const Json line = Json::parse(text, nullptr, false);
  EXPECT_EQ(line["command"], "write");
  EXPECT_EQ(line["result"], "failed");
  EXPECT_EQ(line["exit_status"], 3);
  EXPECT_EQ(line.value("error_code", ""), "no_driver") << text;
}

TEST_F(CliTest, MissingEntryPoint) {
  const char* const stubs[] = {STUB_DRIVER_1, STUB_DRIVER_2, STUB_DRIVER_3,
                               STUB_DRIVER_4, STUB_DRIVER_5, STUB_DRIVER_6};
  const char* const names[] = {"BDSearch@4", "BDDetailInfo@8", "BDOpen@12",
                               "BDClose@4",  "IO_STATUS@20",   "IO_STATUS2@24"};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    const std::string binary = Lonely(Path("omit" + std::to_string(i + 1)), stubs[i]);
    const Result result = Run({"list"}, {.binary = binary, .library_path = false});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find(std::string("missing entry point _VORNIQ_") + names[i]),
              std::string::npos)
        << result.err;
  }
}

// What the driver's search leaves out, and a refused open, said as they are: the boards
// of a type the tool does not know and the positions beyond the first four are named
// wherever they make a difference; a refusal does not guess its reason.
TEST_F(CliTest, BoardsLeftOutAndRefusalsAreSaidAsTheyAre) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    int status;
    const char* err;              // on standard error
    const char* not_err;          // not on standard error
    const char* out;              // on standard output ("" for anything)
    size_t contents = kChipSize;  // bytes of board 0's contents file
  };
  const std::string unknown_only = "[[board]]\nposition = 0\ntype = 99\n";
  const std::string known_and_unknown = Board(0) + "[[board]]\nposition = 1\ntype = 99\n";
  const Case cases[] = {
      {"contents file of the wrong size",
       Board(0),
       {"id", "-b", "0"},
       3,
       "board 0: the board refused to open (the driver did not answer BD_OK)",
       "in use",
       "",
       1000},
      {"only a board of an unknown type",
       unknown_only,
       {"id", "-b", "0"},
       3,
       "no such board: the driver lists no board of a type the tool knows (1 board of a type "
       "the tool does not know (position 0, type 0x00000063))",
       "found none",
       ""},
      {"-b left out, only an unknown type",
       unknown_only,
       {"id"},
       3,
       "no usable boards found: 1 board of a type the tool does not know",
       "",
       ""},
      {"index past the usable boards",
       known_and_unknown,
       {"id", "-b", "1"},
       3,
       "no such board (1 usable board; 1 board of a type the tool does not know (position 1, "
       "type 0x00000063))",
       "",
       ""},
      {"-b all over an unknown type",
       known_and_unknown,
       {"id", "-b", "all"},
       0,
       "-b all leaves out 1 board of a type the tool does not know (position 1, type "
       "0x00000063)",
       "",
       ""},
      {"-b all over six positions",
       "[search]\ncount = 6\n" + Board(0) + Board(5),
       {"id", "-b", "all"},
       0,
       "-b all leaves out positions 4 to 5 (the driver lists 6; the tool looks at the first 4)",
       "board of a type",
       ""},
      {"list over six positions",
       "[search]\ncount = 6\n" + Board(0) + Board(5),
       {"list"},
       0,
       "the driver lists 6 positions, of which the tool looks at the first 4",
       "",
       "1         none        -       -           unknown type: not usable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.config);
    SetContents(Pattern(c.contents));
    SetContents(Pattern(kChipSize), 5);
    const Result result = Run(c.args, {.trace = false});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    if (*c.not_err != '\0') {
      EXPECT_EQ(result.err.find(c.not_err), std::string::npos) << result.err;
    }
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("4294967295"), std::string::npos) << result.out;
  }
}

// ---------------------------------------------------------------------------------------
// The completions, run in the real shells: each line typed as a person types it, the
// words offered read from the shell itself, the boards the emulator's, asked of the tool
// without opening any.

enum class Shell { bash, zsh, fish };

std::string ShellName(Shell shell) {
  switch (shell) {
    case Shell::bash:
      return "bash";
    case Shell::zsh:
      return "zsh";
    case Shell::fish:
      return "fish";
  }
  return {};
}

void PrintTo(Shell shell, std::ostream* os) { *os << ShellName(shell); }

// A program on PATH; empty when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// An interactive zsh whose completion system is its base and the script under test
// alone; Tab completes, lists and inserts nothing, and says that it is done. Every word a
// completion adds is written to offered, one a line, after the shell itself has matched
// the words against the typed word (compadd -O); the shell's complaints go to errors.
constexpr const char* kZshrc = R"zsh(PS1= RPS1= PROMPT_EOL_MARK=
bindkey -e
() {
  local -a system=($fpath)
  local -a unix=(${(M)system:#*/Completion/Unix})
  fpath=($ZDOTDIR ${(M)system:#*/Completion(|/Base)})
  autoload -Uz compinit && compinit -u -D
  # _files and its helpers, without compinit reading each of their files.
  fpath+=($unix)
  autoload -Uz -- $^unix/*(N:t)
}
compadd() {
  local arg
  for arg; do
    [[ $arg == (-|--) ]] && break
    # -O, -A and -D only ask which words match: nothing is added.
    [[ $arg == -[OAD] ]] && { builtin compadd "$@"; return }
  done
  local -a matched
  builtin compadd -O matched "$@"
  (( $#matched )) && print -rl -- $matched >>| $ZDOTDIR/offered
  builtin compadd "$@"
}
qv-complete() {
  {
    _main_complete
    compstate[list]= compstate[insert]=
  } always {
    print -n -- $'\nqv-done\n'
  }
}
zle -C qv-complete complete-word qv-complete
bindkey '^I' qv-complete
# Said when the line editor is there to take what is typed.
zle-line-init() { print -n -- $'\nqv-ready\n' }
zle -N zle-line-init
exec 2>>| $ZDOTDIR/errors
)zsh";

// Types each line into that zsh (the binary given) on a pseudo-terminal (zpty), presses
// Tab, and prints what was offered, each line's words followed by an empty line. It waits
// only for what the shell prints (the line editor up, a completion done, the shell gone),
// each wait at most a limit far beyond a loaded machine's slowest answer, and each read
// waits on the terminal (zselect) rather than polling: no fixed pause anywhere. Nothing is
// typed before the line editor is up, and the shell is ended with exit, not a hangup.
constexpr const char* kZshDriver = R"zsh(zmodload zsh/zpty zsh/zselect zsh/datetime
zsh=$1 dir=$2
shift 2
integer limit=120
zpty qv "ZDOTDIR=${(q)dir} ${(q)zsh} -d -i"
integer fd=$REPLY
# Reads what the shell prints until it holds $1 (with no $1: until the shell has ended).
await() {
  local got= chunk
  float end=$(( EPOCHREALTIME + limit ))
  while [[ -z $1 || $got != *$1* ]]; do
    integer left=$(( (end - EPOCHREALTIME) * 100 ))
    if (( left <= 0 )) || ! zselect -t $left -r $fd; then
      print -u2 -r -- "no ${1:-end of the shell} within $limit s; it printed: ${(q)got}"
      return 1
    fi
    zpty -r -t qv chunk
    case $? in
      0) got+=$chunk ;;
      2) [[ -z $1 ]] && return 0
         print -u2 -r -- "the shell ended before ${1}; it printed: ${(q)got}"
         return 1 ;;
    esac
  done
}
await qv-ready || exit 1
for line; do
  rm -f $dir/offered
  zpty -w -n qv "$line"$'\t'
  await qv-done || exit 1
  [[ -f $dir/offered ]] && cat $dir/offered
  print
  zpty -w -n qv $'\C-u'
done
zpty -w qv exit
await || exit 1
zpty -d qv
)zsh";

struct CompletionCase {
  std::string line;  // typed after the program's name; the cursor at its end
  std::vector<std::string> offered;
  std::vector<std::string> not_offered;
  std::vector<Shell> shells = {Shell::bash, Shell::zsh, Shell::fish};
};

// Two usable boards (indexes 0 and 1: the board at position 1 is of no known type), and
// one image file beside the configuration.
const CompletionCase kCompletionCases[] = {
    // Commands, and the commands that help explains.
    {"wr", {"write"}, {}},
    {"", {"list", "diff", "restore", "help"}, {"--json"}},
    {"help w", {"write"}, {"help"}},
    // The global options and their fixed values, before and after the command.
    {"--pro", {"--progress"}, {}},
    {"--color ", {"auto", "always", "never"}, {}},
    {"--color=n", {"never"}, {"auto"}},
    {"write --progress ", {"plain", "json"}, {"always"}},
    {"verify --format ", {"raw", "ihex", "srec"}, {"auto", "logic.QVGR0220B"}},
    // A command's own options, and no other command's.
    {"list --", {"--search-only", "--json", "--help"}, {"--board", "--output"}},
    {"read --", {"--output", "--force", "--board", "--quiet"}, {"--dry-run"}},
    {"backups --", {"--keep-days", "--dry-run"}, {"--board", "--size"}},
    // ... also after a global option that follows the command.
    {"id --json --", {"--board", "--help"}, {"--search-only"}},
    // The boards there are, where a board is due and nowhere else.
    {"id --board ", {"0", "1", "all"}, {"2", "3"}},
    {"id --board=", {"0", "1", "all"}, {"2"}},
    {"id -b ", {"0", "1", "all"}, {"2"}},
    // zsh takes one of -b and --board, as the parser takes one board list.
    {"id -b 0 --board=a", {"all"}, {"0"}, {Shell::bash, Shell::fish}},
    {"erase --keep-days ", {}, {"0", "1", "all"}},
    {"backups --keep-last ", {}, {"0", "1", "all"}},
    // Files where a file is due, and nowhere else.
    {"write -b 0 logic", {"logic.QVGR0220B"}, {}},
    {"restore -b 0 logic", {"logic.QVGR0220B"}, {}},
    {"read -b 0 -o logic", {"logic.QVGR0220B"}, {}},
    {"--log logic", {"logic.QVGR0220B"}, {}},
    {"id -b 0 logic", {}, {"logic.QVGR0220B"}},
    {"backups ", {"prune"}, {"logic.QVGR0220B"}},
};

class CompletionTest : public CliTest, public ::testing::WithParamInterface<Shell> {
 protected:
  // What the shell at binary offers for each line, typed after the program's path.
  std::vector<std::vector<std::string>> Offered(const std::string& binary,
                                                const std::vector<std::string>& lines) {
    const Result script = Run({"--completion=" + ShellName(GetParam())}, {.trace = false});
    EXPECT_EQ(script.status, 0) << script.err;
    switch (GetParam()) {
      case Shell::bash:
        return Bash(binary, script.out, lines);
      case Shell::zsh:
        return Zsh(binary, script.out, lines);
      case Shell::fish:
        return Fish(binary, script.out, lines);
    }
    return {};
  }

  // The completion function called as bash calls it: the words in COMP_WORDS, split at
  // "=" as bash splits them (--board=1 is --board, = and 1), the answer in COMPREPLY.
  std::vector<std::vector<std::string>> Bash(const std::string& binary, const std::string& script,
                                             const std::vector<std::string>& lines) {
    WriteBytes(Path("completion.bash"), Bytes(script.begin(), script.end()));
    std::vector<std::vector<std::string>> offered;
    for (const std::string& line : lines) {
      std::vector<std::string> words = {QVFLASH_CLI};
      for (const std::string& word : Words(line)) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos) {
          words.push_back(word);
          continue;
        }
        words.insert(words.end(), {word.substr(0, equals), "="});
        if (equals + 1 < word.size()) words.push_back(word.substr(equals + 1));
      }
      if (line.empty() || line.back() == ' ') words.emplace_back("");
      std::string program = "source completion.bash; COMP_WORDS=(";
      for (const std::string& word : words) program += "'" + word + "' ";
      program += "); COMP_CWORD=" + std::to_string(words.size() - 1) +
                 "; _qvflash_cli; printf '%s\\n' \"${COMPREPLY[@]}\"";
      const Result result = Run({"-c", program}, {.binary = binary});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "") << line;
      ExpectNoBoardOpened();
      offered.push_back(Lines(result.out));
    }
    return offered;
  }

  // Tab pressed in an interactive zsh, the script installed as the completion of
  // qvflash-cli by compinit.
  std::vector<std::vector<std::string>> Zsh(const std::string& binary, const std::string& script,
                                            const std::vector<std::string>& lines) {
    const fs::path dot = Path("zsh");
    fs::create_directory(dot);
    WriteBytes(dot / "_qvflash-cli", Bytes(script.begin(), script.end()));
    std::ofstream(dot / ".zshrc") << kZshrc;
    std::ofstream(dot / "drive.zsh") << kZshDriver;
    std::vector<std::string> args = {"-f", (dot / "drive.zsh").string(), binary, dot.string()};
    for (const std::string& line : lines) args.push_back(std::string(QVFLASH_CLI) + " " + line);
    // The driver limits each wait itself; this only ends a session that hangs past them.
    const Result result = Run(args, {.binary = binary, .limit = std::chrono::minutes(30)});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(ReadText(dot / "errors"), "") << "zsh complained";
    ExpectNoBoardOpened();
    std::vector<std::vector<std::string>> offered(1);
    for (const std::string& word : Lines(result.out)) {
      if (word.empty())
        offered.emplace_back();
      else
        offered.back().push_back(word);
    }
    offered.pop_back();  // after the last line's empty line
    return offered;
  }

  // fish's own completion of each line (complete -C), the script sourced. fish offers the
  // value of --board= as --board=0: the word is what follows the "=".
  std::vector<std::vector<std::string>> Fish(const std::string& binary, const std::string& script,
                                             const std::vector<std::string>& lines) {
    WriteBytes(Path("completion.fish"), Bytes(script.begin(), script.end()));
    std::vector<std::vector<std::string>> offered;
    for (const std::string& line : lines) {
      const Result result =
          Run({"--no-config", "-c", "source completion.fish; complete -C $argv[1]",
               std::string(QVFLASH_CLI) + " " + line},
              {.binary = binary});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "") << line;
      ExpectNoBoardOpened();
      const size_t space = line.rfind(' ');
      const std::string typed = space == std::string::npos ? line : line.substr(space + 1);
      const size_t equals = typed.rfind('-', 0) == 0 ? typed.find('=') : std::string::npos;
      std::vector<std::string> words;
      for (const std::string& reply : Lines(result.out)) {
        std::string word = reply.substr(0, reply.find('\t'));
        if (equals != std::string::npos && word.compare(0, equals + 1, typed, 0, equals + 1) == 0)
          word.erase(0, equals + 1);
        words.push_back(word);
      }
      offered.push_back(words);
    }
    return offered;
  }

  void ExpectNoBoardOpened() {
    const std::vector<std::string> trace = Trace();
    EXPECT_EQ(std::find_if(trace.begin(), trace.end(),
                           [](const std::string& line) { return line.rfind("BDOpen", 0) == 0; }),
              trace.end())
        << "a completion opened a board";
  }
};

TEST_P(CompletionTest, OffersWhatTheLineTakes) {
  const std::string shell = ShellName(GetParam());
  const std::string binary = GetParam() == Shell::bash ? "/bin/bash" : OnPath(shell);
  if (binary.empty())
    GTEST_SKIP() << shell << " is not installed, so its completion is not run "
                 << "(tools/setup.sh installs it)";
  Configure(Board(0) + "[[board]]\nposition = 1\ntype = 99\n" + Board(2));
  Image(Pattern(64), "logic.QVGR0220B");
  std::vector<const CompletionCase*> cases;
  std::vector<std::string> lines;
  for (const CompletionCase& c : kCompletionCases) {
    if (std::find(c.shells.begin(), c.shells.end(), GetParam()) == c.shells.end()) continue;
    cases.push_back(&c);
    lines.push_back(c.line);
  }
  const std::vector<std::vector<std::string>> offered = Offered(binary, lines);
  ASSERT_EQ(offered.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const CompletionCase& c = *cases[i];
    const std::vector<std::string>& words = offered[i];
    SCOPED_TRACE("\"" + c.line + "\"");
    std::string seen;
    for (const std::string& word : words) seen += " " + word;
    auto has = [&](const std::string& word) {
      return std::find(words.begin(), words.end(), word) != words.end();
    };
    for (const std::string& word : c.offered)
      EXPECT_TRUE(has(word)) << word << " not offered; offered:" << seen;
    for (const std::string& word : c.not_offered)
      EXPECT_FALSE(has(word)) << word << " offered; offered:" << seen;
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CompletionTest,
                         ::testing::Values(Shell::bash, Shell::zsh, Shell::fish),
                         [](const ::testing::TestParamInfo<Shell>& info) {
                           return ShellName(info.param);
                         });

// zsh's and fish's are made from the same tables: every command, each command's own
// options under it and not under another (no --board for list).
TEST_F(CliTest, ZshAndFishCompletionsFromTheTables) {
  const Result zsh = Run({"--completion=zsh"}, {.trace = false});
  const Result fish = Run({"--completion=fish"}, {.trace = false});
  ASSERT_EQ(zsh.status, 0) << zsh.err;
  ASSERT_EQ(fish.status, 0) << fish.err;
  EXPECT_EQ(zsh.out.rfind("#compdef qvflash-cli\n", 0), 0u) << zsh.out;
  for (const char* command : {"list", "id", "read", "blank-check", "erase", "program", "verify",
                              "auto", "write", "diff"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(zsh.out.find(std::string("\n        ") + command + ") _arguments"),
              std::string::npos);
    EXPECT_NE(fish.out.find(std::string(" -a ") + command + " -d "), std::string::npos);
  }
  // zsh: the list arm ends before the next command's, with no -b in it.
  const size_t list = zsh.out.find("        list) _arguments");
  const size_t id = zsh.out.find("        id) _arguments");
  ASSERT_NE(list, std::string::npos);
  ASSERT_NE(id, std::string::npos);
  EXPECT_EQ(zsh.out.substr(list, id - list).find("--board"), std::string::npos) << zsh.out;
  EXPECT_NE(zsh.out.substr(list, id - list).find("--search-only"), std::string::npos) << zsh.out;
  EXPECT_NE(zsh.out.find("--board=[board index"), std::string::npos) << zsh.out;
  // fish: the board option's line names the commands that take it, list not among them.
  std::string board_line;
  for (const std::string& line : Lines(fish.out))
    if (line.find(" -l board ") != std::string::npos) board_line = line;
  EXPECT_NE(board_line.find("__fish_seen_subcommand_from id read"), std::string::npos) << fish.out;
  EXPECT_EQ(board_line.substr(0, board_line.find(" -s b ")).find("list"), std::string::npos)
      << board_line;
  EXPECT_NE(board_line.find("(__qvflash_cli_boards)"), std::string::npos) << board_line;

  const Result wrong = Run({"--completion=tcsh"}, {.trace = false});
  EXPECT_EQ(wrong.status, 2) << wrong.err;
}

// ---------------------------------------------------------------------------------------
// Image files: the window's table of bad files, and an image larger than the chip.

struct FileRow {
  const char* name;
  std::string (*make)(const fs::path& dir);
  std::optional<size_t> loads;   // programmed whole, this many bytes; else refused (status 4)
  const char* reason = nullptr;  // why it is refused, on standard error
};

void PrintTo(const FileRow& row, std::ostream* os) { *os << row.name; }

std::string Made(const fs::path& file, const Bytes& bytes) {
  WriteBytes(file, bytes);
  return file.string();
}

std::string SparseFile(const fs::path& dir, off_t size) {
  const std::string file = (dir / "huge.QVGR0210").string();
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return file;
}

const FileRow kFileRows[] = {
    {"missing", [](const fs::path& d) { return (d / "no such file.QVGR0210").string(); },
     std::nullopt, "cannot be opened"},
    {"folder",
     [](const fs::path& d) {
       fs::create_directories(d / "folder.QVGR0210");
       return (d / "folder.QVGR0210").string();
     },
     std::nullopt, "is not a regular file"},
    {"no_read_permission",
     [](const fs::path& d) {
       const std::string file = Made(d / "unreadable.QVGR0210", Pattern(20));
       fs::permissions(file, fs::perms::none);
       return file;
     },
     std::nullopt, "cannot be opened"},
    // A regular file whose read fails (EIO at its start), for root as for anyone.
    {"read_fails", [](const fs::path&) { return std::string("/proc/self/mem"); }, std::nullopt,
     "cannot be read"},
    {"empty", [](const fs::path& d) { return Made(d / "empty.QVGR0210", {}); }, std::nullopt,
     "is empty"},
    {"one_byte", [](const fs::path& d) { return Made(d / "one.QVGR0210", {0x5A}); }, 1},
    {"fifo_without_writer",
     [](const fs::path& d) {
       const std::string file = (d / "fifo.QVGR0210").string();
       EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
       return file;
     },
     std::nullopt, "is not a regular file"},
    {"device", [](const fs::path&) { return std::string("/dev/zero"); }, std::nullopt,
     "is not a regular file"},
    {"symlink_loop",
     [](const fs::path& d) {
       fs::create_symlink(d / "loop-b", d / "loop-a");
       fs::create_symlink(d / "loop-a", d / "loop-b");
       return (d / "loop-a").string();
     },
     std::nullopt, "cannot be opened"},
    {"sparse_4GiB_and_10_bytes",
     [](const fs::path& d) { return SparseFile(d, (off_t{1} << 32) + 10); }, std::nullopt,
     "is larger than"},
    {"sparse_4GiB_less_1_byte",
     [](const fs::path& d) { return SparseFile(d, (off_t{1} << 32) - 1); }, std::nullopt,
     "is larger than"},
    {"path_of_1000_characters",
     [](const fs::path& d) {
       std::string folder = d.string();
       const std::string name = "/logic.QVGR0210";
       while (folder.size() + 50 + name.size() < 1000) folder.append(1, '/').append(49, 'n');
       const size_t last = 1000 - folder.size() - 1 - name.size();
       folder.append(1, '/').append(last, 'm');
       fs::create_directories(folder);
       EXPECT_EQ((folder + name).size(), 1000u);
       return Made(folder + name, {'l', 'o', 'n', 'g'});
     },
     4},
    {"quotes_and_conversions_in_the_name",
     [](const fs::path& d) {
       return Made(d / "logic 'one' \"two\" %s %n %d %%.QVGR0210", Pattern(7));
     },
     7},
};

class BadFileTest : public CliTest, public ::testing::WithParamInterface<FileRow> {};

TEST_P(BadFileTest, Program) {
  const FileRow& row = GetParam();
  if (row.name == std::string("no_read_permission") && ::geteuid() == 0)
    GTEST_SKIP() << "permissions stop no read of root's (read_fails covers a failing read)";
  Configure(Board(0));
  SetContents(Bytes(kChipSize, 0xFF));
  const std::string file = row.make(dir_);

  const Result result = Run({"program", "-b", "0", "--no-backup", file});
  if (row.loads) {
    EXPECT_EQ(result.status, 0) << result.err;
    const Bytes image = ReadBytes(file);
    ASSERT_EQ(image.size(), *row.loads);
    const Bytes contents = Contents();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), contents.begin()));
    return;
  }
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find(file), std::string::npos) << result.err;
  ASSERT_NE(row.reason, nullptr) << "a refused row names its reason";
  EXPECT_NE(result.err.find(row.reason), std::string::npos) << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  // Refused before the board was even looked for.
  const std::vector<std::string> trace = Trace();
  EXPECT_EQ(std::find(trace.begin(), trace.end(), "BDOpen 0 3 1 -> 128"), trace.end());
  EXPECT_TRUE(SameBytes(Contents(), Bytes(kChipSize, 0xFF)));
}

INSTANTIATE_TEST_SUITE_P(Cli, BadFileTest, ::testing::ValuesIn(kFileRows),
                         [](const ::testing::TestParamInfo<FileRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CliTest, ImageLargerThanTheChipIsRefusedBeforeAnythingIsTouched) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  // Its start is the chip's: an address wrap would find nothing to say against it.
  Bytes image = before;
  image.push_back(0x00);
  const std::string file = Image(image);
  for (const char* command : {"program", "auto", "write", "verify"}) {
    SCOPED_TRACE(command);
    const Result result = Run({command, "-b", "0", file});
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("do not fit"), std::string::npos) << result.err;
    const std::vector<std::string> trace = Trace();
    ExpectConversation(trace);
    EXPECT_EQ(Writes(trace), IdentificationWrites()) << "an erase was sent";
    EXPECT_EQ(Count(trace, kProgram), 0u);
    EXPECT_EQ(Count(trace, kRead), kIdReads);
    EXPECT_TRUE(SameBytes(Contents(), before));
    EXPECT_TRUE(BackupFiles().empty());
  }
}

// ---------------------------------------------------------------------------------------
// The JSON report.

TEST_F(CliTest, JsonReportOfAnAutoRunAndOfAMismatch) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  const Bytes image = Pattern(kChipSize, 5);
  const std::string file = Image(image);

  const Result result = Run({"auto", "-b", "0", file, "--json"}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  Json report = Report(result);
  EXPECT_EQ(report["command"], "auto");
  EXPECT_EQ(report["board"]["index"], 0);
  EXPECT_EQ(report["board"]["position"], 0);
  EXPECT_EQ(report["board"]["label"], "GRB1A");
  EXPECT_EQ(report["board"]["model"], "QVGR0210");
  EXPECT_EQ(report["chip"]["id"], "BFB5");
  EXPECT_EQ(report["chip"]["name"], "SST39SF010A");
  EXPECT_EQ(report["chip"]["size"], kChipSize);
  EXPECT_EQ(report["image"]["path"], file);
  EXPECT_EQ(report["image"]["size"], kChipSize);
  EXPECT_EQ(report["image"]["sha256"], Sha256(image));
  ASSERT_TRUE(report["backup"].is_object()) << report.dump(2);
  const fs::path backup = report["backup"]["path"].get<std::string>();
  EXPECT_EQ(backup.parent_path(), Backups());
  EXPECT_EQ(report["backup"]["size"], kChipSize);
  EXPECT_EQ(report["backup"]["sha256"], Sha256(before));
  EXPECT_TRUE(SameBytes(ReadBytes(backup), before))
      << "the backup is not the flash before the erase";
  EXPECT_EQ(backup.filename(), Sha256(before) + ".bin");
  std::vector<std::string> steps;
  for (const Json& step : report["steps"]) {
    steps.push_back(step["name"].get<std::string>() + " " + step["result"].get<std::string>());
    EXPECT_TRUE(step["duration_ms"].is_number()) << step.dump();
    EXPECT_GE(step["duration_ms"].get<double>(), 0.0);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"compare differs", "read ok", "erase ok", "program ok",
                                             "verify ok"}));
  EXPECT_EQ(report["result"], "ok");
  EXPECT_EQ(report["exit_status"], 0);
  EXPECT_TRUE(SameBytes(Contents(), image));

  // The same image against a flash that differs from it in one byte.
  Bytes changed = image;
  changed[0x1234] = 0x00;
  SetContents(changed);
  const Result mismatch = Run({"verify", "-b", "0", file, "--json"}, {.trace = false});
  EXPECT_EQ(mismatch.status, 1);
  report = Report(mismatch);
  EXPECT_EQ(report["command"], "verify");
  EXPECT_EQ(report["result"], "failed");
  EXPECT_EQ(report["exit_status"], 1);
  ASSERT_EQ(report["steps"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["steps"][0]["name"], "verify");
  EXPECT_EQ(report["steps"][0]["result"], "mismatch");
  EXPECT_EQ(report["failure"]["address"], 0x1234);
  EXPECT_EQ(report["failure"]["expected"], image[0x1234]);
  EXPECT_EQ(report["failure"]["found"], 0x00);
  EXPECT_NE(report["error"].get<std::string>().find("0x01234"), std::string::npos);
}

TEST_F(CliTest, BinaryNeedsNoQt) {
  FILE* pipe = ::popen("readelf -d '" QVFLASH_CLI "'", "r");
  ASSERT_NE(pipe, nullptr);
  std::string text;
  char buffer[4096];
  for (size_t got; (got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
    text.append(buffer, got);
  ASSERT_EQ(::pclose(pipe), 0) << "readelf failed";
  std::vector<std::string> needed;
  for (const std::string& line : Lines(text))
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
  ASSERT_FALSE(needed.empty()) << text;
  for (const std::string& line : needed) EXPECT_EQ(line.find("Qt"), std::string::npos) << line;
}

// ---------------------------------------------------------------------------------------
// Interrupted.

// Ctrl-C, a kill's SIGTERM and the SIGHUP of a closed terminal or a dropped SSH session
// alike.
TEST_F(CliTest, InterruptedProgramClosesTheBoardAndSaysWhere) {
  for (const int stop_signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(stop_signal));
    fs::remove(Path("trace"));
    Configure(Board(0, "program_us = 200\n"));
    SetContents(Bytes(kChipSize, 0xFF));
    const Bytes image = Pattern(kChipSize);
    const pid_t pid = Start({"program", "-b", "0", "--no-backup", "--json", Image(image)});
    // Once the first byte is in the contents file, the program is under way.
    ASSERT_TRUE(WaitFor([&] {
      const Bytes contents = ReadBytes(BoardFile());
      return !contents.empty() && contents[0] == image[0];
    }));
    ::kill(pid, stop_signal);
    const Result result = Finish(pid);
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_NE(result.err.find("stopped at 0x"), std::string::npos) << result.err;
    const Json report = Report(result);
    EXPECT_EQ(report["exit_status"], 130);
    EXPECT_NE(report["result"], "ok");
    ASSERT_FALSE(report["steps"].empty());
    EXPECT_EQ(report["steps"].back()["result"], "interrupted");
    EXPECT_NE(report.value("error", "").find("interrupted"), std::string::npos) << report.dump(2);
    const std::vector<std::string> trace = Trace();
    ExpectConversation(trace);

    // Every byte before the address it names is programmed, none from there on.
    ASSERT_TRUE(report["failure"].is_object()) << report.dump(2);
    const uint32_t stopped = report["failure"]["address"].get<uint32_t>();
    EXPECT_GT(stopped, 0u);
    EXPECT_LT(stopped, kChipSize);
    const Bytes contents = Contents();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + stopped, contents.begin()));
    EXPECT_TRUE(std::all_of(contents.begin() + stopped, contents.end(),
                            [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(Count(trace, kProgram), stopped);
  }
}

// ---------------------------------------------------------------------------------------
// The smart write's plan, from the trace and the contents file.

struct PlanRow {
  const char* name;
  Bytes (*image)(const Bytes& flash);
  bool chip_erase;
  std::optional<uint32_t> sector;  // the one sector erased
  uint32_t programs;
  uint32_t restores;  // of those, bytes beyond the image's end, from the read
  bool no_backup;
};

void PrintTo(const PlanRow& row, std::ostream* os) { *os << row.name; }

Bytes Same(const Bytes& flash) { return flash; }

// Sixteen bytes lose their lowest 1 bit: programs alone can do that.
Bytes OnlyClears(const Bytes& flash) {
  Bytes image = flash;
  for (uint32_t a = 0x5000; a < 0x5010; ++a) image[a] &= static_cast<uint8_t>(image[a] - 1);
  return image;
}

// 0xFF where the chip holds less: a 1 that only an erase brings back. The rest of the
// sector is programmed back after it.
Bytes OneSectorNeedsA1(const Bytes& flash) {
  Bytes image = flash;
  image[0x3005] = 0xFF;
  return image;
}

// Mostly erased, with one 0x00 a sector: every sector needs its 1s back, and one chip
// erase is the cheaper way.
Bytes EverySector(const Bytes& flash) {
  Bytes image(flash.size(), 0xFF);
  for (uint32_t a = 7; a < image.size(); a += kSector) image[a] = 0x00;
  return image;
}

// The same over 31 of the 32 sectors: one chip erase still, and the last sector, beyond
// the image, is programmed back from the read.
Bytes ShorterImage(const Bytes& flash) {
  Bytes image = EverySector(flash);
  image.resize(flash.size() - kSector);
  return image;
}

// The image ends inside the sector it needs erased: the sector's rest comes back from
// the read.
Bytes EndsMidSector(const Bytes& flash) {
  Bytes image(flash.begin(), flash.begin() + 0x2800);
  image[0x2005] = 0xFF;
  return image;
}

class WritePlanTest : public CliTest, public ::testing::WithParamInterface<PlanRow> {};

TEST_P(WritePlanTest, Write) {
  const PlanRow& row = GetParam();
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  const Bytes image = row.image(before);
  std::vector<std::string> args = {"write", "-b", "0", "--json", Image(image)};
  if (row.no_backup) args.push_back("--no-backup");
  // The row without a backup is the one before it again: its trace would add nothing.
  const Result result = Run(args, {.trace = !row.no_backup});
  ASSERT_EQ(result.status, 0) << result.err;

  if (!row.no_backup) {
    const std::vector<std::string> trace = Trace();
    ExpectConversation(trace);
    std::vector<Cycle> erases = IdentificationWrites();
    if (row.chip_erase) erases = Concat(erases, ChipErase());
    if (row.sector) erases = Concat(erases, SectorErase(*row.sector));
    EXPECT_EQ(Writes(trace), erases);
    EXPECT_EQ(Count(trace, kProgram), row.programs);
  }

  // The chip holds the image, and beyond it what it held before.
  Bytes expected = before;
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(SameBytes(Contents(), expected))
      << "the contents file is not the image over the flash";

  const Json report = Report(result);
  const Json& plan = report["plan"];
  EXPECT_EQ(plan["equal"], image == before);
  EXPECT_EQ(plan["chip_erase"], row.chip_erase);
  EXPECT_EQ(plan["erase_sectors"], row.sector ? Json::array({*row.sector}) : Json::array())
      << plan.dump();
  EXPECT_EQ(plan["program_bytes"], row.programs);
  EXPECT_EQ(plan["restore_bytes"], row.restores);
  // A chip that already holds the image is neither erased nor programmed: no backup.
  EXPECT_EQ(BackupFiles().size(), row.no_backup || image == before ? 0u : 1u);
}

// Columns: the image, a chip erase, the sector erase, programs, programs beyond the
// image, --no-backup.
const PlanRow kPlanRows[] = {
    {"equal", &Same, false, std::nullopt, 0, 0, false},
    {"only_clears", &OnlyClears, false, std::nullopt, 16, 0, false},
    {"one_sector_needs_a_1", &OneSectorNeedsA1, false, 0x3000, kSector - 1, 0, false},
    {"every_sector", &EverySector, true, std::nullopt, kChipSize / kSector, 0, false},
    {"shorter_image_tail_sector_preserved", &ShorterImage, true, std::nullopt,
     kChipSize / kSector - 1 + kSector, kSector, false},
    {"image_ending_mid_sector", &EndsMidSector, false, 0x2000, kSector - 1, 0x800, false},
    {"image_ending_mid_sector_without_backup", &EndsMidSector, false, 0x2000, kSector - 1, 0x800,
     true},
};

INSTANTIATE_TEST_SUITE_P(Cli, WritePlanTest, ::testing::ValuesIn(kPlanRows),
                         [](const ::testing::TestParamInfo<PlanRow>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(CliTest, DryRunTouchesNothing) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  Bytes image = before;
  image[0x3005] = 0xFF;
  const Result result =
      Run({"write", "-b", "0", "--dry-run", "--json", Image(image)}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = Report(result);
  EXPECT_EQ(report["plan"]["erase_sectors"], Json::array({0x3000}));
  EXPECT_EQ(report["plan"]["program_bytes"], kSector - 1);
  EXPECT_GT(report["plan"]["estimate_ms"].get<double>(), 0.0);
  // The planning read alone; a sector erase would have left 0xFF in the contents file.
  ASSERT_EQ(report["steps"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["steps"][0]["name"], "read");
  EXPECT_TRUE(SameBytes(Contents(), before));
  // Nor a backup file: a dry run leaves nothing behind.
  EXPECT_TRUE(report["backup"].is_null());
  EXPECT_TRUE(BackupFiles().empty());
}

// ---------------------------------------------------------------------------------------
// Erases end by the chip's toggle bit, bounded by the datasheet's maximum (SST39SF010A:
// sector 25 ms, chip 100 ms).

struct ToggleRow {
  const char* name;
  bool sector;  // a write that erases one sector, or an erase of the chip
  uint32_t busy_ms;
  int status;
};

void PrintTo(const ToggleRow& row, std::ostream* os) { *os << row.name; }

class TogglePollTest : public CliTest, public ::testing::WithParamInterface<ToggleRow> {};

TEST_P(TogglePollTest, Erase) {
  const ToggleRow& row = GetParam();
  Configure(Board(0, "[board.faults]\nerase_busy_ms = " + std::to_string(row.busy_ms) + "\n"));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  Bytes image = before;
  image[0x3005] = 0xFF;
  const uint32_t polled = row.sector ? 0x3000 : 0;
  const Result result = row.sector ? Run({"write", "-b", "0", "--no-backup", Image(image)})
                                   : Run({"erase", "-b", "0", "--no-backup"});
  EXPECT_EQ(result.status, row.status) << result.err;
  const std::vector<std::string> trace = Trace();
  ExpectConversation(trace);
  // The status polls of the busy chip: DQ6 toggling at the erased address.
  EXPECT_GT(std::count(trace.begin(), trace.end(), Call(0, kRead, polled, 0, 0x40)), 0);
  EXPECT_GT(std::count(trace.begin(), trace.end(), Call(0, kRead, polled, 0, 0x00)), 0);
  if (row.status == 0) {
    EXPECT_TRUE(SameBytes(Contents(), row.sector ? image : Bytes(kChipSize, 0xFF)));
  } else {
    EXPECT_NE(result.err.find("erase timed out"), std::string::npos) << result.err;
    EXPECT_EQ(Count(trace, kProgram), 0u) << "programmed after a failed erase";
  }
}

// The chip erase that ends after the sector erase's maximum must still succeed; the
// time-outs lie well beyond the maximum, so that a loaded machine cannot poll past them.
INSTANTIATE_TEST_SUITE_P(
    Cli, TogglePollTest,
    ::testing::Values(ToggleRow{"sector_erase_ends_before_its_maximum", true, 8, 0},
                      ToggleRow{"sector_erase_times_out", true, 400, 1},
                      // Beyond the sector erase's 25 ms, within the chip erase's 100 ms: the
                      // sector erase has a time-out of its own.
                      ToggleRow{"sector_erase_outlasts_its_own_maximum", true, 90, 1},
                      ToggleRow{"chip_erase_ends_before_its_maximum", false, 60, 0},
                      ToggleRow{"chip_erase_times_out", false, 600, 1}),
    [](const ::testing::TestParamInfo<ToggleRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Several boards, one worker process each.

TEST_F(CliTest, FourBoardsTwoFail) {
  // Board 1 refuses its open; board 2 has a bit stuck at 1 where the image wants a 0.
  Configure(Board(0) + Board(1, "[board.faults]\nrefuse_open = true\n") +
            Board(2, "[board.faults]\nstuck_at_1 = [{ address = 0x40, mask = 0x01 }]\n") +
            Board(3));
  Bytes image = Pattern(kChipSize, 3);
  image[0x40] = 0x00;
  const std::string file = Image(image);
  const Result result =
      Run({"write", "-b", "all", file, "--json", "--log", "runs.log"}, {.trace = false});
  EXPECT_EQ(result.status, 3) << "the highest status of any board\n" << result.err;
  const Json report = Report(result);
  ASSERT_EQ(report["boards"].size(), 4u) << report.dump(2);
  const int statuses[] = {0, 3, 1, 0};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("board " + std::to_string(i));
    const Json& board = report["boards"][static_cast<size_t>(i)];
    EXPECT_EQ(board["board"]["index"], i);
    EXPECT_EQ(board["exit_status"], statuses[i]);
    EXPECT_EQ(board["result"], statuses[i] == 0 ? "ok" : "failed");
  }
  EXPECT_EQ(report["boards"][2]["failure"]["address"], 0x40);
  EXPECT_EQ(report["boards"][2]["failure"]["found"], 0x01);
  EXPECT_TRUE(SameBytes(Contents(0), image));
  EXPECT_TRUE(SameBytes(Contents(3), image));
  EXPECT_NE(result.err.find("board 1"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("board 2"), std::string::npos) << result.err;
  EXPECT_EQ(report["exit_status"], 3);

  // The log: one line a board, each a whole JSON record.
  const std::vector<std::string> lines = Lines(ReadText(Path("runs.log")));
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("log line " + std::to_string(i));
    const Json line = Json::parse(lines[static_cast<size_t>(i)], nullptr, false);
    ASSERT_TRUE(line.is_object()) << lines[static_cast<size_t>(i)];
    EXPECT_EQ(line["board"]["index"], i);
    EXPECT_EQ(line["exit_status"], statuses[i]);
    EXPECT_EQ(line["result"], statuses[i] == 0 ? "ok" : "failed");
    EXPECT_EQ(line["image"]["sha256"], Sha256(image));
    if (i == 1)
      EXPECT_TRUE(line["chip"].is_null()) << "board 1 never opened";
    else
      EXPECT_EQ(line["chip"]["id"], "BFB5");
    EXPECT_TRUE(line["time"].is_string());
    if (i != 1) {
      EXPECT_TRUE(line["backup"].is_object());
      EXPECT_FALSE(line["steps"].empty());
    }
  }
}

// An image whose name starts with a dash, after "--": on one board, and through the
// workers of several, which must be given the "--" as well.
TEST_F(CliTest, ImageNamedLikeAnOption) {
  Configure(Board(0) + Board(1));
  const Bytes image = Pattern(kChipSize, 5);
  Image(image, "-x.bin");
  for (const char* boards : {"0", "0,1"}) {
    SCOPED_TRACE(boards);
    const Result result =
        Run({"program", "-b", boards, "--no-backup", "--json", "--", "-x.bin"}, {.trace = false});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(SameBytes(Contents(0), image));
  }
  EXPECT_TRUE(SameBytes(Contents(1), image));
}

// A slow board 0 and a quick board 1; board 0's worker is killed or stopped mid-program.
class WorkerTest : public CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    Configure(Board(0, "program_us = 100\n") + Board(1));
    image_ = Pattern(kChipSize, 8);
    file_ = Image(image_);
  }

  // Starts the run, waits until board 0 is being programmed, and answers board 0's worker.
  pid_t StartAndFindWorker(const std::vector<std::string>& extra, pid_t& parent) {
    std::vector<std::string> args = {"program", "-b", "0,1", "--no-backup", "--json", file_};
    args.insert(args.end(), extra.begin(), extra.end());
    parent = Start(args, {.trace = false});
    EXPECT_TRUE(WaitFor([&] {
      const Bytes contents = ReadBytes(BoardFile(0));
      return !contents.empty() && contents[0] == image_[0];
    }));
    return WorkerFor(parent, 0);
  }

  Bytes image_;
  std::string file_;
};

TEST_F(WorkerTest, KilledWorkerFailsItsBoardOnly) {
  pid_t parent = -1;
  const pid_t worker = StartAndFindWorker({}, parent);
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGKILL);
  const Result result = Finish(parent);
  EXPECT_EQ(result.status, 3) << "a worker ended by a signal is a board problem\n" << result.err;
  const Json report = Report(result);
  ASSERT_EQ(report["boards"].size(), 2u) << report.dump(2);
  EXPECT_EQ(report["boards"][0]["result"], "failed");
  EXPECT_NE(report["boards"][0]["error"].get<std::string>().find("signal 9"), std::string::npos)
      << report["boards"][0].dump();
  EXPECT_EQ(report["exit_status"], report["boards"][0]["exit_status"]);
  EXPECT_EQ(report["boards"][1]["result"], "ok");
  EXPECT_TRUE(SameBytes(Contents(1), image_));
  // The board is free again for the next run.
  EXPECT_EQ(Run({"id", "-b", "0"}, {.trace = false}).status, 0);
}

TEST_F(WorkerTest, StoppedWorkerIsEndedAfterTheTimeout) {
  pid_t parent = -1;
  const pid_t worker = StartAndFindWorker({"--timeout", "2"}, parent);
  ASSERT_GT(worker, 0);
  ::kill(worker, SIGSTOP);
  const Result result = Finish(parent);
  EXPECT_NE(result.status, 0);
  const Json report = Report(result);
  ASSERT_EQ(report["boards"].size(), 2u) << report.dump(2);
  EXPECT_EQ(report["boards"][0]["result"], "failed");
  EXPECT_NE(report["boards"][0]["error"].get<std::string>().find("stopped answering"),
            std::string::npos)
      << report["boards"][0].dump();
  EXPECT_EQ(report["boards"][1]["result"], "ok");
  EXPECT_TRUE(SameBytes(Contents(1), image_));
  // The parent ended and reaped it: nothing is left stopped behind.
  EXPECT_NE(::kill(worker, 0), 0);
}

// ---------------------------------------------------------------------------------------
// The backup store through the commands: one file per content, the list, restore.

class BackupCliTest : public CliTest {
 protected:
  std::vector<Json> IndexLines() const {
    std::vector<Json> lines;
    for (const std::string& line : Lines(ReadText(Backups() / "index.jsonl")))
      lines.push_back(Json::parse(line));
    return lines;
  }
};

// Two boards whose chips hold the same contents, erased at once (two workers adding to
// the store side by side), share one file; a third erase of those contents writes none.
TEST_F(BackupCliTest, SameContentsShareOneFileAndAreListed) {
  Configure(Board(0) + Board(1));
  const Bytes before = Pattern(kChipSize);
  SetContents(before, 0);
  SetContents(before, 1);
  const Result both = Run({"--json", "erase", "-b", "0,1"}, {.trace = false});
  ASSERT_EQ(both.status, 0) << both.err;
  EXPECT_EQ(BackupFiles(), std::vector<fs::path>{Backups() / (Sha256(before) + ".bin")});
  EXPECT_TRUE(SameBytes(ReadBytes(Backups() / (Sha256(before) + ".bin")), before));

  SetContents(before, 0);
  const Result again = Run({"--json", "erase", "-b", "0"}, {.trace = false});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Report(again)["backup"]["stored_before"], true);
  EXPECT_EQ(BackupFiles().size(), 1u) << "the same contents were stored twice";

  const std::vector<Json> lines = IndexLines();
  ASSERT_EQ(lines.size(), 3u);
  std::vector<int> boards;
  for (const Json& line : lines) {
    EXPECT_EQ(line["sha256"], Sha256(before));
    EXPECT_EQ(line["chip_id"], "BFB5");
    EXPECT_EQ(line["label"], "GRB1A");
    EXPECT_EQ(line["command"], "erase");
    EXPECT_EQ(line["size"], kChipSize);
    boards.push_back(line["board"].get<int>());
  }
  std::sort(boards.begin(), boards.end());
  EXPECT_EQ(boards, (std::vector<int>{0, 0, 1}));

  const Result list = Run({"--json", "backups"}, {.trace = false});
  ASSERT_EQ(list.status, 0) << list.err;
  const Json report = Report(list);
  ASSERT_EQ(report["backups"].size(), 3u) << report.dump(2);
  EXPECT_EQ(report["backups"][0]["board"], 0) << "the newest is not first";
  for (const Json& backup : report["backups"]) EXPECT_EQ(backup["runs"], 3);
  EXPECT_EQ(report["files"], 1);
  EXPECT_EQ(report["total_size"], kChipSize);
  const Result table = Run({"backups"}, {.trace = false});
  EXPECT_NE(table.out.find(Sha256(before).substr(0, 12)), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("3 backups in 1 file,"), std::string::npos) << table.out;
}

// restore writes the board's newest backup back, then one named by its digest, then an
// old-named file of an earlier version; each time the chip is first backed up itself.
TEST_F(BackupCliTest, RestoreBringsTheChipBack) {
  Configure(Board(0));
  const Bytes first = Pattern(kChipSize, 1);
  const Bytes second = Pattern(kChipSize, 2);
  const Bytes third = Pattern(kChipSize, 3);
  SetContents(first);
  ASSERT_EQ(Run({"write", "-b", "0", Image(second)}, {.trace = false}).status, 0);
  ASSERT_EQ(Run({"write", "-b", "0", Image(third)}, {.trace = false}).status, 0);
  ASSERT_TRUE(SameBytes(Contents(), third));

  // The newest backup is the chip before the last write.
  Result result = Run({"--json", "restore", "-b", "0"}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), second)) << "the newest backup was not restored";
  Json report = Report(result);
  EXPECT_EQ(report["restore"]["sha256"], Sha256(second));
  EXPECT_EQ(report["backup"]["sha256"], Sha256(third)) << "restore did not back up the chip first";
  EXPECT_EQ(IndexLines().back()["command"], "restore");
  EXPECT_EQ(IndexLines().back()["image_sha256"], Sha256(second));

  // By the start of its digest, in capitals too.
  std::string digest = Sha256(first).substr(0, 10);
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  result = Run({"restore", "-b", "0", digest}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), first)) << "the backup named by its digest was not restored";
  EXPECT_NE(result.out.find("board 0: restored backup " + Sha256(first).substr(0, 12) + " of "),
            std::string::npos)
      << result.out;

  // A chip that holds the backup already is left alone, and not backed up again.
  const size_t lines = IndexLines().size();
  result = Run({"--json", "restore", "-b", "0", Sha256(first)});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Report(result)["plan"]["equal"], true);
  EXPECT_EQ(Count(Trace(), kProgram), 0u);
  EXPECT_EQ(IndexLines().size(), lines);

  // A file of the naming before the store, found by its digest.
  const fs::path old = Backups() / "board0-BFB5-20261216T154301Z.bin";
  WriteBytes(old, third);
  WriteBytes(Backups() / "board0-BFB5-20261216T154301Z-2.bin", Pattern(kChipSize, 4));
  result =
      Run({"restore", "-b", "0", Sha256(Pattern(kChipSize, 4)).substr(0, 8)}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), Pattern(kChipSize, 4)));
  // And by its path, which also lists it.
  result = Run({"restore", "-b", "0", old.string()}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), third));
  report = Report(Run({"--json", "backups"}, {.trace = false}));
  EXPECT_EQ(std::count_if(report["backups"].begin(), report["backups"].end(),
                          [](const Json& b) { return b["origin"] == "old_name"; }),
            2);
}

// A pending journal of an unfinished write: restore puts back the backup that write was
// made from, not the newest, and is then done with the journal; a journal of a write
// that had no backup is said, and nothing is written.
TEST_F(BackupCliTest, RestoreFinishesAnUnfinishedWrite) {
  Configure(Board(0));
  const Bytes original = Pattern(kChipSize, 1);
  SetContents(original);
  ASSERT_EQ(Run({"erase", "-b", "0"}, {.trace = false}).status, 0);  // the original's backup
  const Bytes later = Pattern(kChipSize, 2);
  SetContents(later);
  ASSERT_EQ(Run({"erase", "-b", "0"}, {.trace = false}).status, 0);  // a newer backup
  SetContents(Pattern(kChipSize, 3));  // half a write, as a power cut leaves it

  qvflash::Journal journal;
  journal.board = 0;
  journal.chip_id = 0xBFB5;
  journal.chip_size = kChipSize;
  journal.created = "2026-12-17T08:00:00Z";
  journal.image_path = Path("image.bin").string();
  journal.image_size = 100;
  journal.image_sha256 = std::string(64, 'a');
  journal.backup_sha256 = Sha256(original);
  journal.sector_size = kSector;
  journal.erase_sectors = {0};
  const fs::path folder = Path("state/qvflash/journals");
  const std::string path = qvflash::journal_path(folder.string(), 0, 0xBFB5);
  qvflash::save_journal(path, journal);

  Result result = Run({"restore", "-b", "0"}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), original)) << "not the backup the journal names";
  EXPECT_FALSE(fs::exists(path)) << "the journal is still pending";

  journal.backup_sha256.reset();
  qvflash::save_journal(path, journal);
  const Bytes before = Contents();
  result = Run({"restore", "-b", "0"}, {.trace = false});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.err.find("had no backup: write of that image finishes it"), std::string::npos)
      << result.err;
  EXPECT_TRUE(SameBytes(Contents(), before));
  EXPECT_TRUE(fs::exists(path));
}

struct RefusedRestoreRow {
  const char* name;
  const char* chip0;  // board 0's chip, whose backup board 1 is given
  const char* chip1;
  std::vector<std::string> args;  // after "restore -b 1"; DIGEST stands for board 0's backup
  int status;
  const char* says;
};

void PrintTo(const RefusedRestoreRow& row, std::ostream* os) { *os << row.name; }

class RefusedRestoreTest : public BackupCliTest,
                           public ::testing::WithParamInterface<RefusedRestoreRow> {};

uint32_t ChipSize(const std::string& chip) {
  return chip == "SST39SF020A" ? 2 * kChipSize : kChipSize;
}

std::string BoardWith(int position, const std::string& chip) {
  return "[[board]]\nposition = " + std::to_string(position) + "\ntype = 3\nchip = \"" + chip +
         "\"\nfile = \"board" + std::to_string(position) + ".bin\"\n";
}

// Nothing is written: board 1's contents stay as they were, and no backup is made.
TEST_P(RefusedRestoreTest, TouchesNothing) {
  const RefusedRestoreRow& row = GetParam();
  Configure(BoardWith(0, row.chip0) + BoardWith(1, row.chip1));
  SetContents(Pattern(ChipSize(row.chip0), 1), 0);
  const Bytes before = Pattern(ChipSize(row.chip1), 2);
  SetContents(before, 1);
  const Result erased = Run({"--json", "erase", "-b", "0"}, {.trace = false});  // the backup
  ASSERT_EQ(erased.status, 0) << erased.err;
  const std::string digest = Report(erased)["backup"]["sha256"];
  std::vector<std::string> args = {"restore", "-b", "1"};
  for (const std::string& arg : row.args) args.push_back(arg == "DIGEST" ? digest : arg);
  const Result result = Run(args, {.trace = false});
  EXPECT_EQ(result.status, row.status) << result.err;
  EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(1), before));
  EXPECT_EQ(BackupFiles().size(), 1u);
}

const RefusedRestoreRow kRefusedRestoreRows[] = {
    {"another chip",
     "SST39SF010A",
     "SST39SF020A",
     {"DIGEST"},
     4,
     "a backup of chip BFB5, not of this board's BFB6"},
    {"another chip forced, larger than this one",
     "SST39SF020A",
     "SST39SF010A",
     {"DIGEST", "--force"},
     4,
     "262144 bytes do not fit the chip's 131072"},
    {"no backup of this board",
     "SST39SF010A",
     "SST39SF010A",
     {},
     4,
     "no backup of board 1's chip BFB5"},
    {"a digest of no backup", "SST39SF010A", "SST39SF010A", {"0123456789ab"}, 4, "no backup in"},
    {"a name that is neither",
     "SST39SF010A",
     "SST39SF010A",
     {"nothing-here"},
     4,
     "no such file, nor a backup's digest"},
};

INSTANTIATE_TEST_SUITE_P(Cli, RefusedRestoreTest, ::testing::ValuesIn(kRefusedRestoreRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

// A run that needs a backup and cannot store it does nothing to the chip.
TEST_F(BackupCliTest, ABackupThatCannotBeWrittenStopsTheRunBeforeTheChip) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  const std::string image = Image(Pattern(kChipSize, 5));
  for (const char* command : {"erase", "write"}) {
    SCOPED_TRACE(command);
    SetContents(before);
    std::vector<std::string> args = {command, "-b", "0"};
    if (std::string(command) == "write") args.push_back(image);

    // The folder is a file.
    fs::remove_all(Backups());
    fs::create_directories(Backups().parent_path());
    std::ofstream(Backups()) << "not a folder";
    Result result = Run(args);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("is not a folder"), std::string::npos) << result.err;
    EXPECT_EQ(Count(Trace(), kProgram), 0u);
    EXPECT_TRUE(SameBytes(Contents(), before));
    fs::remove(Backups());
    SetContents(before);

    // A full disk, as the file size limit makes it: the backup's write stops half way.
    ::signal(SIGXFSZ, SIG_IGN);  // inherited: the write fails with EFBIG, not a signal
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit tight = saved;
    tight.rlim_cur = kChipSize / 2;
    ::setrlimit(RLIMIT_FSIZE, &tight);
    const pid_t pid = Start(args, {.trace = false});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, SIG_DFL);
    result = Finish(pid);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("cannot be written"), std::string::npos) << result.err;
    EXPECT_TRUE(SameBytes(Contents(), before)) << "the chip was changed without its backup";
    EXPECT_TRUE(BackupFiles().empty());
  }
}

// The limit at the end of a run, from the configuration file; backups prune with a limit
// of its own; a configuration file that is wrong stops a run before the chip.
TEST_F(BackupCliTest, TheLimitIsAppliedAtTheEndOfARunAndByPrune) {
  Configure(Board(0));
  const fs::path config = Path("config/qvflash/config.toml");
  fs::create_directories(config.parent_path());
  std::ofstream(config) << "[backups]\nkeep_days = 0\nkeep_last = 2\n";
  for (unsigned seed = 1; seed <= 3; ++seed) {
    SetContents(Pattern(kChipSize, seed));
    const Result result = Run({"erase", "-b", "0"}, {.trace = false});
    ASSERT_EQ(result.status, 0) << result.err;
  }
  const auto file = [&](unsigned seed) {
    return Backups() / (Sha256(Pattern(kChipSize, seed)) + ".bin");
  };
  std::vector<fs::path> newest = {file(2), file(3)};
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(BackupFiles(), newest) << "the oldest did not go with the third run";

  Result result = Run({"--json", "backups", "prune", "--dry-run", "--keep-last", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  Json report = Report(result);
  ASSERT_EQ(report["prune"]["removed"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["prune"]["removed"][0]["sha256"], Sha256(Pattern(kChipSize, 2)));
  EXPECT_EQ(BackupFiles(), newest) << "a dry run removed a file";
  result = Run({"backups", "prune", "--keep-last", "1"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(BackupFiles(), std::vector<fs::path>{file(3)});
  EXPECT_EQ(Lines(ReadText(Backups() / "index.jsonl")).size(), 1u);

  std::ofstream(config) << "[backups]\n\nkeep_last = \"ten\"\n";
  const Bytes before = Contents();
  result = Run({"erase", "-b", "0"}, {.trace = false});
  EXPECT_EQ(result.status, 4);
  EXPECT_NE(result.err.find(config.string() + ":3: backups.keep_last must be a whole number"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(SameBytes(Contents(), before));
  EXPECT_EQ(Run({"erase", "-b", "0", "--keep-last", "-1"}).status, 2);
}

// A run that fails after its backup has made one as any other: the limit follows it, and
// keeps the failed run's own backup, the one a user wants back.
TEST_F(BackupCliTest, AFailedRunAppliesTheLimitAndKeepsItsBackup) {
  Configure(Board(0, "[board.faults]\nstuck_at_1 = [{ address = 0x40, mask = 0x01 }]\n"));
  // Contents as the board reads them: the stuck bit is 1 already.
  const auto held = [](unsigned seed) {
    Bytes bytes = Pattern(kChipSize, seed);
    bytes[0x40] |= 0x01;
    return bytes;
  };
  SetContents(held(1));
  ASSERT_EQ(Run({"erase", "-b", "0", "--keep-days", "0", "--keep-last", "1"}).status, 0);
  SetContents(held(2));
  const Result failed = Run(
      {"write", "-b", "0", "--keep-days", "0", "--keep-last", "1", Image(Bytes(kChipSize, 0x00))},
      {.trace = false});
  ASSERT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.err.find("program failed at 0x00040"), std::string::npos) << failed.err;
  EXPECT_EQ(BackupFiles(), std::vector<fs::path>{Backups() / (Sha256(held(2)) + ".bin")});
  const Result restored = Run({"restore", "-b", "0"}, {.trace = false});
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_TRUE(SameBytes(Contents(), held(2)));
}

// ---------------------------------------------------------------------------------------
// Images as users have them: HEX and S-record files, offsets, regions, the model check.

// One Intel HEX or S-record line with its right checksum.
std::string HexRecord(uint8_t type, uint16_t address, const Bytes& data) {
  Bytes record = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address), type};
  record.insert(record.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  record.push_back(static_cast<uint8_t>(0x100 - sum));
  std::string line = ":";
  char digits[3];
  for (uint8_t b : record) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    line += digits;
  }
  return line + "\n";
}
std::string SRecord(int type, uint32_t address, const Bytes& data) {
  const int width = type == 3 || type == 7 ? 4 : type == 2 || type == 8 ? 3 : 2;
  Bytes record = {static_cast<uint8_t>(width + data.size() + 1)};
  for (int i = width - 1; i >= 0; --i) record.push_back(static_cast<uint8_t>(address >> (8 * i)));
  record.insert(record.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (uint8_t b : record) sum = static_cast<uint8_t>(sum + b);
  record.push_back(static_cast<uint8_t>(~sum));
  std::string line = "S" + std::to_string(type);
  char digits[3];
  for (uint8_t b : record) {
    std::snprintf(digits, sizeof(digits), "%02X", b);
    line += digits;
  }
  return line + "\n";
}
const char* const kHexEnd = ":00000001FF\n";

Bytes Ramp(uint8_t first, size_t count) {
  Bytes bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(first + i * 7);
  return bytes;
}

struct PlacedBytes {
  uint32_t address;
  Bytes bytes;
};

struct TextImageRow {
  const char* name;
  const char* file;  // the image's name
  std::string text;
  std::vector<PlacedBytes> placed;  // empty: refused, with status 4 and says on stderr
  const char* says = "";
};

// Written onto a chip of known contents: every byte the file gives is there, every other
// byte is the chip's own; a refused file touches nothing, not even the board.
TEST_F(CliTest, TextImagesWriteTheirBytesAndKeepTheHoles) {
  const Bytes ones = Ramp(0x00, 16);
  const std::vector<TextImageRow> rows = {
      {"HEX patch of 16 bytes",
       "patch.hex",
       HexRecord(0, 0x1234, ones) + kHexEnd,
       {{0x1234, ones}}},
      {"HEX: holes, a segment and a linear base, start records, across sectors",
       "t.hex",
       HexRecord(0, 0x0FF8, Ramp(1, 16)) + HexRecord(2, 0, {0x10, 0x00}) +
           HexRecord(0, 0x0004, Ramp(2, 3)) + HexRecord(3, 0, {0, 0, 0, 0}) +
           HexRecord(4, 0, {0x00, 0x01}) + HexRecord(0, 0xFFF0, Ramp(3, 16)) +
           HexRecord(5, 0, {0, 0, 0, 0}) + kHexEnd,
       {{0x0FF8, Ramp(1, 16)}, {0x10004, Ramp(2, 3)}, {0x1FFF0, Ramp(3, 16)}}},
      {"S-record: header, S1, S2, S3, count, end",
       "t.srec",
       SRecord(0, 0, {'q', 'v'}) + SRecord(1, 0x2000, Ramp(4, 5)) +
           SRecord(2, 0x01F000, Ramp(5, 2)) + SRecord(3, 0x00003000, Ramp(6, 1)) +
           SRecord(5, 3, {}) + SRecord(7, 0, {}),
       {{0x2000, Ramp(4, 5)}, {0x1F000, Ramp(5, 2)}, {0x3000, Ramp(6, 1)}}},
      {"HEX checksum",
       "bad.hex",
       HexRecord(0, 0, ones) + ":00000001FE\n",
       {},
       "bad.hex:2: checksum 0xFE, the record's bytes need 0xFF"},
      {"HEX overlap with other bytes",
       "bad.hex",
       HexRecord(0, 0x10, {1, 2}) + HexRecord(0, 0x11, {3}) + kHexEnd,
       {},
       "bad.hex:2: address 0x00011 gets 0x03 here and 0x02 in line 1"},
      {"S-record without an end record",
       "bad.srec",
       SRecord(1, 0, ones),
       {},
       "bad.srec:1: the file ends without an end record"},
      {"HEX line that is no record",
       "bad.hex",
       HexRecord(0, 0, ones) + "garbage\n" + kHexEnd,
       {},
       "bad.hex:2: not an Intel HEX record"},
      {"HEX whose first line is no record",
       "bad.hex",
       "generated by a tool\n" + HexRecord(0, 0, ones) + kHexEnd,
       {},
       "bad.hex:1: not an Intel HEX record"},
      // What Windows tools save: a UTF-8 byte-order mark is passed over; UTF-16 text is
      // refused, where either was written onto the chip as raw bytes before.
      {"HEX with a UTF-8 byte-order mark",
       "marked.hex",
       "\xEF\xBB\xBF" + HexRecord(0, 0x1234, ones) + kHexEnd,
       {{0x1234, ones}}},
      {"S-record with a UTF-8 byte-order mark",
       "marked.srec",
       "\xEF\xBB\xBF" + SRecord(1, 0x2000, Ramp(4, 5)) + SRecord(9, 0, {}),
       {{0x2000, Ramp(4, 5)}}},
      {"HEX saved as UTF-16",
       "wide.hex",
       [&ones] {
         std::string wide = "\xFF\xFE";
         for (const char c : HexRecord(0, 0x1234, ones) + kHexEnd) {
           wide += c;
           wide += '\0';
         }
         return wide;
       }(),
       {},
       "wide.hex:1: Intel HEX text saved as UTF-16"},
  };
  for (const TextImageRow& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(Board(0));
    const Bytes before = Pattern(kChipSize);
    SetContents(before);
    fs::remove(Path("trace"));
    const std::string file = Image(Bytes(row.text.begin(), row.text.end()), row.file);
    const Result result = Run({"write", "-b", "0", file, "--json"});
    Bytes expected = before;
    for (const PlacedBytes& placed : row.placed)
      std::copy(placed.bytes.begin(), placed.bytes.end(), expected.begin() + placed.address);
    EXPECT_TRUE(SameBytes(Contents(), expected));
    if (row.placed.empty()) {
      EXPECT_EQ(result.status, 4) << result.err;
      EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
      EXPECT_EQ(Report(result).value("error_code", ""), "bad_image");
      EXPECT_TRUE(Trace().empty() || Writes(Trace()).empty()) << "the board was touched";
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    const Json report = Report(result);
    const Json& image = report["image"];
    EXPECT_EQ(image["format"], fs::path(row.file).extension() == ".hex" ? "ihex" : "srec");
    ASSERT_EQ(image["ranges"].size(), row.placed.size()) << image.dump();
    // The ranges in address order, each with the digest of its bytes.
    std::vector<PlacedBytes> sorted = row.placed;
    std::sort(sorted.begin(), sorted.end(),
              [](const PlacedBytes& a, const PlacedBytes& b) { return a.address < b.address; });
    for (size_t i = 0; i < sorted.size(); ++i) {
      EXPECT_EQ(image["ranges"][i]["start"], sorted[i].address);
      EXPECT_EQ(image["ranges"][i]["length"], sorted[i].bytes.size());
      EXPECT_EQ(image["ranges"][i]["sha256"], Sha256(sorted[i].bytes));
    }
    // verify and diff compare the ranges only: the holes hold the chip's own bytes.
    EXPECT_EQ(Run({"verify", "-b", "0", file}).status, 0);
  }
}

TEST_F(CliTest, FormatForcedReadsTheFileAsSaid) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  const std::string text = HexRecord(0, 0x100, Ramp(9, 4)) + kHexEnd;
  const std::string file = Image(Bytes(text.begin(), text.end()), "text.hex");
  // Forced raw, the text is the image, from address 0.
  ASSERT_EQ(Run({"write", "-b", "0", "--format", "raw", file}).status, 0);
  Bytes expected = before;
  std::copy(text.begin(), text.end(), expected.begin());
  EXPECT_TRUE(SameBytes(Contents(), expected));
  // A raw file forced to be S-record is refused at its first line.
  const Result srec = Run({"verify", "-b", "0", "--format", "srec", file});
  EXPECT_EQ(srec.status, 4);
  EXPECT_NE(srec.err.find("text.hex:1: not an S-record"), std::string::npos) << srec.err;
  EXPECT_EQ(Run({"write", "-b", "0", "--format", "elf", file}).status, 2);
}

// An Am29F040B (64 KiB sectors) beside the SST39SF010A (4 KiB) of the other cases.
std::string ChipBoard(const std::string& chip) {
  return "[[board]]\nposition = 0\ntype = 3\nchip = \"" + chip + "\"\nfile = \"board0.bin\"\n";
}

struct PlaceRow {
  const char* name;
  const char* command;             // write or erase
  std::vector<std::string> where;  // --offset or --region and its value
  uint32_t image_size;             // of the raw image, Pattern(image_size, 7); 0: none
  uint32_t from, to;               // the bytes of the chip that change
  bool erased;                     // they end 0xFF; else the image's, at from - image_at
  uint32_t image_at = 0;           // where the image's first byte goes
};

// --offset and --region with ends that cross sectors, on a chip of small sectors and on
// one of large sectors: what an erase takes of a sector beyond them is put back.
TEST_F(CliTest, OffsetsAndRegionsChangeTheirBytesAndNothingElse) {
  struct ChipCase {
    const char* chip;
    uint32_t size;
    uint32_t sector;
  };
  const auto hex_text = [](uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return std::string(text);
  };
  for (const ChipCase& chip :
       {ChipCase{"SST39SF010A", 128 * 1024, 4096}, ChipCase{"Am29F040B", 512 * 1024, 64 * 1024}}) {
    SCOPED_TRACE(chip.chip);
    const uint32_t z = chip.sector;  // the second sector's start
    const std::vector<PlaceRow> rows = {
        {"write at an offset across a sector boundary",
         "write",
         {"--offset", hex_text(z - 0x100)},
         0x1200,
         z - 0x100,
         z + 0x1100,
         false,
         z - 0x100},
        {"4 KiB written inside a sector keeps the rest of it",
         "write",
         {"--offset", hex_text(z + 0x3000)},
         0x1000,
         z + 0x3000,
         z + 0x4000,
         false,
         z + 0x3000},
        {"a whole image written into a region across a boundary",
         "write",
         {"--region", hex_text(z - 0x80) + ":" + hex_text(z + 0x80)},
         chip.size,
         z - 0x80,
         z + 0x80,
         false,
         0},
        {"4 KiB erased inside a sector keeps the rest of it",
         "erase",
         {"--region", hex_text(z + 0x1000) + "+4K"},
         0,
         z + 0x1000,
         z + 0x2000,
         true},
        {"a region erased across a boundary",
         "erase",
         {"--region", hex_text(z - 0x10) + "+0x20"},
         0,
         z - 0x10,
         z + 0x10,
         true},
    };
    for (const PlaceRow& row : rows) {
      SCOPED_TRACE(row.name);
      Configure(ChipBoard(chip.chip));
      const Bytes before = Pattern(chip.size);
      SetContents(before);
      const Bytes image = Pattern(row.image_size, 7);
      std::vector<std::string> args = {row.command, "-b", "0"};
      args.insert(args.end(), row.where.begin(), row.where.end());
      if (row.image_size != 0) args.push_back(Image(image));
      const Result result = Run(args);
      ASSERT_EQ(result.status, 0) << result.err;
      Bytes expected = before;
      for (uint32_t a = row.from; a < row.to; ++a)
        expected[a] = row.erased ? 0xFF : image[a - row.image_at];
      EXPECT_TRUE(SameBytes(Contents(), expected));

      // The same places read back.
      if (row.erased) {
        std::vector<std::string> check = {"blank-check", "-b", "0"};
        check.insert(check.end(), row.where.begin(), row.where.end());
        EXPECT_EQ(Run(check).status, 0);
        const std::string edge = hex_text(row.from - 1) + "+2";
        EXPECT_EQ(Run({"blank-check", "-b", "0", "--region", edge}).status, 1)
            << "the byte before the region was erased";
        std::vector<std::string> read = {"read", "-b", "0", "-o", "region.bin", "--force"};
        read.insert(read.end(), row.where.begin(), row.where.end());
        ASSERT_EQ(Run(read).status, 0);
        EXPECT_TRUE(SameBytes(ReadBytes(Path("region.bin")), Bytes(row.to - row.from, 0xFF)));
      } else {
        args[0] = "verify";
        EXPECT_EQ(Run(args).status, 0);
        // The image's first byte changed on the chip: a verify must see it.
        SetContents(before);
        EXPECT_EQ(Run(args).status, 1) << "verify compared other bytes than the image's";
      }
    }
  }
}

// Bytes outside the chip, wrong words and formats that cannot take an offset: usage.
TEST_F(CliTest, OffsetsAndRegionsThatCannotBeAreRefused) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  const std::string raw = Image(Pattern(0x100, 3));
  const std::string hex_text = HexRecord(0, 0, {1}) + kHexEnd;
  const std::string hex = Image(Bytes(hex_text.begin(), hex_text.end()), "x.hex");
  struct Row {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const std::vector<Row> rows = {
      {{"write", "-b", "0", "--offset", "0x1FF01", raw}, 4, "do not fit"},
      {{"write", "-b", "0", "--offset", "0x100", hex}, 2, "carries its own addresses"},
      {{"read", "-b", "0", "--region", "0x1F000+8K", "-o", "x.bin"}, 2, "beyond the chip"},
      {{"erase", "-b", "0", "--region", "0x2000:0x1000"}, 2, "empty region"},
      {{"verify", "-b", "0", "--offset", "12Q", raw}, 2, "no address"},
      {{"auto", "-b", "0", "--offset", "0x100", raw}, 2, ""},
      // A region beside the image's bytes: nothing would be done, and all said well.
      {{"write", "-b", "0", "--region", "0x10000+4K", hex}, 2, "holds none of the image's"},
      {{"verify", "-b", "0", "--region", "0x100+1", raw}, 2, "(they lie from 0x00000 to 0x000FF)"},
      {{"diff", "-b", "0", "--region", "0x1000:0x2000", raw}, 2, "holds none of the image's"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[3] + " " + row.args[4]);
    const Result result = Run(row.args);
    EXPECT_EQ(result.status, row.status) << result.err;
    EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
  }
  EXPECT_TRUE(SameBytes(Contents(), Pattern(kChipSize)));
}

// An image named for a model goes only onto a board of that model; others are not checked.
TEST_F(CliTest, AnImageForAnotherModelIsRefusedUnlessAnyModel) {
  // Board 0: a GRB1A (QVGR0210); board 1: a GRB2A of the new revision (QVGR0220B).
  Configure(Board(0) +
            "[[board]]\nposition = 1\ntype = 4\nchip = \"SST39SF010A\"\n"
            "file = \"board1.bin\"\n");
  struct Row {
    const char* file;
    const char* board;
    bool any_model;
    int status;
  };
  const std::vector<Row> rows = {
      {"logic.QVGR0210", "0", false, 0},  {"logic.QVGR0220B", "0", false, 4},
      {"logic.qvgr0220b", "0", false, 4}, {"logic.QVGR0220B", "0", true, 0},
      {"logic.QVGR0220A", "1", false, 4}, {"logic.QVGR0220B", "1", false, 0},
      {"logic.bin", "0", false, 0},       {"QVGR0220B", "0", false, 0},
  };
  for (const Row& row : rows) {
    for (const char* command : {"write", "program", "auto"}) {
      SCOPED_TRACE(std::string(row.file) + " onto board " + row.board + ", " + command +
                   (row.any_model ? " --any-model" : ""));
      const Bytes before = Pattern(kChipSize);
      SetContents(before, 0);
      SetContents(before, 1);
      // An image whose one change clears bits, so that program works without an erase.
      Bytes image = before;
      image[0x100] = 0;
      const std::string file = Image(image, row.file);
      std::vector<std::string> args = {command, "-b", row.board, file, "--no-backup"};
      if (row.any_model) args.push_back("--any-model");
      const Result result = Run(args);
      EXPECT_EQ(result.status, row.status) << result.err;
      const int position = row.board[0] - '0';
      if (row.status == 0) {
        EXPECT_TRUE(SameBytes(Contents(position), image));
      } else {
        EXPECT_TRUE(SameBytes(Contents(position), before));
        EXPECT_NE(result.err.find(position == 0 ? "QVGR0210" : "QVGR0220B"), std::string::npos)
            << result.err;
        EXPECT_NE(result.err.find(fs::path(row.file).extension().string().substr(1)),
                  std::string::npos)
            << result.err;
      }
    }
  }
  // -b all: each board on its own; the one of the other model is reported as refused.
  const Bytes before = Pattern(kChipSize);
  SetContents(before, 0);
  SetContents(before, 1);
  Bytes image = before;
  image[0x200] = 0;
  const Result all = Run({"write", "-b", "all", Image(image, "x.QVGR0220B"), "--json"});
  EXPECT_EQ(all.status, 4) << all.err;
  EXPECT_TRUE(SameBytes(Contents(0), before));
  EXPECT_TRUE(SameBytes(Contents(1), image));
  const Json report = Report(all);
  ASSERT_EQ(report["boards"].size(), 2u) << report.dump();
  EXPECT_EQ(report["boards"][0]["exit_status"], 4);
  EXPECT_EQ(report["boards"][0]["error_code"], "wrong_model");
  EXPECT_EQ(report["boards"][1]["exit_status"], 0);
}

// diff and verify --all compare only what a write of the same image would own: the
// records of a HEX file, a raw image at its offset, the part inside a region; and diff's
// map is that write's plan. Every image below would differ from the chip almost everywhere if it
// were read as raw bytes from address 0, or compared outside its region.
TEST_F(CliTest, DiffComparesTheImagesOwnBytesAndMapsTheirWrite) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  const auto slice = [&](uint32_t at, size_t count) {
    return Bytes(before.begin() + at, before.begin() + at + static_cast<long>(count));
  };
  Bytes patch = slice(0x1000, 16);
  patch[4] ^= 0x01;
  patch[5] = 0xFF;  // a set bit: the sector is erased
  Bytes placed = slice(0x3000, 0x100);
  placed[0x10] &= 0x0F;
  Bytes whole = before;
  whole[0x2050] &= 0x7E;
  whole[0x9000] ^= 0xFF;  // outside the region: not compared, not written
  struct Range {
    uint32_t start, end, bytes;
  };
  struct Row {
    const char* name;
    std::string text;  // the image file's contents
    const char* file;
    std::vector<std::string> where;
    uint64_t compared;
    std::vector<Range> ranges;
  };
  const std::vector<Row> rows = {
      {"HEX records, holes between them",
       HexRecord(0, 0x1000, patch) + HexRecord(0, 0x7000, slice(0x7000, 8)) + kHexEnd,
       "patch.hex",
       {},
       24,
       {{0x1004, 0x1005, 2}}},
      {"HEX records the chip holds already",
       HexRecord(0, 0x7000, slice(0x7000, 8)) + kHexEnd,
       "same.hex",
       {},
       8,
       {}},
      {"raw image at an offset",
       std::string(placed.begin(), placed.end()),
       "placed.bin",
       {"--offset", "0x3000"},
       0x100,
       {{0x3010, 0x3010, 1}}},
      {"whole image inside a region",
       std::string(whole.begin(), whole.end()),
       "whole.bin",
       {"--region", "0x2000+0x100"},
       0x100,
       {{0x2050, 0x2050, 1}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetContents(before);
    const std::string file = Image(Bytes(row.text.begin(), row.text.end()), row.file);
    std::vector<std::string> args = {"diff", "-b", "0", file, "--json"};
    args.insert(args.end(), row.where.begin(), row.where.end());
    const Result diff = Run(args, {.trace = false});
    EXPECT_EQ(diff.status, row.ranges.empty() ? 0 : 1) << diff.err;
    const Json record = Report(diff)["diff"];
    EXPECT_EQ(record["compared_bytes"], row.compared);
    ASSERT_EQ(record["ranges"].size(), row.ranges.size()) << record.dump();
    for (size_t i = 0; i < row.ranges.size(); ++i)
      EXPECT_EQ(record["ranges"][i], Json({{"start", row.ranges[i].start},
                                           {"end", row.ranges[i].end},
                                           {"bytes", row.ranges[i].bytes}}));
    // verify --all counts the mismatches of the same bytes.
    uint64_t differing = 0;
    for (const Range& range : row.ranges) differing += range.bytes;
    args[0] = "verify";
    args.push_back("--all");
    const Result verify = Run(args, {.trace = false});
    EXPECT_EQ(verify.status, differing == 0 ? 0 : 1) << verify.err;
    EXPECT_EQ(Report(verify)["steps"][0]["mismatches"], differing);
    args.pop_back();
    args[0] = "write";
    args.push_back("--dry-run");
    const Result plan = Run(args, {.trace = false});
    ASSERT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(record["sector_map"], Report(plan)["plan"]["sector_map"]);
    EXPECT_TRUE(SameBytes(Contents(), before)) << "diff or the dry run changed the chip";
  }
}

// "-" reads the image from standard input: a pipe, as `cat FILE |` gives it, larger than
// a pipe holds at once; with several boards the parent reads it once and every worker
// gets all of it. An empty input and a terminal are refused before a board is touched.
TEST_F(CliTest, DashReadsTheImageFromStandardInput) {
  Configure(Board(0) + Board(1));
  const Bytes before = Pattern(kChipSize);
  Bytes image = Pattern(kChipSize, 5);
  const std::string hex_text = HexRecord(0, 0x1234, Ramp(0, 16)) + kHexEnd;
  const Bytes hex(hex_text.begin(), hex_text.end());
  Bytes patched = before;
  const Bytes ramp = Ramp(0, 16);
  std::copy(ramp.begin(), ramp.end(), patched.begin() + 0x1234);

  struct Row {
    const char* name;
    const char* boards;
    const Bytes* piped;
    const Bytes* after;  // each board's flash afterwards
    const char* format;
  };
  for (const Row& row : {Row{"a raw image, one board", "0", &image, &image, "raw"},
                         Row{"a raw image, both boards", "0,1", &image, &image, "raw"},
                         Row{"a HEX patch, both boards", "all", &hex, &patched, "ihex"}}) {
    SCOPED_TRACE(row.name);
    SetContents(before, 0);
    SetContents(before, 1);
    const Result write =
        Run({"write", "-b", row.boards, "-", "--json", "--no-backup"}, {.piped = row.piped});
    ASSERT_EQ(write.status, 0) << write.err;
    const bool one = std::string(row.boards) == "0";
    EXPECT_TRUE(SameBytes(Contents(0), *row.after));
    EXPECT_TRUE(SameBytes(Contents(1), one ? before : *row.after));
    const Json report = Report(write);
    const Json& first = one ? report : report["boards"][0];
    EXPECT_EQ(first["image"]["path"], "-");
    EXPECT_EQ(first["image"]["format"], row.format);
    EXPECT_EQ(Run({"verify", "-b", row.boards, "-"}, {.piped = row.piped}).status, 0);
  }

  // Refused, whatever the boards: nothing to write, or nobody to write it.
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminal_name = ::ptsname(terminal);
  const Bytes nothing;
  struct Refusal {
    RunOptions input;
    const char* says;
  };
  for (const Refusal& refusal :
       {Refusal{{.piped = &nothing}, "standard input: is empty"},
        Refusal{{.input = "/dev/null"}, "standard input: is empty"},
        Refusal{{.input = terminal_name}, "standard input: is a terminal"}}) {
    for (const char* boards : {"0", "all"}) {
      SCOPED_TRACE(std::string(refusal.says) + ", -b " + boards);
      SetContents(before, 0);
      SetContents(before, 1);
      const Result result = Run({"write", "-b", boards, "-"}, refusal.input);
      EXPECT_EQ(result.status, 4) << result.err;
      EXPECT_NE(result.err.find(refusal.says), std::string::npos) << result.err;
      EXPECT_TRUE(Writes(Trace()).empty()) << "a board was touched";
      EXPECT_TRUE(SameBytes(Contents(0), before));
    }
  }
  ::close(terminal);

  const Result help = Run({"help", "write"});
  EXPECT_NE(help.out.find("- reads it from standard input"), std::string::npos) << help.out;
}

// ---------------------------------------------------------------------------------------
// A write that does not finish loses nothing: the journal holds the chip's own bytes that
// its erases take away, and the next plain write of the same image puts them back.

// The image of the crash cases: sectors 0 and 2 need an erase (a 1 to bring back), sector
// 1 only has a bit cleared, and the image ends 48 bytes before the end of sector 2, so
// that those bytes are programmed back from what the chip held.
constexpr uint32_t kCrashImageSize = 0x2FD0;

Bytes CrashImage(const Bytes& flash) {
  Bytes image(flash.begin(), flash.begin() + kCrashImageSize);
  image[0x0100] = 0xFF;
  image[0x1100] &= static_cast<uint8_t>(image[0x1100] - 1);
  image[0x2100] = 0xFF;
  return image;
}

// The driver calls of a write, numbered as the emulator's faults count them (1 for the
// first call after BDOpen), by the step they belong to.
struct WriteCalls {
  std::vector<uint32_t> erase;    // the sector erases' command writes and status polls
  std::vector<uint32_t> program;  // programs and read-backs of the image's bytes
  std::vector<uint32_t> restore;  // programs and read-backs of the chip's own bytes
  std::vector<uint32_t> verify;   // the final verify's reads
};

WriteCalls ClassifyCalls(const std::vector<std::string>& trace, uint32_t image_size) {
  WriteCalls calls;
  const auto open = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line.rfind("BDOpen 0 ", 0) == 0;
  });
  int writes = 0;
  bool polling = false;
  bool after_program = false;  // the read-back that follows a program
  bool restoring = false;
  uint32_t last_program = 0;  // the call of the last program: the verify comes after it
  uint32_t number = 0;
  for (auto line = open + 1; line != trace.end(); ++line) {
    ++number;
    unsigned address = 0;
    unsigned data = 0;
    if (std::sscanf(line->c_str(), "IO_STATUS 0 112 0 0x%x 0x%x", &address, &data) == 2) {
      // The identification's six writes come first; every later one is an erase's.
      if (++writes > 6) calls.erase.push_back(number);
      polling = writes > 6 && data == 0x30;
      after_program = false;
    } else if (std::sscanf(line->c_str(), "IO_STATUS 0 114 0 0x%x", &address) == 1) {
      polling = false;
      restoring = address >= image_size;
      (restoring ? calls.restore : calls.program).push_back(number);
      after_program = true;
      last_program = number;
    } else if (line->rfind("IO_STATUS 0 111 ", 0) == 0) {
      if (polling) calls.erase.push_back(number);
      if (after_program) (restoring ? calls.restore : calls.program).push_back(number);
      after_program = false;
    }
  }
  // The verify's reads: after the last read-back, up to the close's own calls.
  number = 0;
  for (auto line = open + 1; line != trace.end(); ++line) {
    ++number;
    if (number > last_program + 1 && line->rfind("IO_STATUS 0 111 ", 0) == 0)
      calls.verify.push_back(number);
  }
  return calls;
}

// How the write is cut short at a driver call: the board goes (every call from there on
// answers -1), or the process is killed there, before the call reaches the chip, as a
// power cut would end it.
enum class Cut { board_gone, killed };

struct CrashRow {
  const char* name;
  Cut cut;
  std::vector<uint32_t> WriteCalls::*step;
  size_t spread;  // 0: every call of the step; else this many, spread over it
};

void PrintTo(const CrashRow& row, std::ostream* os) { *os << row.name; }

class CrashTest : public CliTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(CrashTest, NextWriteBringsBackTheImageAndTheChipsOwnBytes) {
  const CrashRow& row = GetParam();
  const Bytes before = Pattern(kChipSize);
  const Bytes image = CrashImage(before);
  const std::string file = Image(image);
  Bytes expected = before;
  std::copy(image.begin(), image.end(), expected.begin());

  // The calls of a write that is not cut, from its trace.
  Configure(Board(0));
  SetContents(before);
  ASSERT_EQ(Run({"write", "-b", "0", "--no-backup", file}).status, 0);
  const WriteCalls calls = ClassifyCalls(Trace(), kCrashImageSize);
  ASSERT_EQ(calls.erase.size(), 2u * 8) << "two sector erases: six writes and one poll each";
  ASSERT_EQ(calls.restore.size(), 2u * (kSector - kCrashImageSize % kSector));
  // Sector by sector: sector 0 is programmed back before sector 2 is erased.
  EXPECT_LT(calls.program.front(), calls.erase.back());
  const std::vector<uint32_t>& all = calls.*row.step;
  ASSERT_FALSE(all.empty());
  std::vector<uint32_t> points;
  if (row.spread == 0) {
    points = all;
  } else {
    for (size_t i = 0; i < row.spread; ++i)
      points.push_back(all[i * (all.size() - 1) / (row.spread - 1)]);
  }

  for (const uint32_t call : points) {
    SCOPED_TRACE("cut at driver call " + std::to_string(call));
    SetContents(before);
    if (row.cut == Cut::board_gone) {
      // The board serves the calls before this one and is gone at it.
      Configure(Board(0, "[board.faults]\ndisappear_after = " + std::to_string(call - 1) + "\n"));
      const Result cut = Run({"write", "-b", "0", "--no-backup", file}, {.trace = false});
      ASSERT_EQ(cut.status, 3) << "a board that is gone is status 3\n" << cut.err;
      EXPECT_NE(cut.err.find("kept in the journal"), std::string::npos) << cut.err;
    } else {
      Configure(Board(0, "[board.faults]\nkill_at_call = " + std::to_string(call) + "\n"));
      const Result cut = Run({"write", "-b", "0", "--no-backup", file}, {.trace = false});
      ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
    }

    Configure(Board(0));
    const Result next = Run({"write", "-b", "0", "--json", file}, {.trace = false});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.err.find("unfinished write"), std::string::npos) << next.err;
    ASSERT_TRUE(SameBytes(Contents(), expected));
    EXPECT_TRUE(fs::is_empty(Path("state/qvflash/journals"))) << "the journal outlived the write";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CrashTest,
    ::testing::Values(CrashRow{"board_gone_in_erase", Cut::board_gone, &WriteCalls::erase, 0},
                      CrashRow{"board_gone_in_restore", Cut::board_gone, &WriteCalls::restore, 0},
                      CrashRow{"board_gone_in_program", Cut::board_gone, &WriteCalls::program, 12},
                      CrashRow{"board_gone_in_verify", Cut::board_gone, &WriteCalls::verify, 4},
                      CrashRow{"killed_in_erase", Cut::killed, &WriteCalls::erase, 0},
                      CrashRow{"killed_in_restore", Cut::killed, &WriteCalls::restore, 0},
                      CrashRow{"killed_in_program", Cut::killed, &WriteCalls::program, 12},
                      CrashRow{"killed_in_verify", Cut::killed, &WriteCalls::verify, 4}),
    [](const ::testing::TestParamInfo<CrashRow>& info) { return std::string(info.param.name); });

// A write cut short in its restore leaves its journal; every other command that would
// erase or program the chip refuses until the write is finished, unless --force, and the
// journal outlives even a forced chip erase.
TEST_F(CliTest, PendingJournalHoldsOffOtherCommandsAndOutlivesAForcedErase) {
  const Bytes before = Pattern(kChipSize);
  const Bytes image = CrashImage(before);
  const std::string file = Image(image);
  const std::string other = Image(Pattern(0x100, 5), "other.bin");
  Configure(Board(0));
  SetContents(before);
  ASSERT_EQ(Run({"write", "-b", "0", "--no-backup", file}).status, 0);
  const WriteCalls calls = ClassifyCalls(Trace(), kCrashImageSize);
  SetContents(before);
  Configure(
      Board(0, "[board.faults]\ndisappear_after = " + std::to_string(calls.restore[7]) + "\n"));
  const Result cut = Run({"write", "-b", "0", "--no-backup", file}, {.trace = false});
  ASSERT_EQ(cut.status, 3) << cut.err;
  // What is at risk and where it is kept: the range not yet back, the journal.
  EXPECT_NE(cut.err.find("not yet put back: 0x02FD4-0x02FFF"), std::string::npos) << cut.err;
  const fs::path journal = Path("state/qvflash/journals/board0-BFB5.json");
  ASSERT_TRUE(fs::exists(journal));

  Configure(Board(0));
  const Bytes cut_contents = Contents();
  const std::vector<std::vector<std::string>> refused = {
      {"erase", "-b", "0"},
      {"program", "-b", "0", other},
      {"auto", "-b", "0", other},
      {"write", "-b", "0", other},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[0]);
    const Result result = Run(args, {.trace = false});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("an unfinished write is pending"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("write -b 0 " + file), std::string::npos) << result.err;
    EXPECT_TRUE(SameBytes(Contents(), cut_contents)) << "the chip was touched";
  }

  const Result forced = Run({"erase", "-b", "0", "--no-backup", "--force"}, {.trace = false});
  ASSERT_EQ(forced.status, 0) << forced.err;
  ASSERT_TRUE(fs::exists(journal)) << "a forced erase dropped the journal";
  const Result next = Run({"write", "-b", "0", file}, {.trace = false});
  ASSERT_EQ(next.status, 0) << next.err;
  Bytes expected(kChipSize, 0xFF);
  std::copy(image.begin(), image.end(), expected.begin());
  // The chip's own bytes of the sector the write had erased come back from the journal.
  std::copy(before.begin() + kCrashImageSize, before.begin() + 3 * kSector,
            expected.begin() + kCrashImageSize);
  EXPECT_TRUE(SameBytes(Contents(), expected));
  EXPECT_FALSE(fs::exists(journal));
}

// The driver call of the first program after the first erase of a run, numbered as the
// emulator's faults count them.
uint32_t FirstProgramAfterAnErase(const std::vector<std::string>& trace) {
  const auto open = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line.rfind("BDOpen 0 ", 0) == 0;
  });
  int writes = 0;
  uint32_t number = 0;
  for (auto line = open + 1; line != trace.end(); ++line) {
    ++number;
    if (line->rfind("IO_STATUS 0 112 ", 0) == 0) ++writes;
    // The identification's six writes come first; every later one is an erase's.
    if (writes > 6 && line->rfind("IO_STATUS 0 114 ", 0) == 0) return number;
  }
  return 0;
}

// A whole-chip image owns every byte of the sectors it erases: its journal keeps none of
// the chip's, and both the cut write and the next one say so, not "0 bytes kept at none".
TEST_F(CliTest, AJournalThatKeptNothingSaysSo) {
  const Bytes before = Pattern(kChipSize);
  Bytes image = before;
  for (uint32_t i = kSector; i < 2 * kSector; ++i) image[i] = static_cast<uint8_t>(~image[i]);
  const std::string file = Image(image);
  SetContents(before);
  // Gone a little after the two reads of the chip and the erase: in the programs.
  Configure(
      Board(0, "[board.faults]\ndisappear_after = " + std::to_string(2 * kChipSize + 400) + "\n"));
  const Result cut = Run({"write", "-b", "0", file}, {.trace = false});
  ASSERT_EQ(cut.status, 3) << cut.err;
  EXPECT_NE(cut.err.find("the erases took none of the chip's own bytes (journal "),
            std::string::npos)
      << cut.err;
  EXPECT_NE(cut.err.find("; the chip as it was is in the backup "), std::string::npos) << cut.err;

  Configure(Board(0));
  const Result next = Run({"write", "-b", "0", file}, {.trace = false});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("finishing it (it kept no bytes of the chip)"), std::string::npos)
      << next.err;
  EXPECT_TRUE(SameBytes(Contents(), image));
}

// Every plan that erases goes through the journal: a write at an offset, an erase of a
// region and a restore, each cut short by a board that goes while the erased sector is
// programmed back. Another command that would erase there refuses; the same one again
// finishes it, and the chip then holds exactly what it would have.
TEST_F(CliTest, EveryErasingPlanKeepsItsJournal) {
  Bytes before = Pattern(kChipSize);
  before[0x1100] = 0x00;  // a 0 that each of them must bring back to 1: an erase
  Bytes image = Pattern(0x100, 7);
  image[0] = 0xFF;
  const std::string file = Image(image);
  Bytes written = before;  // the chip after a write of the image, before the restore
  std::copy(image.begin(), image.end(), written.begin());
  const std::string backup = Sha256(before);

  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> other;  // refused while the first is pending
    std::string cut_says;
    Bytes expected;
  };
  Bytes at_offset = before;
  std::copy(image.begin(), image.end(), at_offset.begin() + 0x1100);
  Bytes erased = before;
  std::fill(erased.begin() + 0x1100, erased.begin() + 0x1200, 0xFF);
  const std::vector<Row> rows = {
      {"write at an offset",
       {"write", "-b", "0", "--offset", "0x1100", file},
       {"write", "-b", "0", "--offset", "0x2100", file},
       "the same write again finishes it",
       at_offset},
      {"erase of a region",
       {"erase", "-b", "0", "--region", "0x1100:0x1200"},
       {"erase", "-b", "0", "--region", "0x1100:0x1300"},
       "the same erase again finishes it",
       erased},
      {"restore",
       {"restore", "-b", "0", backup},
       {"write", "-b", "0", file},
       "`qvflash-cli restore -b 0 " + backup.substr(0, 12) + "` finishes it",
       before},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("state"));
    Configure(Board(0));
    SetContents(before);
    if (row.args[0] == "restore") {  // the backup of before, and the chip changed since
      ASSERT_EQ(Run({"write", "-b", "0", file}, {.trace = false}).status, 0);
      ASSERT_TRUE(SameBytes(Contents(), written));
    }
    const Bytes start = Contents();
    fs::remove(Path("trace"));
    ASSERT_EQ(Run(row.args).status, 0);
    const uint32_t call = FirstProgramAfterAnErase(Trace());
    ASSERT_GT(call, 0u) << "nothing was erased";

    SetContents(start);
    Configure(Board(0, "[board.faults]\ndisappear_after = " + std::to_string(call + 3) + "\n"));
    const Result cut = Run(row.args, {.trace = false});
    ASSERT_EQ(cut.status, 3) << cut.err;
    EXPECT_NE(cut.err.find(row.cut_says), std::string::npos) << cut.err;
    ASSERT_FALSE(fs::is_empty(Path("state/qvflash/journals")));

    Configure(Board(0));
    const Bytes cut_contents = Contents();
    const Result refused = Run(row.other, {.trace = false});
    EXPECT_EQ(refused.status, 2) << refused.err;
    EXPECT_NE(refused.err.find("an unfinished write is pending"), std::string::npos) << refused.err;
    EXPECT_TRUE(SameBytes(Contents(), cut_contents)) << "the chip was touched";

    const Result next = Run(row.args, {.trace = false});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(SameBytes(Contents(), row.expected));
    EXPECT_TRUE(fs::is_empty(Path("state/qvflash/journals"))) << "the journal outlived it";
  }
}

// A failed program or write names what is at risk and where the chip's own bytes are:
// the backup, and for a write the range not yet put back and the journal too.
TEST_F(CliTest, FailureNamesWhatIsAtRiskAndWhereItIsKept) {
  const Bytes before = Pattern(kChipSize);
  Bytes image = CrashImage(before);
  image[0x2200] |= 0x01;  // in the second erased sector, onto a bit stuck at 0
  // A bit stuck at 1 away from the write's sectors: a program of zeros there fails once
  // it has begun, which the chip's read before it cannot tell.
  Configure(Board(0,
                  "[board.faults]\nstuck_at_0 = [{ address = 0x2200, mask = 0x01 }]\n"
                  "stuck_at_1 = [{ address = 0x10008, mask = 0x01 }]\n"));

  SetContents(before);
  Result result = Run({"--json", "program", "-b", "0", "--offset", "0x10000", Image(Bytes(16, 0))},
                      {.trace = false});
  ASSERT_EQ(result.status, 1) << result.err;
  std::string backup = Report(result)["backup"]["path"];
  EXPECT_NE(result.err.find("the chip as it was is in the backup " + backup), std::string::npos)
      << result.err;
  result = Run({"program", "-b", "0", "--no-backup", "--offset", "0x10000", Image(Bytes(16, 0))},
               {.trace = false});
  EXPECT_NE(result.err.find("no backup was made (--no-backup)"), std::string::npos) << result.err;

  SetContents(before);
  result = Run({"--json", "write", "-b", "0", Image(image)}, {.trace = false});
  ASSERT_EQ(result.status, 1) << result.err;
  backup = Report(result)["backup"]["path"];
  const std::string journal = Path("state/qvflash/journals/board0-BFB5.json").string();
  EXPECT_TRUE(fs::exists(journal));
  for (const std::string& says :
       {"not yet put back: 0x02FD0-0x02FFF, kept in the journal " + journal +
            " and in the backup " + backup,
        std::string("the same write again finishes it, restore puts back the chip as it was")})
    EXPECT_NE(result.err.find(says), std::string::npos) << result.err;
}

// The journal is on the disk before the first erase, or nothing is erased: here no file
// may grow beyond 512 bytes (ulimit -f 1), less than the journal, and the trace is off.
TEST_F(CliTest, WriteThatCannotKeepItsJournalErasesNothing) {
  Configure(Board(0));
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  const Result result = Run({"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", QVFLASH_CLI,
                             "write", "-b", "0", "--no-backup", Image(CrashImage(before))},
                            {.binary = "/bin/sh", .trace = false});
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("nothing was erased"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), before));
}

// A board that is gone answers -1 to every call: never a byte, always status 3.
struct GoneRow {
  const char* name;
  std::vector<std::string> args;  // IMAGE: 4 KiB of 0xFF, as an erased chip reads
  uint32_t calls;                 // served before the board goes
};

void PrintTo(const GoneRow& row, std::ostream* os) { *os << row.name; }

class BoardGoneTest : public CliTest, public ::testing::WithParamInterface<GoneRow> {};

TEST_P(BoardGoneTest, IsStatus3AndNoResult) {
  const GoneRow& row = GetParam();
  Configure(Board(0, "[board.faults]\ndisappear_after = " + std::to_string(row.calls) + "\n"));
  SetContents(Bytes(kChipSize, 0xFF));
  std::vector<std::string> args = row.args;
  for (std::string& arg : args) {
    if (arg == "IMAGE") arg = Image(Bytes(4096, 0xFF));
    if (arg == "OUT") arg = Path("out.bin").string();
  }
  const Result result = Run(args, {.trace = false});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_NE(result.err.find("no answer from the board"), std::string::npos) << result.err;
  EXPECT_FALSE(fs::exists(Path("out.bin"))) << "a read of a gone board wrote a file";
}

INSTANTIATE_TEST_SUITE_P(
    Cli, BoardGoneTest,
    ::testing::Values(GoneRow{"read", {"read", "-b", "0", "-o", "OUT"}, 1000},
                      GoneRow{"verify_of_0xFF", {"verify", "-b", "0", "IMAGE"}, 1000},
                      GoneRow{"blank_check", {"blank-check", "-b", "0"}, 1000},
                      // Its chip erase's third command write (identification and the
                      // 256 reads that confirm the board still answers are 268 calls).
                      GoneRow{"erase", {"erase", "-b", "0", "--no-backup"}, 270}),
    [](const ::testing::TestParamInfo<GoneRow>& info) { return std::string(info.param.name); });

// Usage errors that once crashed or overflowed: status 2, one short line, and with --json
// a report.
TEST_F(CliTest, BadValuesAreUsageErrors) {
  // One board: a -b "" taken for no -b at all would go on with it.
  Configure(Board(0));
  const std::string file = Image(Pattern(64));
  const std::vector<std::vector<std::string>> rows = {
      {"--timeout", "1e10", "program", "-b", "0,1", file},
      {"--timeout", "1e300", "program", "-b", "0,1", file},
      {"--timeout", "nan", "program", "-b", "0,1", file},
      {"--timeout", "inf", "program", "-b", "0,1", file},
      {"--timeout", "0", "program", "-b", "0,1", file},
      {"--timeout", "-5", "program", "-b", "0,1", file},
      {"erase", "-b", ""},
      {"read", "-b", "", "-o", "out.bin"},
      {"write", "-b", "", file},
      {"id", "-b", ""},
      {"id", "--board", ""},
      {"--json", "id", "-b"},
  };
  for (const std::vector<std::string>& args : rows) {
    std::string line;
    for (const std::string& arg : args) line += "'" + arg + "' ";
    SCOPED_TRACE(line);
    std::vector<std::string> with_json = args;
    if (args[0] != "--json") with_json.insert(with_json.begin(), "--json");
    const Result result = Run(with_json, {.trace = false});
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_LT(result.err.size(), 200u) << result.err;
    EXPECT_EQ(Report(result).value("exit_status", -1), 2);
  }
  EXPECT_FALSE(fs::exists(BoardFile(0))) << "a board was opened";
}

// Workers sign their life while a board is slow, however long one program or one erase
// poll takes: a time-out of two seconds ends neither.
TEST_F(CliTest, SlowBoardsOutliveAShortTimeout) {
  const std::string slow_erase =
      "type = 3\nchip = \"Am29F040B\"\n[board.faults]\nerase_busy_ms = 3000\n";
  Configure("[[board]]\nposition = 0\n" + slow_erase + "[[board]]\nposition = 1\n" + slow_erase);
  const Result erase =
      Run({"--timeout", "2", "--json", "erase", "-b", "0,1", "--no-backup"}, {.trace = false});
  EXPECT_EQ(erase.status, 0) << erase.err;

  // 1 KiB at 3 ms a byte: three seconds without a progress line of 4 KiB.
  Configure(Board(0, "program_us = 3000\n") + Board(1, "program_us = 3000\n"));
  const Result program =
      Run({"--timeout", "2", "program", "-b", "0,1", "--no-backup", Image(Pattern(1024))},
          {.trace = false});
  EXPECT_EQ(program.status, 0) << program.err;

  // Fewer bytes than the most calls counted between looks at the clock, each slower than
  // a tick: the worker looks at every one, and three seconds of them end nothing either.
  Configure(Board(0, "program_us = 50000\n") + Board(1, "program_us = 50000\n"));
  const Result slower =
      Run({"--timeout", "2", "program", "-b", "0,1", "--no-backup", Image(Pattern(60))},
          {.trace = false});
  EXPECT_EQ(slower.status, 0) << slower.err;
}

// Workers are this very program, whatever lies beside it under its usual name.
TEST_F(CliTest, WorkersAreTheRunningProgram) {
  Configure(Board(0) + Board(1));
  const fs::path folder = Path("renamed");
  fs::create_directories(folder);
  fs::copy_file(QVFLASH_CLI, folder / "flash-writer");
  fs::copy_file(fs::path(QVFLASH_CLI).parent_path() / "libvorniq.so", folder / "libvorniq.so");
  std::ofstream(folder / "qvflash-cli") << "#!/bin/sh\nexit 42\n";
  fs::permissions(folder / "qvflash-cli", fs::perms::owner_all);
  const Bytes image = Pattern(256);
  const Result result = Run({"program", "-b", "0,1", "--no-backup", Image(image)},
                            {.binary = (folder / "flash-writer").string(), .trace = false});
  EXPECT_EQ(result.status, 0) << result.err;
  for (int board = 0; board < 2; ++board) {
    const Bytes contents = Contents(board);
    ASSERT_GE(contents.size(), image.size());
    EXPECT_TRUE(std::equal(image.begin(), image.end(), contents.begin())) << "board " << board;
  }
}

// read -o into a device or one of the run's own descriptors: written where it is, and
// the device stays a device (FIFOs and links: ReadIntoAFifoOrALinkNeverReplacesIt).
TEST_F(CliTest, ReadIntoADeviceOrStandardOutputInPlace) {
  Configure(Board(0));
  const Bytes flash = Pattern(kChipSize);
  SetContents(flash);

  // A character device stays one, --force or not. Root gets a node of its own, so that a
  // fault here cannot replace the machine's /dev/null.
  std::string device = "/dev/null";
  if (::geteuid() == 0) {
    device = Path("null").string();
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  }
  Result result = Run({"read", "-b", "0", "-o", device, "--force"}, {.trace = false});
  EXPECT_EQ(result.status, 0) << result.err;
  struct stat info;
  ASSERT_EQ(::lstat(device.c_str(), &info), 0);
  EXPECT_TRUE(S_ISCHR(info.st_mode)) << device << " was replaced";

  // /dev/stdout and /dev/fd/1 are this run's standard output, a regular file here (a
  // link to it, which is not refused as a link of the operator's would be), appended to
  // as the shell opened it.
  const int out =
      ::open(Path("stdout.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  for (const char* name : {"/dev/stdout", "/dev/fd/1"}) {
    result = Run({"read", "-b", "0", "-q", "-o", name}, {.trace = false, .stdout_fd = out});
    EXPECT_EQ(result.status, 0) << name << "\n" << result.err;
  }
  ::close(out);
  Bytes twice = flash;
  twice.insert(twice.end(), flash.begin(), flash.end());
  EXPECT_TRUE(SameBytes(ReadBytes(Path("stdout.bin")), twice));
}

// A reader that takes nothing holds no board, and Ctrl-C still ends the run.
TEST_F(CliTest, StalledStandardOutputFreesTheBoardAndTakesCtrlC) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);  // 64 KiB of buffer: half the chip
  const pid_t pid =
      Start({"read", "-b", "0", "-o", "-"}, {.trace = false, .stdout_fd = pipe_fds[1]});
  ::close(pipe_fds[1]);
  const int pid_runs = runs_;
  // Once the pipe is full, the run waits in its write; the board must be free by then.
  EXPECT_TRUE(WaitFor([&] {
    int queued = 0;
    return ::ioctl(pipe_fds[0], FIONREAD, &queued) == 0 && queued >= 65536;
  }));
  const Result id = Run({"id", "-b", "0"}, {.trace = false});
  EXPECT_EQ(id.status, 0) << "the board was still held:\n" << id.err;
  ::kill(pid, SIGINT);
  runs_ = pid_runs;
  const Result result = Finish(pid);
  ::close(pipe_fds[0]);
  EXPECT_EQ(result.status, 130) << result.err;
}

// A file name that is no UTF-8 (Latin-1 here) in the report, the log and the workers'
// lines: U+FFFD in its place, and the real status.
TEST_F(CliTest, NamesThatAreNotUtf8) {
  Configure(Board(0) + Board(1));
  const Bytes image = Pattern(300);
  const std::string file = Image(image, "logic\xE9.bin");
  for (const char* boards : {"0", "0,1"}) {
    SCOPED_TRACE(boards);
    const Result result =
        Run({"--json", "--log", "runs.log", "write", "-b", boards, file}, {.trace = false});
    EXPECT_EQ(result.status, 0) << result.err;
    const Json report = Report(result);
    const Json& board = report.contains("boards") ? report["boards"][0] : report;
    EXPECT_EQ(board["image"]["path"], Path("logic\xEF\xBF\xBD.bin").string()) << report.dump();
  }
  const std::vector<std::string> lines = Lines(ReadText(Path("runs.log")));
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines)
    EXPECT_EQ(Json::parse(line, nullptr, false).value("exit_status", -1), 0) << line;
}

// --log: a target that is no regular file is refused before the board is touched; a line
// that cannot be written whole is taken back, and the status says so.
TEST_F(CliTest, LogThatCannotBeWritten) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  fs::create_directories(Path("folder"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  for (const std::string& log :
       {std::string("/dev/full"), Path("folder").string(), Path("fifo").string()}) {
    SCOPED_TRACE(log);
    fs::remove(Path("trace"));
    const Result result = Run({"--log", log, "id", "-b", "0"});
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
    const std::vector<std::string> trace = Trace();
    EXPECT_EQ(std::find(trace.begin(), trace.end(), "BDOpen 0 3 1 -> 128"), trace.end());
  }

  // No file may grow past 512 bytes (ulimit -f 1): the line does not fit after the 400
  // bytes already there, so none of it stays.
  const std::string log = Path("runs.log").string();
  std::ofstream(log) << std::string(399, 'x') << "\n";
  const Result result = Run({"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", QVFLASH_CLI,
                             "--log", log, "id", "-b", "0"},
                            {.binary = "/bin/sh", .trace = false});
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find("File too large"), std::string::npos) << result.err;
  EXPECT_EQ(fs::file_size(log), 400u) << "half a line was left in the log";
  EXPECT_NE(result.out.find("chip BFB5"), std::string::npos) << "the summary still says it";
}

// A chip the tool does not know (ID 0199, organised as an Am29F010B) is one sector, erased whole,
// and only when --size is shown to be the whole chip; every erase is blank-checked.
TEST_F(CliTest, UnknownChipIsErasedWholeOnlyWhenSizeIsAllOfIt) {
  const std::string board =
      "[[board]]\nposition = 0\ntype = 3\nchip = \"Am29F010B\"\nid = 0x0199\nfile = "
      "\"board0.bin\"\n";
  Configure(board);
  const Bytes before = Pattern(kChipSize);
  SetContents(before);
  Bytes image(before.begin(), before.begin() + 100);
  image[5] = 0xFF;  // a 1 that only an erase brings back
  const std::string file = Image(image);

  Result result = Run({"write", "-b", "0", "--size", "4K", file}, {.trace = false});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("may not be the whole of chip 0199"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), before));
  result = Run({"erase", "-b", "0", "--no-backup"}, {.trace = false});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("needs its size"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), before));

  result = Run({"--json", "write", "-b", "0", "--size", "128K", file}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json report = Report(result);
  EXPECT_EQ(report["plan"]["chip_erase"], true) << report["plan"].dump();
  EXPECT_EQ(report["plan"]["erase_sectors"], Json::array());
  Bytes expected = before;
  std::copy(image.begin(), image.end(), expected.begin());
  EXPECT_TRUE(SameBytes(Contents(), expected));

  Configure(board + "[board.faults]\nstuck_at_0 = [{ address = 0x1234, mask = 0x01 }]\n");
  result = Run({"erase", "-b", "0", "--no-backup", "--size", "128K"}, {.trace = false});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("the first at 0x01234"), std::string::npos) << result.err;
}

// auto's chip erase takes what lies beyond a short image too: it says so, and that write
// keeps them.
TEST_F(CliTest, AutoSaysItErasesBeyondTheImage) {
  Configure(Board(0));
  SetContents(Pattern(kChipSize));
  const Result result =
      Run({"auto", "-b", "0", "--no-backup", Image(Pattern(100, 9))}, {.trace = false});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("the 130972 bytes beyond the image too (0x00064 to 0x1FFFF); write "
                            "keeps them"),
            std::string::npos)
      << result.err;
}

}  // namespace
