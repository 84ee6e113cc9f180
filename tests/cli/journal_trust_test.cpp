// The journal and restore trusted only on the chip they were made on: the real
// qvflash-cli against the emulator, each case in a folder of its own, writes cut short
// by the emulator's power cut (kill_at_call) and every result read from the contents
// files.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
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
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChipSize = 128 * 1024;  // the SST39SF010A of every board here
constexpr uint32_t kSector = 4096;

// Flash contents that no erase leaves by accident: never 0xFF, never 0x00.
Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(1 + (i * 37 + (i >> 9) + seed * 101) % 250);
  return bytes;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadBytes(const fs::path& path) {
  const std::string text = ReadText(path);
  return Bytes(text.begin(), text.end());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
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

// Byte strings compared with the first difference named.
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

std::string Board(int position, const std::string& extra = "") {
  return "[[board]]\nposition = " + std::to_string(position) +
         "\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board" + std::to_string(position) +
         ".bin\"\n" + extra;
}

std::string Faults(int position, const std::string& faults) {
  return Board(position, "[board.faults]\n" + faults + "\n");
}

// The driver call (numbered as the emulator's faults count them, 1 for the first after
// BDOpen) of the n-th program (from 1) after the run's first erase; 0 when there is none.
uint32_t ProgramAfterErase(const std::vector<std::string>& trace, int n = 1) {
  const auto open = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line.rfind("BDOpen 0 ", 0) == 0;
  });
  int writes = 0;
  uint32_t number = 0;
  for (auto line = open; line != trace.end() && ++line != trace.end();) {
    ++number;
    if (line->rfind("IO_STATUS 0 112 ", 0) == 0) ++writes;
    // The identification's six writes come first; every later one is an erase's.
    if (writes > 6 && line->rfind("IO_STATUS 0 114 ", 0) == 0 && --n == 0) return number;
  }
  return 0;
}

// The n-th program of a run that erases nothing.
uint32_t NthProgram(const std::vector<std::string>& trace, int n) {
  const auto open = std::find_if(trace.begin(), trace.end(), [](const std::string& line) {
    return line.rfind("BDOpen 0 ", 0) == 0;
  });
  uint32_t number = 0;
  for (auto line = open; line != trace.end() && ++line != trace.end();) {
    ++number;
    if (line->rfind("IO_STATUS 0 114 ", 0) == 0 && --n == 0) return number;
  }
  return 0;
}

struct Result {
  int status = -1;  // the exit status, or 128 + the signal that ended the process
  std::string out;
  std::string err;
};

class JournalTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-trust-XXXXXX").string();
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
  fs::path Journals() const { return Path("state/qvflash/journals"); }
  fs::path JournalFile(int board = 0) const {
    return Journals() / ("board" + std::to_string(board) + "-BFB5.json");
  }
  fs::path Backups() const { return Path("state/qvflash/backups"); }
  bool NoJournal() const {
    std::error_code error;
    return !fs::exists(Journals(), error) || fs::is_empty(Journals(), error);
  }
  std::vector<Json> IndexLines() const {
    std::vector<Json> lines;
    for (const std::string& line : Lines(ReadText(Backups() / "index.jsonl")))
      lines.push_back(Json::parse(line));
    return lines;
  }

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

  // The binary with an environment of the test's folder; prefix runs it under another
  // program (strace) that ends its own arguments with the binary's.
  Result Run(const std::vector<std::string>& args, bool trace = false,
             const std::vector<std::string>& prefix = {}) {
    fs::remove(Path("trace"));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      bool drop = false;
      for (const char* key : {"VORNIQ_SIM_CONFIG=", "VORNIQ_SIM_TRACE=", "XDG_STATE_HOME=",
                              "XDG_CONFIG_HOME=", "HOME="})
        drop = drop || text.rfind(key, 0) == 0;
      if (!drop) env.push_back(text);
    }
    env.push_back("VORNIQ_SIM_CONFIG=" + Path("sim.toml").string());
    if (trace) env.push_back("VORNIQ_SIM_TRACE=" + Path("trace").string());
    env.push_back("XDG_STATE_HOME=" + Path("state").string());
    env.push_back("XDG_CONFIG_HOME=" + Path("config").string());
    env.push_back("HOME=" + Path("home").string());
    std::vector<std::string> argv_text = prefix;
    argv_text.push_back(QVFLASH_CLI);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);

    ++runs_;
    const std::string out = Path("out." + std::to_string(runs_)).string();
    const std::string err = Path("err." + std::to_string(runs_)).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    EXPECT_EQ(error, 0) << argv_text[0] << ": " << std::strerror(error);
    if (error != 0) return result;
    // A minute at most: a hang must fail, not block the suite (never a measurement).
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) != pid) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "qvflash-cli did not end within a minute";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadText(out);
    result.err = ReadText(err);
    return result;
  }

  // A write of args on board 0 that the emulator cuts (a power cut: SIGKILL) at the
  // driver call that call picks from the same write's trace, uncut, from the same chip.
  void CutWrite(const std::vector<std::string>& args, const Bytes& chip,
                uint32_t (*call)(const std::vector<std::string>&), const std::string& boards = "") {
    const fs::path state = Path("state");
    const fs::path aside = Path("state-aside");
    // The uncut run, to count its calls, from a copy of the state: the cut one starts
    // from the same backups and journals.
    fs::remove_all(aside);
    if (fs::exists(state)) fs::copy(state, aside, fs::copy_options::recursive);
    Configure(Board(0) + boards);
    SetContents(chip);
    ASSERT_EQ(Run(args, true).status, 0);
    const uint32_t at = call(Trace());
    ASSERT_GT(at, 0u) << "no such call in the trace";
    fs::remove_all(state);
    if (fs::exists(aside)) fs::rename(aside, state);
    SetContents(chip);
    Configure(Faults(0, "kill_at_call = " + std::to_string(at)) + boards);
    const Result cut = Run(args);
    ASSERT_EQ(cut.status, 128 + SIGKILL) << cut.err;
    ASSERT_TRUE(fs::exists(JournalFile())) << "the cut write left no journal";
    Configure(Board(0) + boards);
  }

  fs::path dir_;
  int runs_ = 0;
};

uint32_t FirstProgramAfterErase(const std::vector<std::string>& trace) {
  return ProgramAfterErase(trace);
}

// A 16-byte patch whose sector must be erased (a 0xFF onto bytes that are never 0xFF).
Bytes Patch() {
  Bytes patch = Pattern(16, 7);
  patch[0] = 0xFF;
  return patch;
}
constexpr uint32_t kPatchAt = 0x1F000;

// A journal is used only on the chip it was made on: another board in the slot, the
// boards swapped by a replug, or a journal whose fields were edited are refused with
// status 4 (the journal file does not fit this chip, as restore's backup of another chip
// is 4), every byte as it was; the board it was made on then finishes the write.
TEST_F(JournalTrustTest, AJournalIsUsedOnlyOnTheChipItWasMadeOn) {
  const Bytes a = Pattern(kChipSize, 1);
  const Bytes b = Pattern(kChipSize, 2);
  const std::string patch = Image(Patch());
  const std::vector<std::string> write = {"write", "-b", "0", "--offset", "0x1F000", patch};
  Bytes written = a;
  const Bytes bytes = Patch();
  std::copy(bytes.begin(), bytes.end(), written.begin() + kPatchAt);
  CutWrite(write, a, FirstProgramAfterErase, Board(1));
  const Bytes cut = Contents();
  ASSERT_TRUE(std::all_of(cut.begin() + kPatchAt, cut.end(), [](uint8_t c) { return c == 0xFF; }))
      << "the cut came before the sector's erase";
  const std::string journal_text = ReadText(JournalFile());

  struct Row {
    const char* name;
    Bytes board0;  // what slot 0 holds
    std::string journal;
    std::vector<std::string> args;
    const char* says;
  };
  Json edited_board = Json::parse(journal_text);
  edited_board["board"] = 3;
  Json edited_chip = Json::parse(journal_text);
  edited_chip["chip_id"] = "01A4";
  const std::vector<std::string> restore = {"restore", "-b", "0"};
  const std::vector<Row> rows = {
      {"another board in the slot", b, journal_text, write,
       "'s chip is not the one its unfinished write was made on: "},
      {"another board, restore", b, journal_text, restore,
       "'s chip is not the one its unfinished write was made on: "},
      {"the journal's board edited", cut, edited_board.dump(), write,
       "the journal is of board 3's chip BFB5, not of board 0's chip BFB5"},
      {"the journal's chip edited", cut, edited_chip.dump(), write,
       "the journal is of board 0's chip 01A4, not of board 0's chip BFB5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetContents(row.board0);
    SetContents(a, 1);
    std::ofstream(JournalFile()) << row.journal;
    const Result result = Run(row.args);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("journal -b 0 discard"), std::string::npos) << result.err;
    EXPECT_TRUE(SameBytes(Contents(), row.board0)) << "the chip was touched";
    EXPECT_TRUE(fs::exists(JournalFile()));
  }

  // A replug that swaps them: B at 0 is refused; A at 1 is the half-written chip of board
  // 0's journal, refused there too (a write at 1 would program its erased sector from
  // what it holds now, blank, losing the bytes the journal keeps).
  std::ofstream(JournalFile()) << journal_text;
  SetContents(b, 0);
  SetContents(cut, 1);
  Result result = Run(write);
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_TRUE(SameBytes(Contents(0), b));
  result = Run({"write", "-b", "1", "--offset", "0x1F000", patch});
  EXPECT_EQ(result.status, 2) << result.err;
  EXPECT_NE(result.err.find("the boards were moved"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(1), cut));

  // Put back where they were: the write finishes on A, and B's own write is its own.
  SetContents(cut, 0);
  SetContents(b, 1);
  result = Run(write);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("finishing it"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(0), written));
  EXPECT_TRUE(NoJournal());
}

// restore with no backup named writes the board's newest backup only onto the chip it
// was taken of: since then its run changed only the bytes it wrote (or a later erase
// left 0xFF). Another board's chip in the slot is refused (status 4) unless --force or a
// backup named.
TEST_F(JournalTrustTest, RestoreOfTheNewestBackupOnlyOntoItsChip) {
  const Bytes a = Pattern(kChipSize, 1);
  const Bytes b = Pattern(kChipSize, 2);
  Configure(Board(0));
  SetContents(a);
  ASSERT_EQ(Run({"write", "-b", "0", "--offset", "0x1F000", Image(Patch())}).status, 0);
  const Bytes written = Contents();

  SetContents(b);
  Result result = Run({"restore", "-b", "0"});
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find("it looks like another board's chip"), std::string::npos) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), b)) << "another board's chip was written";

  for (const Bytes& chip : {written, Bytes(kChipSize, 0xFF)}) {  // written since; erased since
    SetContents(chip);
    result = Run({"restore", "-b", "0", "--no-backup"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(SameBytes(Contents(), a));
  }
  SetContents(b);  // named, it is written where it is asked to go
  result = Run({"restore", "-b", "0", "--no-backup", Sha256(a)});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), a));
}

// A restore always keeps a journal, one that needs no erase too, naming its source (kept
// by a prune), and restore -b 0 again after it was cut finishes it rather than writing
// back the chip the cut left.
TEST_F(JournalTrustTest, ACutRestoreIsFinishedByTheSameRestore) {
  const Bytes a = Pattern(kChipSize, 1);
  struct Row {
    const char* name;
    std::vector<std::string> before;  // what changed the chip since a's backup
    uint32_t (*cut_at)(const std::vector<std::string>&);
  };
  const std::string patch = Image(Patch());
  const std::vector<Row> rows = {
      {"needs no erase (after a chip erase)",
       {"erase", "-b", "0"},
       [](const std::vector<std::string>& trace) { return NthProgram(trace, 2000); }},
      {"erases (after a write)",
       {"write", "-b", "0", "--offset", "0x1F000", patch},
       [](const std::vector<std::string>& trace) { return ProgramAfterErase(trace, 20); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("state"));
    Configure(Board(0));
    SetContents(a);
    ASSERT_EQ(Run(row.before).status, 0);
    const Bytes changed = Contents();
    CutWrite({"restore", "-b", "0"}, changed, row.cut_at);
    const Json journal = Json::parse(ReadText(JournalFile()));
    EXPECT_EQ(journal["command"], "restore");
    EXPECT_EQ(journal["source_sha256"], Sha256(a));
    // The prune of a run keeps what a journal names: the source, which is no longer
    // among the newest.
    ASSERT_EQ(Run({"backups", "prune", "--keep-days", "0", "--keep-last", "1"}).status, 0);
    EXPECT_TRUE(fs::exists(Backups() / (Sha256(a) + ".bin"))) << "the restore's source went";

    const Result again = Run({"restore", "-b", "0"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("an unfinished restore is pending"), std::string::npos) << again.err;
    EXPECT_TRUE(SameBytes(Contents(), a)) << "the restore was undone, not finished";
    EXPECT_TRUE(NoJournal());
  }
}

// A journal's name that leads nowhere (a dangling symbolic link) is a journal that
// cannot be read, refused as one, not "no journal"; journal discard drops it.
TEST_F(JournalTrustTest, AJournalThatLeadsNowhereIsRefused) {
  const Bytes a = Pattern(kChipSize, 1);
  Configure(Board(0));
  SetContents(a);
  fs::create_directories(Journals());
  fs::create_symlink(Path("gone.json"), JournalFile());
  const std::string patch = Image(Patch());
  Result result = Run({"write", "-b", "0", "--offset", "0x1F000", patch});
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find("cannot be opened (it leads to nothing)"), std::string::npos)
      << result.err;
  EXPECT_TRUE(SameBytes(Contents(), a));
  result = Run({"journal", "-b", "0", "discard", "--no-backup"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(fs::is_symlink(JournalFile()));
  EXPECT_EQ(Run({"write", "-b", "0", "--offset", "0x1F000", patch}).status, 0);
}

// A write that fails before its first erase has nothing unfinished: its journal goes
// and it says that nothing is at risk; the next command is not held off.
TEST_F(JournalTrustTest, AFailureBeforeAnyEraseLeavesNoJournal) {
  Bytes a = Pattern(kChipSize, 1);
  a[0x100] |= 0x01;
  Bytes image(a.begin(), a.begin() + 3 * kSector);
  image[0x100] &= 0xFE;  // sector 0: a bit cleared, no erase, onto a bit stuck at 1
  image[0x2100] = 0xFF;  // sector 2: an erase, after it
  Configure(Faults(0, "stuck_at_1 = [{ address = 0x100, mask = 0x01 }]"));
  SetContents(a);
  const Result result = Run({"write", "-b", "0", Image(image)});
  ASSERT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("nothing was erased, so none of the chip's own bytes is at risk"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("not yet put back"), std::string::npos) << result.err;
  EXPECT_TRUE(NoJournal());
  Configure(Board(0));
  const Result next = Run({"erase", "-b", "0", "--region", "0x3000:0x3010"});
  EXPECT_EQ(next.status, 0) << next.err;
}

// A resumed write that fails names the backup of the chip before the write, not its own
// snapshot of the half-written chip; that snapshot (and the one journal discard keeps)
// is never what restore takes for the board's newest.
TEST_F(JournalTrustTest, AHalfWrittenChipsBackupIsNeverTheNewest) {
  const Bytes a = Pattern(kChipSize, 1);
  Bytes patch = Patch();
  patch[1] &= 0xFE;
  const std::string file = Image(patch);
  const std::vector<std::string> write = {"write", "-b", "0", "--offset", "0x1F000", file};
  CutWrite(write, a, FirstProgramAfterErase);
  const std::string before = (Backups() / (Sha256(a) + ".bin")).string();
  ASSERT_TRUE(fs::exists(before));

  Configure(Faults(0, "stuck_at_1 = [{ address = 0x1F001, mask = 0x01 }]"));
  Result result = Run(write);
  ASSERT_EQ(result.status, 1) << result.err;
  EXPECT_NE(result.err.find("kept in the journal " + JournalFile().string() +
                            " and in the backup " + before),
            std::string::npos)
      << result.err;
  std::vector<Json> index = IndexLines();
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index.back().value("half_written", false), true);

  Configure(Board(0));
  result = Run({"journal", "-b", "0"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("an unfinished write of " + file), std::string::npos) << result.out;
  result = Run({"journal", "-b", "0", "discard"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(NoJournal());
  index = IndexLines();
  ASSERT_EQ(index.size(), 3u) << "discard kept no backup of the chip";
  EXPECT_EQ(index.back().value("half_written", false), true);
  EXPECT_NE(Run({"journal", "-b", "0"}).out.find("no unfinished write"), std::string::npos);

  result = Run({"restore", "-b", "0", "--no-backup"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(SameBytes(Contents(), a)) << "a half-written chip's backup was restored";
}

// A dry run over a pending journal says what the write would do, finishing it, and
// changes nothing: not the chip, not the journal, not the store.
TEST_F(JournalTrustTest, ADryRunSaysItWouldFinishTheJournalAndChangesNothing) {
  const Bytes a = Pattern(kChipSize, 1);
  const std::string file = Image(Patch());
  const std::vector<std::string> write = {"write", "-b", "0", "--offset", "0x1F000", file};
  CutWrite(write, a, FirstProgramAfterErase);
  const Bytes cut = Contents();
  const std::string journal = ReadText(JournalFile());
  const std::string index = ReadText(Backups() / "index.jsonl");

  std::vector<std::string> dry = write;
  dry.push_back("--dry-run");
  const Result result = Run(dry);
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.err.find("the write would finish it"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("finishing it"), std::string::npos) << result.err;
  EXPECT_NE(result.out.find("nothing done"), std::string::npos) << result.out;
  EXPECT_TRUE(SameBytes(Contents(), cut));
  EXPECT_EQ(ReadText(JournalFile()), journal);
  EXPECT_EQ(ReadText(Backups() / "index.jsonl"), index);
}

// A write forced past an unfinished write of another image leaves that one's journal
// behind, its range said to be left unfinished: restore then puts back the chip before
// both, and the first image written again finishes it over the chip as it is, the
// second image's bytes kept.
TEST_F(JournalTrustTest, AForcedWriteLeavesTheOtherImagesJournal) {
  const Bytes a = Pattern(kChipSize, 1);
  const Bytes first = Patch();
  Bytes second = Pattern(32, 9);
  second[0] = 0xFF;
  const std::string first_file = Image(first, "first.bin");
  const std::string second_file = Image(second, "second.bin");
  const std::vector<std::string> write_first = {"write",    "-b",      "0",
                                                "--offset", "0x1F000", first_file};
  struct Row {
    const char* name;
    std::vector<std::string> then;
    bool second_stays;
  };
  for (const Row& row : {Row{"restore", {"restore", "-b", "0"}, false},
                         Row{"the first image again", write_first, true}}) {
    SCOPED_TRACE(row.name);
    fs::remove_all(Path("state"));
    CutWrite(write_first, a, FirstProgramAfterErase);
    Result result = Run({"write", "-b", "0", "--offset", "0x3000", "--force", second_file});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("(0x1F000-0x1F00F) is left unfinished; its journal is kept"),
              std::string::npos)
        << result.err;
    ASSERT_TRUE(fs::exists(JournalFile())) << "the first image's journal went";
    Bytes both = a;
    std::copy(second.begin(), second.end(), both.begin() + 0x3000);
    const Bytes now = Contents();  // the first image's sector as the cut left it
    EXPECT_TRUE(SameBytes(Bytes(now.begin(), now.begin() + kPatchAt),
                          Bytes(both.begin(), both.begin() + kPatchAt)));
    result = Run({"journal", "-b", "0"});
    EXPECT_NE(result.out.find("an unfinished write of " + first_file), std::string::npos)
        << result.out;
    // Not finished by the second image's write again: that is other work.
    EXPECT_EQ(Run({"write", "-b", "0", "--offset", "0x3000", second_file}).status, 2);

    result = Run(row.then);
    ASSERT_EQ(result.status, 0) << result.err;
    Bytes expected = row.second_stays ? both : a;
    if (row.second_stays) std::copy(first.begin(), first.end(), expected.begin() + kPatchAt);
    EXPECT_TRUE(SameBytes(Contents(), expected));
    EXPECT_TRUE(NoJournal());
  }
}

// The journal is on the disk before the first erase cycle reaches the bus: written,
// flushed, renamed into place and its folder flushed, in that order, each before the
// emulator's trace takes the first command write after the identification's six. A
// journal only renamed, not flushed, can be empty after a power cut while its sector is
// erased.
TEST_F(JournalTrustTest, TheJournalIsDurableBeforeTheFirstErase) {
  const Bytes a = Pattern(kChipSize, 1);
  Configure(Board(0));
  SetContents(a);
  const std::string log = Path("strace.txt").string();
  const Result result = Run(
      {"write", "-b", "0", "--no-backup", "--offset", "0x1F000", Image(Patch())}, true,
      // LeakSanitizer cannot work under a tracer: a sanitizer build checks leaks
      // in the other tests.
      {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-s", "256", "-e", "signal=none",
       "-e", "trace=openat,open,write,fsync,fdatasync,rename,renameat,renameat2", "-o", log});
  ASSERT_EQ(result.status, 0) << result.err;
  const std::vector<std::string> lines = Lines(ReadText(log));
  ASSERT_FALSE(lines.empty()) << "no trace of the system calls";
  // Each line: "PID call(arguments) = result"; the journal's descriptors by pid.
  const auto result_of = [](const std::string& line) {
    const size_t equals = line.rfind(" = ");
    return equals == std::string::npos ? -1 : std::atoi(line.c_str() + equals + 3);
  };
  // strace names the process first once there are several; a line of one alone has none.
  const auto pid_of = [](const std::string& line) {
    const size_t digits = line.find_first_not_of("0123456789");
    return digits == 0 || digits == std::string::npos ? std::string() : line.substr(0, digits);
  };
  std::string temporary_fd;  // "pid fd" of the journal's file before its rename
  std::string folder_fd;
  size_t flushed = 0, renamed = 0, folder_flushed = 0, first_erase = 0;
  int command_writes = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string pid = pid_of(line);
    const std::string call = line.substr(line.find_first_not_of(' ', pid.size()));
    if (call.rfind("openat(", 0) == 0 && call.find("/journals/.journal-") != std::string::npos)
      temporary_fd = pid + " " + std::to_string(result_of(line));
    else if (call.rfind("openat(", 0) == 0 && call.find("/journals\"") != std::string::npos &&
             call.find("O_DIRECTORY") != std::string::npos)
      folder_fd = pid + " " + std::to_string(result_of(line));
    else if ((call.rfind("fsync(", 0) == 0 || call.rfind("fdatasync(", 0) == 0) &&
             (result_of(line) == 0 || line.find("<unfinished") != std::string::npos)) {
      // One thread flushes, then erases: a flush cut into two lines by another thread's
      // call is still before the erase.
      const std::string fd =
          pid + " " + std::to_string(std::atoi(call.c_str() + call.find('(') + 1));
      if (fd == temporary_fd && flushed == 0) flushed = i + 1;
      if (fd == folder_fd && renamed != 0 && folder_flushed == 0) folder_flushed = i + 1;
    } else if (call.rfind("rename", 0) == 0 &&
               call.find("/journals/.journal-") != std::string::npos &&
               call.find("board0-BFB5.json") != std::string::npos && renamed == 0) {
      renamed = i + 1;
    } else if (call.rfind("write(", 0) == 0 && call.find("IO_STATUS 0 112 ") != std::string::npos &&
               ++command_writes == 7) {
      first_erase = i + 1;
    }
  }
  ASSERT_GT(first_erase, 0u) << "no erase in the trace (" << command_writes << " command writes in "
                             << lines.size() << " lines)";
  EXPECT_GT(flushed, 0u) << "the journal's file was never flushed";
  EXPECT_GT(renamed, flushed) << "renamed before it was flushed";
  EXPECT_GT(folder_flushed, renamed) << "its folder was not flushed after the rename";
  EXPECT_LT(folder_flushed, first_erase) << "the first erase came before the journal was durable";
  EXPECT_LT(renamed, first_erase);
}

}  // namespace
