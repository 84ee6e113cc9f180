// What the process does around the boards, tried through the real binaries: the standard
// descriptors it was started without, the image it hands to its workers, a standard
// error that takes nothing for a while, and what a terminal and a program reading the
// progress are shown.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}
std::string ReadText(const fs::path& path) {
  const Bytes bytes = ReadBytes(path);
  return {bytes.begin(), bytes.end()};
}
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Bytes that differ from one run to the next of a test, and from one board to another.
Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>((i * 7 + seed * 31 + i / 251) % 253);
  return bytes;
}

// The text a terminal shows for one stretch of output: CSI sequences taken out.
std::string Visible(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && (text[i] < 0x40 || text[i] > 0x7E)) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

size_t Columns(const std::string& visible) {
  size_t width = 0;
  for (char c : visible)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++width;
  return width;
}

// Every stretch the terminal draws on one row: split at line feeds and carriage returns.
std::vector<std::string> Rows(const std::string& output) {
  std::vector<std::string> rows;
  std::string row;
  for (char c : output) {
    if (c == '\n' || c == '\r') {
      if (!row.empty()) rows.push_back(Visible(row));
      row.clear();
    } else {
      row += c;
    }
  }
  if (!row.empty()) rows.push_back(Visible(row));
  return rows;
}

// The workers of a several-board run: the parent's children, by the board each works.
std::map<int, pid_t> Workers(pid_t parent) {
  std::map<int, pid_t> workers;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid != parent) continue;
    std::vector<std::string> args;
    std::istringstream cmdline(ReadText(entry.path() / "cmdline"));
    for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
    const auto board = std::find(args.begin(), args.end(), "-b");
    if (std::find(args.begin(), args.end(), "--worker") != args.end() && board != args.end() &&
        board + 1 != args.end())
      workers[std::stoi(*(board + 1))] = static_cast<pid_t>(std::stoi(name));
  }
  return workers;
}

// Waits for what, for a minute at most.
bool WaitFor(const std::function<bool()>& what) {
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!what()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A standard descriptor of a child: a file opened, a descriptor of the test's, or none.
struct Descriptor {
  enum Kind { file, given, closed } kind = file;
  std::string path;
  int fd = -1;
};

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-process-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  fs::path BoardFile(int position) const {
    return Path("board" + std::to_string(position) + ".bin");
  }

  // boards GRB1A boards, each with chip and its flash in board<N>.bin, filled with fill;
  // extra goes into each board's table (chip times).
  void Boards(int boards, const std::string& chip, size_t size, uint8_t fill,
              const std::string& extra = "") const {
    std::ofstream config(Path("sim.toml"));
    for (int i = 0; i < boards; ++i) {
      config << "[[board]]\nposition = " << i << "\ntype = 3\nchip = \"" << chip
             << "\"\nfile = \"board" << i << ".bin\"\n"
             << extra;
      WriteBytes(BoardFile(i), Bytes(size, fill));
    }
  }

  std::vector<std::string> Environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> env;
    const char* const replaced[] = {
        "TERM=",           "NO_COLOR=",        "COLUMNS=", "VORNIQ_SIM_",
        "XDG_STATE_HOME=", "XDG_CONFIG_HOME=", "HOME=",    "QT_QPA_PLATFORM="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (std::none_of(std::begin(replaced), std::end(replaced),
                       [&](const char* key) { return text.rfind(key, 0) == 0; }))
        env.push_back(text);
    }
    env.push_back("VORNIQ_SIM_CONFIG=" + Path("sim.toml").string());
    env.push_back("XDG_STATE_HOME=" + Path("state").string());
    env.push_back("XDG_CONFIG_HOME=" + Path("config").string());
    env.push_back("HOME=" + Path("home").string());
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts binary with args (argv[0] included) in the test's folder, its descriptors 0, 1
  // and 2 as given.
  pid_t Start(const std::string& binary, std::vector<std::string> args,
              const std::vector<Descriptor>& descriptors, const std::vector<std::string>& env) {
    std::vector<std::string> environment = Environment(env);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd) {
      const Descriptor& d = descriptors[static_cast<size_t>(fd)];
      if (d.kind == Descriptor::closed)
        posix_spawn_file_actions_addclose(&actions, fd);
      else if (d.kind == Descriptor::given)
        posix_spawn_file_actions_adddup2(&actions, d.fd, fd);
      else
        posix_spawn_file_actions_addopen(&actions, fd, d.path.c_str(),
                                         fd == 0 ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << binary << ": " << std::strerror(error);
    return error == 0 ? pid : -1;
  }

  // The exit status (128 + a signal's number), killing the process after a minute.
  static int Finish(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
      ADD_FAILURE() << "the process did not end within a minute";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The defaults: no input, output and error into files of the test's.
  std::vector<Descriptor> Files() const {
    return {{Descriptor::file, "/dev/null"},
            {Descriptor::file, Path("out").string()},
            {Descriptor::file, Path("err").string()}};
  }

  struct PtyRun {
    int status = -1;
    std::string output;  // everything the terminal received, escape codes included
  };

  // qvflash-cli with args on a new pty of columns x 40, all three descriptors the pty.
  // while_running is called with the pid and the output so far each time more comes, until
  // it returns true.
  PtyRun RunOnPty(const std::vector<std::string>& args, int columns,
                  const std::function<bool(pid_t, const std::string&)>& while_running = {}) {
    std::vector<std::string> argv_text = {"qvflash-cli"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> environment = Environment({"TERM=xterm-256color"});
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    int slave = -1;
    PtyRun run;
    if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
      ADD_FAILURE() << "openpty: " << std::strerror(errno);
      return run;
    }
    const std::string dir = dir_.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master);
      ::close(slave);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execve(QVFLASH_CLI, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(slave);
    bool done_watching = !while_running;
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
      if (Clock::now() > give_up) {
        ADD_FAILURE() << "qvflash-cli did not end within a minute";
        ::kill(pid, SIGKILL);
        break;
      }
      pollfd fd = {master, POLLIN, 0};
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t got = ::read(master, buffer, sizeof(buffer));
      if (got <= 0) break;  // EIO: the slave side is closed
      run.output.append(buffer, static_cast<size_t>(got));
      if (!done_watching) done_watching = while_running(pid, run.output);
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  fs::path dir_;
};

// The README's patch: 16 bytes at 0x7FF00 of an SST39SF040, as Intel HEX.
constexpr uint32_t kPatchAt = 0x7FF00;
Bytes PatchBytes() { return Pattern(16, 3); }
std::string PatchHex() {
  auto record = [](int type, uint32_t address, const Bytes& data) {
    std::vector<int> fields = {static_cast<int>(data.size()), static_cast<int>(address >> 8 & 0xFF),
                               static_cast<int>(address & 0xFF), type};
    fields.insert(fields.end(), data.begin(), data.end());
    int sum = 0;
    std::string line = ":";
    char hex[3];
    for (int field : fields) {
      std::snprintf(hex, sizeof(hex), "%02X", field);
      line += hex;
      sum += field;
    }
    std::snprintf(hex, sizeof(hex), "%02X", (-sum) & 0xFF);
    return line + hex + "\n";
  };
  return record(4, 0, {0x00, 0x07}) + record(0, kPatchAt & 0xFFFF, PatchBytes()) + ":00000001FF\n";
}

// Started with a standard descriptor closed, the tool writes its messages nowhere rather
// than into the next file it opens: the chip's contents file or the log. Each chip holds
// exactly the patch afterwards, and the log only its records.
TEST_F(ProcessTest, AClosedStandardDescriptorTakesNoFileOfTheRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int closed;
    int boards;
  };
  const Case cases[] = {
      {"standard error", {"write", "-b", "0"}, 2, 1},
      {"standard error, a log", {"--log", "run.jsonl", "write", "-b", "0"}, 2, 1},
      {"standard error, workers and a log", {"--log", "run.jsonl", "write", "-b", "all"}, 2, 2},
      {"standard output", {"write", "-b", "0"}, 1, 1},
      {"standard output, workers", {"write", "-b", "all"}, 1, 2},
      {"standard input", {"--progress=plain", "write", "-b", "0"}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Boards(c.boards, "SST39SF040", 512 * 1024, 0xFF);
    fs::remove(Path("run.jsonl"));
    std::ofstream(Path("patch.hex")) << PatchHex();
    std::vector<std::string> args = {"qvflash-cli"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("patch.hex");
    std::vector<Descriptor> descriptors = Files();
    descriptors[static_cast<size_t>(c.closed)].kind = Descriptor::closed;
    EXPECT_EQ(Finish(Start(QVFLASH_CLI, args, descriptors, {})), 0) << ReadText(Path("err"));
    Bytes expected(512 * 1024, 0xFF);
    const Bytes patch = PatchBytes();
    std::copy(patch.begin(), patch.end(), expected.begin() + kPatchAt);
    for (int board = 0; board < c.boards; ++board)
      EXPECT_TRUE(ReadBytes(BoardFile(board)) == expected) << "board " << board;
    if (c.args.front() == "--log") {
      const std::vector<std::string> lines = Lines(ReadText(Path("run.jsonl")));
      EXPECT_EQ(lines.size(), static_cast<size_t>(c.boards)) << ReadText(Path("run.jsonl"));
      for (const std::string& line : lines) {
        const Json record = Json::parse(line, nullptr, false);
        EXPECT_TRUE(record.is_object() && record.value("result", "") == "ok") << line;
      }
    }
  }
}

// The window, started with all three closed, keeps them on /dev/null while its board is
// open: its messages and Qt's go nowhere, not into the chip it opened.
TEST_F(ProcessTest, TheWindowStartedWithoutStandardDescriptorsKeepsThemOnNull) {
  Boards(1, "SST39SF010A", 128 * 1024, 0x5A);
  const Bytes before = ReadBytes(BoardFile(0));
  const std::vector<Descriptor> closed(3, Descriptor{Descriptor::closed, "", -1});
  const pid_t pid =
      Start(QVFLASH_APP, {"qvflash"}, closed,
            {"QT_QPA_PLATFORM=offscreen", "VORNIQ_SIM_TRACE=" + Path("trace").string()});
  ASSERT_GT(pid, 0);
  // The board is open once the chip was identified (read 0 answers the maker's ID).
  const bool opened = WaitFor([&] {
    return ReadText(Path("trace")).find("IO_STATUS 0 111 0 0x0 0x0 -> 0xbf") != std::string::npos;
  });
  EXPECT_TRUE(opened) << ReadText(Path("trace"));
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 3; ++fd) {
    std::error_code error;
    EXPECT_EQ(fs::read_symlink(fds + std::to_string(fd), error), "/dev/null")
        << "descriptor " << fd << ": " << error.message();
  }
  ::kill(pid, SIGTERM);
  Finish(pid);
  EXPECT_TRUE(ReadBytes(BoardFile(0)) == before);
}

// A several-board run reads its image once, in the parent, and gives every worker those
// bytes: no worker opens the file, so a file replaced while the workers start cannot put
// different images on different boards. The system-call trace says who opened it.
TEST_F(ProcessTest, WorkersNeverOpenTheImageFile) {
  const char* const strace = "/usr/bin/strace";
  ASSERT_TRUE(fs::exists(strace)) << "strace is needed (tools/setup.sh installs it)";
  Boards(4, "SST39SF010A", 128 * 1024, 0xFF);
  const Bytes image = Pattern(6000, 9);
  WriteBytes(Path("img.bin"), image);
  const std::string traced = Path("img.bin").string();
  const int status =
      Finish(Start(strace,
                   // LeakSanitizer cannot work under a tracer: a sanitizer build checks leaks
                   // in the other tests.
                   {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o",
                    Path("syscalls").string(), "-P", traced, "-e", "trace=open,openat,openat2",
                    QVFLASH_CLI, "write", "-b", "all", "--no-backup", traced},
                   Files(), {}));
  EXPECT_EQ(status, 0) << ReadText(Path("err"));
  std::set<std::string> openers;
  for (const std::string& line : Lines(ReadText(Path("syscalls"))))
    if (line.find(traced) != std::string::npos) openers.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(openers.size(), 1u) << ReadText(Path("syscalls"));
  for (int board = 0; board < 4; ++board) {
    const Bytes flash = ReadBytes(BoardFile(board));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "board " << board;
  }
  EXPECT_NE(ReadText(Path("out")).find("4 of 4 boards written"), std::string::npos)
      << ReadText(Path("out"));
}

// A standard error whose reader takes nothing for longer than the workers' time-out (a
// pipe of one page, so that it is full at once) holds up neither the parent's reading of
// its workers nor its count of their silence: both boards are written, and once the
// reader drains the pipe every line it gets is whole, each board's steps ended in it.
TEST_F(ProcessTest, AStalledStandardErrorKillsNoWorker) {
  // 192 KiB at 20 microseconds a byte: a few seconds of program, longer than the time-out.
  Boards(2, "SST39SF040", 512 * 1024, 0x00, "program_us = 20\n");
  const Bytes image = Pattern(192 * 1024, 5);
  WriteBytes(Path("img.bin"), image);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<Descriptor> descriptors = Files();
  descriptors[2] = {Descriptor::given, "", fds[1]};
  const pid_t pid = Start(QVFLASH_CLI,
                          {"qvflash-cli", "--timeout", "5", "--progress=json", "write", "-b", "all",
                           "--no-backup", "img.bin"},
                          descriptors, {});
  ::close(fds[1]);
  // The reader stalls past the time-out and its grace, then drains to the end.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  std::string err;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    err.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  EXPECT_EQ(Finish(pid), 0) << err << ReadText(Path("out"));
  for (int board = 0; board < 2; ++board) {
    const Bytes flash = ReadBytes(BoardFile(board));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "board " << board;
  }
  std::map<int, std::vector<std::string>> ended;
  for (const std::string& line : Lines(err)) {
    const Json event = Json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    if (event["event"] == "end") ended[event["board"].get<int>()].push_back(event["step"]);
  }
  for (int board = 0; board < 2; ++board) {
    EXPECT_FALSE(ended[board].empty()) << err;
    if (!ended[board].empty()) {
      EXPECT_EQ(ended[board].back(), "verify") << err;
    }
  }
}

// A worker killed without a word: its board's last row on the terminal says it failed
// and why, never ok; the run's status says so too.
TEST_F(ProcessTest, TheRowOfAWorkerKilledWithoutAReportSaysFailed) {
  Boards(2, "SST39SF040", 512 * 1024, 0x00, "program_us = 20\n");
  WriteBytes(Path("img.bin"), Pattern(192 * 1024, 1));
  bool killed = false;
  const PtyRun run = RunOnPty({"write", "-b", "all", "--no-backup", "img.bin"}, 100,
                              [&](pid_t parent, const std::string&) {
                                // Once both are at work: board 1's worker ended as a crash ends it.
                                const std::map<int, pid_t> workers = Workers(parent);
                                if (workers.size() != 2) return false;
                                killed = ::kill(workers.at(1), SIGKILL) == 0;
                                return true;
                              });
  ASSERT_TRUE(killed) << run.output;
  EXPECT_EQ(run.status, 3) << run.output;
  std::string last;
  for (const std::string& row : Rows(run.output)) {
    if (row.rfind("board 1: ", 0) == 0) last = row;
    // A row before the board's first step says it starts, not an empty step of 0 bytes.
    EXPECT_EQ(row.find("0 B/0 B"), std::string::npos) << row;
  }
  EXPECT_EQ(last.rfind("board 1: failed: ", 0), 0u) << last << "\n" << run.output;
  EXPECT_NE(last.find("without a report"), std::string::npos) << last;
}

// The one-board bar on a narrow terminal: every row it draws within the width, the rate
// and then the bar itself left out rather than the line wrapped.
TEST_F(ProcessTest, TheOneBoardBarKeepsWithinTheWidth) {
  for (const int columns : {36, 60}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    Boards(1, "SST39SF010A", 128 * 1024, 0x00, "program_us = 20\n");
    WriteBytes(Path("img.bin"), Pattern(48 * 1024, 2));
    const PtyRun run = RunOnPty({"write", "-b", "0", "--no-backup", "img.bin"}, columns);
    EXPECT_EQ(run.status, 0) << run.output;
    size_t bars = 0;
    for (const std::string& row : Rows(run.output)) {
      if (row.find('%') == std::string::npos) continue;  // the bar's rows, not the summary
      ++bars;
      EXPECT_LT(Columns(row), static_cast<size_t>(columns)) << row;
    }
    EXPECT_GT(bars, 2u) << run.output;
  }
}

// --progress=json: every line of every kind carries each field the manual lists, of its
// type, from one board's own run and from the parent of several.
TEST_F(ProcessTest, EveryJsonProgressLineHasEveryField) {
  for (const char* boards : {"0", "all"}) {
    SCOPED_TRACE(std::string("-b ") + boards);
    Boards(2, "SST39SF010A", 128 * 1024, 0x00, "program_us = 20\n");
    WriteBytes(Path("img.bin"), Pattern(48 * 1024, 4));
    const int status = Finish(
        Start(QVFLASH_CLI,
              {"qvflash-cli", "--progress=json", "write", "-b", boards, "--no-backup", "img.bin"},
              Files(), {}));
    const std::string err = ReadText(Path("err"));
    EXPECT_EQ(status, 0) << err;
    std::map<std::string, int> kinds;
    for (const std::string& line : Lines(err)) {
      const Json event = Json::parse(line, nullptr, false);
      ASSERT_TRUE(event.is_object()) << line;
      const std::string kind = event.value("event", "");
      ++kinds[kind];
      EXPECT_TRUE(kind == "begin" || kind == "progress" || kind == "end") << line;
      EXPECT_TRUE(event.contains("board") && event["board"].is_number_unsigned()) << line;
      EXPECT_TRUE(event.contains("step") && event["step"].is_string()) << line;
      const std::string unit = event.value("unit", "");
      EXPECT_TRUE(unit == "bytes" || unit == "sectors" || unit == "none") << line;
      EXPECT_TRUE(event.contains("done") && event["done"].is_number_unsigned()) << line;
      EXPECT_TRUE(event.contains("total") && event["total"].is_number_unsigned()) << line;
      EXPECT_TRUE(event.contains("rate") && event["rate"].is_number() && event["rate"] >= 0)
          << line;
      EXPECT_TRUE(event.contains("elapsed_ms") && event["elapsed_ms"].is_number_unsigned()) << line;
      EXPECT_EQ(event.contains("result"), kind == "end") << line;
      if (kind == "end") {
        EXPECT_TRUE(event["result"].is_string()) << line;
      }
      // A step over the bytes more than once counts within its pass.
      EXPECT_EQ(event.contains("pass"), event.contains("passes")) << line;
      if (event.contains("passes")) {
        EXPECT_TRUE(event["pass"] >= 1 && event["pass"] <= event["passes"]) << line;
      }
    }
    for (const char* kind : {"begin", "progress", "end"}) EXPECT_GT(kinds[kind], 0) << kind << err;
  }
}

}  // namespace

// A FIFO as read's output waits for its reader; Ctrl-C ends that wait as an interruption
// (130), not as a file that cannot be opened (4).
TEST_F(ProcessTest, AStopEndsTheWaitForAFifosReader) {
  Boards(1, "SST39SF010A", 128 * 1024, 0x5A);
  const std::string fifo = Path("out.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t pid = Start(QVFLASH_CLI, {"qvflash-cli", "read", "-b", "0", "-o", fifo}, Files(),
                          {"VORNIQ_SIM_TRACE=" + Path("trace").string()});
  ASSERT_GT(pid, 0);
  // read closes the board before it writes its output out.
  EXPECT_TRUE(
      WaitFor([&] { return ReadText(Path("trace")).find("BDClose 0") != std::string::npos; }));
  ::kill(pid, SIGINT);
  EXPECT_EQ(Finish(pid), 130) << ReadText(Path("err"));
}
