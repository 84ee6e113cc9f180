// qvflash-cli on a real pseudo-terminal, as a user's terminal, tmux or a board farm's
// dispatcher runs it: the real binary, started on the pty's slave side with a window
// size of its own, its output read from the master side as the terminal would show it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct PtyRun {
  int status = -1;
  std::string output;  // everything the terminal received, escape codes included
};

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

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-pty-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }

  // Four GRB1A boards with an SST39SF010A each, the flash in files; board 3's cell 0x10
  // takes no program at all (more fails than the tool's tries), so it fails at its 17th
  // byte. The good boards' bytes take 20 microseconds, about a second in all, so that the
  // table is drawn many times before they finish and board 3's failure shows while they
  // work even when its worker starts late on a busy machine.
  void FourBoardsOneWeak() const {
    std::ofstream config(Path("sim.toml"));
    for (int i = 0; i < 4; ++i) {
      config << "[[board]]\nposition = " << i
             << "\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board" << i
             << ".bin\"\nprogram_us = " << (i == 3 ? 5 : 20) << "\n";
      if (i == 3) config << "[board.faults]\nweak = [{ address = 0x10, fails = 100 }]\n";
      // Flash of zeros: the image needs its 1s back, so every sector it covers is erased.
      std::ofstream(Path("board" + std::to_string(i) + ".bin"), std::ios::binary)
          << std::string(128 * 1024, '\0');
    }
  }

  std::string Image() const {
    std::vector<char> bytes(48 * 1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    std::ofstream(Path("image.bin"), std::ios::binary).write(bytes.data(), bytes.size());
    return Path("image.bin").string();
  }

  // Runs the binary with args on a new pty of columns x 40, with env added to a scrubbed
  // environment; standard input, output and error are all the pty, as in a terminal.
  PtyRun Run(const std::vector<std::string>& args, int columns,
             const std::vector<std::string>& env) const {
    std::vector<std::string> environment;
    const char* const replaced[] = {
        "TERM=", "NO_COLOR=", "COLUMNS=", "VORNIQ_SIM_", "XDG_STATE_HOME=", "HOME="};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (std::none_of(std::begin(replaced), std::end(replaced),
                       [&](const char* key) { return text.rfind(key, 0) == 0; }))
        environment.push_back(text);
    }
    environment.push_back("VORNIQ_SIM_CONFIG=" + Path("sim.toml").string());
    environment.push_back("XDG_STATE_HOME=" + Path("state").string());
    environment.push_back("HOME=" + Path("home").string());
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<std::string> argv_text = {"qvflash-cli"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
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
    // Read until the slave side is closed (EIO), a minute at most: a hang fails.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
      pollfd fd = {master, POLLIN, 0};
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "qvflash-cli did not end within a minute";
        ::kill(pid, SIGKILL);
        break;
      }
      if (::poll(&fd, 1, 100) <= 0) continue;
      const ssize_t got = ::read(master, buffer, sizeof(buffer));
      if (got <= 0) break;
      run.output.append(buffer, static_cast<size_t>(got));
    }
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
  }

  fs::path dir_;
};

// The live table and the results at two widths: no row wider than the terminal, the
// weak board shown failed while the others still work, and the run's outcome counted.
TEST_F(TerminalTest, FourBoardWriteFitsTheWidthAndShowsTheFailureAtOnce) {
  for (const int columns : {60, 120}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    FourBoardsOneWeak();
    const PtyRun run =
        Run({"write", "-b", "all", "--no-backup", Image()}, columns, {"TERM=xterm-256color"});
    EXPECT_EQ(run.status, 1) << run.output;
    for (const std::string& row : Rows(run.output))
      EXPECT_LE(Columns(row), static_cast<size_t>(columns)) << row;
    EXPECT_NE(run.output.find("\033[31m"), std::string::npos) << "the failed row is not red";
    // Some drawing of the table has board 3 failed while another board is still going.
    const std::vector<std::string> rows = Rows(run.output);
    bool failed_while_others_work = false;
    for (size_t i = 0; i + 3 < rows.size(); ++i) {
      bool failed = false;
      bool working = false;
      for (size_t j = i; j < i + 4; ++j) {
        failed |= rows[j].rfind("board 3: failed: program", 0) == 0;
        working |= rows[j].rfind("board ", 0) == 0 && rows[j].find('%') != std::string::npos;
      }
      failed_while_others_work |= failed && working;
    }
    EXPECT_TRUE(failed_while_others_work) << run.output;
    EXPECT_NE(Visible(run.output).find("3 of 4 boards written, 1 failed: board 3"),
              std::string::npos)
        << run.output;
  }
}

// Where the terminal cannot show escape codes, or the user does not want colour, there
// are none at all: the bar becomes lines.
TEST_F(TerminalTest, NoEscapeCodesWhereTheyAreNotWanted) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"TERM=dumb", {"TERM=dumb"}, {}},
      {"no TERM", {}, {}},
      {"NO_COLOR", {"TERM=xterm", "NO_COLOR=1"}, {"--progress=plain"}},
      {"--color=never with plain progress", {"TERM=xterm"}, {"--color=never", "--progress=plain"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FourBoardsOneWeak();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"write", "-b", "all", "--no-backup", Image()});
    const PtyRun run = Run(args, 80, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("board 3: program"), std::string::npos) << run.output;
  }
}

// TERM=dumb on a pty, as board farms run the tool: no bar, and the plain lines, the notes
// (a backup's long path) and the results table all within the width, the table's WHAT
// column broken under itself rather than cut, so that every file named is there whole.
TEST_F(TerminalTest, DumbTerminalLinesAndResultsKeepWithinTheWidth) {
  const std::string folder = "a-folder-with-a-rather-long-name/";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;  // each whole on one row
  };
  const Case cases[] = {
      {{"--progress=plain", "write", "-b", "0", Image()},
       {"board 0: backup:", "board 0: verify: "}},
      {{"read", "-b", "all", "-o", folder},
       {folder + "board0.bin", folder + "board1.bin", folder + "board3.bin"}},
  };
  for (const int columns : {60, 120}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(columns) + " columns: " + c.args[1]);
      FourBoardsOneWeak();  // flash of zeros again: the write has something to back up
      const PtyRun run = Run(c.args, columns, {"TERM=dumb"});
      EXPECT_EQ(run.status, 0) << run.output;
      EXPECT_EQ(run.output.find('\033'), std::string::npos) << run.output;
      const std::vector<std::string> rows = Rows(run.output);
      for (const std::string& row : rows)
        EXPECT_LT(Columns(row), static_cast<size_t>(columns)) << row;
      for (const std::string& text : c.shown)
        EXPECT_TRUE(std::any_of(
            rows.begin(), rows.end(),
            [&](const std::string& row) { return row.find(text) != std::string::npos; }))
            << text << "\n"
            << run.output;
    }
    fs::remove_all(Path(folder));
  }
}

// --progress=json: one object a line on standard error, each naming its board and step
// with true counts; nothing else on those lines.
TEST_F(TerminalTest, JsonProgressLinesParse) {
  FourBoardsOneWeak();
  const PtyRun run =
      Run({"--progress=json", "write", "-b", "0,1", "--no-backup", Image()}, 80, {"TERM=xterm"});
  EXPECT_EQ(run.status, 0) << run.output;
  // The steps each board ended, in order: the write goes sector by sector, each sector
  // erased and programmed back in one step that counts the bytes it programmed.
  std::map<int, std::vector<std::string>> ended;
  std::istringstream in(run.output);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] != '{') continue;
    const Json event = Json::parse(line, nullptr, false);
    ASSERT_TRUE(event.is_object()) << line;
    EXPECT_TRUE(event["board"] == 0 || event["board"] == 1) << line;
    EXPECT_TRUE(event["step"].is_string()) << line;
    EXPECT_LE(event["done"].get<uint64_t>(), event["total"].get<uint64_t>()) << line;
    if (event["step"] == "write") {
      EXPECT_EQ(event["unit"], "bytes") << line;
    }
    if (event["event"] == "end") {
      ended[event["board"].get<int>()].push_back(event["step"].get<std::string>());
      EXPECT_EQ(event["result"], "ok") << line;
      if (event["unit"] != "none") {
        EXPECT_EQ(event["done"], event["total"]) << line;
      }
    }
  }
  const std::vector<std::string> steps = {"read", "write", "verify"};
  EXPECT_EQ(ended[0], steps) << run.output;
  EXPECT_EQ(ended[1], steps) << run.output;
}

}  // namespace
