// The backup store as the real qvflash-cli uses it, on the emulator: what a run's prune
// may never take, a damaged backup never written back, a lock another process holds
// waited for with the board let go and ended by Ctrl-C, and the store's and the
// configuration's files refused, never waited on, when they are no regular files.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board/flash/digest.h"
#include "cli/backups.h"
#include "cli/status.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChipSize = 128 * 1024;  // the SST39SF010A
constexpr uint32_t kSector = 4096;

// Contents no erase leaves by accident: never 0xFF.
Bytes Pattern(size_t size, unsigned seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(1 + (i * 37 + (i >> 9) + seed) % 250);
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

// Polls until ready; false after two minutes (a guard against a hang, not a measure).
bool WaitFor(const std::function<bool()>& ready) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Another process that holds the store's lock (flock on its folder) until Release.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& folder) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      (void)!::write(ready[1], "x", 1);
      char c;
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1) << "the holder did not take the lock";
    ::close(ready[0]);
  }
  ~LockHolder() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class StoreTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-store-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    Configure("");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  fs::path Backups() const { return Path("state/qvflash/backups"); }
  fs::path ConfigFile() const { return Path("config/qvflash/config.toml"); }
  fs::path BackupOf(const Bytes& contents) const {
    return Backups() / (qvflash::sha256_hex(contents) + ".bin");
  }
  // One GRB1A with an SST39SF010A at position 0; extra goes into its table.
  void Configure(const std::string& extra) const {
    std::ofstream(Path("sim.toml")) << "[[board]]\nposition = 0\ntype = 3\nchip = \"SST39SF010A\"\n"
                                       "file = \"board0.bin\"\n"
                                    << extra;
  }
  Bytes Contents() const { return ReadBytes(Path("board0.bin")); }
  void SetContents(const Bytes& bytes) const { WriteBytes(Path("board0.bin"), bytes); }
  std::string Image(const Bytes& bytes, const std::string& name) const {
    WriteBytes(Path(name), bytes);
    return Path(name).string();
  }
  std::string Err() const { return ReadText(Path("err." + std::to_string(runs_))); }

  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("VORNIQ_SIM_", 0) != 0 && text.rfind("XDG_", 0) != 0 &&
          text.rfind("HOME=", 0) != 0)
        env.push_back(text);
    }
    env.push_back("VORNIQ_SIM_CONFIG=" + Path("sim.toml").string());
    env.push_back("XDG_STATE_HOME=" + Path("state").string());
    env.push_back("XDG_CONFIG_HOME=" + Path("config").string());
    env.push_back("HOME=" + Path("home").string());
    std::vector<std::string> words = {"qvflash-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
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
    const int error = posix_spawn(&pid, QVFLASH_CLI, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return error == 0 ? pid : -1;
  }
  // A run that hangs is killed and fails the test.
  Result Finish(pid_t pid) {
    Result result;
    if (pid < 0) return result;
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "qvflash-cli hung";
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadText(Path("out." + std::to_string(runs_)));
    result.err = Err();
    return result;
  }
  Result Run(const std::vector<std::string>& args) { return Finish(Start(args)); }

  fs::path dir_;
  int runs_ = 0;
};

// ---------------------------------------------------------------------------------------
// What a run's prune keeps.

// With no limit at all, the backup of the chip as it was is still there after the write:
// it is the only copy of what the write replaced.
TEST_F(StoreTrustTest, ARunsPruneNeverTakesTheBackupItMade) {
  const Bytes before = Pattern(kChipSize, 1);
  SetContents(before);
  const Result result = Run({"write", "-b", "0", "--keep-days", "0", "--keep-last", "0",
                             Image(Pattern(kSector, 2), "image.bin")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(ReadBytes(BackupOf(before)) == before) << "no copy of the chip as it was is left";
  const Result listed = Run({"--json", "backups"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json list = Json::parse(listed.out)["backups"];
  ASSERT_EQ(list.size(), 1u) << listed.out;
  EXPECT_EQ(list[0]["sha256"], qvflash::sha256_hex(before));
}

// A restore cut short keeps the backup it restores: its own run's prune does not take
// it, nor a later prune while its journal is pending, and the command the error line
// gives finishes it. Two ways to come there: after two writes (the restore erases, and
// journals), and after an erase of a region (the restore only programs).
TEST_F(StoreTrustTest, ACutRestoreKeepsItsSource) {
  for (const bool erased_before : {false, true}) {
    SCOPED_TRACE(erased_before ? "after an erase of a region" : "after two writes");
    std::error_code ignored;
    fs::remove_all(Path("state"), ignored);
    fs::create_directories(ConfigFile().parent_path());
    std::ofstream(ConfigFile()) << "[backups]\nkeep_days = 0\nkeep_last = "
                                << (erased_before ? 0 : 2) << "\n";
    Configure("");
    const Bytes original = Pattern(kChipSize, erased_before ? 16 : 3);
    SetContents(original);
    if (erased_before) {
      const Result erased = Run({"erase", "-b", "0", "--region", "0:0x4000"});
      ASSERT_EQ(erased.status, 0) << erased.err;
    } else {
      for (unsigned seed : {4U, 5U}) {
        const Result written =
            Run({"write", "-b", "0", Image(Pattern(4 * kSector, seed), "image.bin")});
        ASSERT_EQ(written.status, 0) << written.err;
      }
    }
    const std::string digest = qvflash::sha256_hex(original);

    // Slow programs, so that the restore is cut in the midst of its first four sectors.
    Configure("program_us = 1000\n");
    const pid_t pid = Start({"restore", "-b", "0", digest});
    ASSERT_TRUE(WaitFor([&] {
      const Bytes contents = Contents();
      return contents.size() == kChipSize && contents[0] == original[0] &&
             contents[4 * kSector - 1] == 0xFF;
    }));
    ::kill(pid, SIGINT);
    const Result cut = Finish(pid);
    ASSERT_EQ(cut.status, 130) << cut.err;
    EXPECT_TRUE(ReadBytes(BackupOf(original)) == original)
        << "the restore's own run pruned its source\n"
        << cut.err;
    const std::string finish = "restore -b 0 " + digest.substr(0, 12);
    if (!erased_before) {
      EXPECT_NE(cut.err.find(finish), std::string::npos) << cut.err;
      // Another run's prune, by the configuration's limit: the pending journal keeps it.
      Configure("");
      const Result pruned = Run({"backups", "prune"});
      ASSERT_EQ(pruned.status, 0) << pruned.err;
      EXPECT_TRUE(fs::exists(BackupOf(original))) << "a prune took a pending restore's source";
    }
    Configure("");
    const Result finished = Run({"restore", "-b", "0", digest.substr(0, 12)});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_TRUE(Contents() == original);
  }
}

// A stored backup with one byte changed since is refused, by its digest or as the
// newest, and the chip is not touched.
TEST_F(StoreTrustTest, ADamagedBackupIsNeverWrittenBack) {
  const Bytes original = Pattern(kChipSize, 6);
  for (const bool by_digest : {false, true}) {
    SCOPED_TRACE(by_digest ? "named by its digest" : "the newest");
    std::error_code ignored;
    fs::remove_all(Path("state"), ignored);
    SetContents(original);
    ASSERT_EQ(Run({"write", "-b", "0", Image(Pattern(kSector, 7), "image.bin")}).status, 0);
    Bytes damaged = original;
    damaged[kChipSize / 2] ^= 0x04;
    WriteBytes(BackupOf(original), damaged);
    const Bytes written = Contents();

    std::vector<std::string> args = {"restore", "-b", "0"};
    if (by_digest) args.push_back(qvflash::sha256_hex(original));
    const Result result = Run(args);
    EXPECT_EQ(result.status, 4) << result.err;
    EXPECT_NE(result.err.find("is damaged"), std::string::npos) << result.err;
    EXPECT_TRUE(Contents() == written) << "a damaged backup was written onto the chip";
  }
}

// ---------------------------------------------------------------------------------------
// Waits.

// Another process holds the store's lock as a write starts: the write waits with the
// board closed (another run opens it meanwhile), and Ctrl-C or a kill ends the wait.
TEST_F(StoreTrustTest, AWaitForTheStoreLetsTheBoardGoAndEndsOnASignal) {
  const Bytes before = Pattern(kChipSize, 8);
  for (const int stop_signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(stop_signal));
    SetContents(before);
    fs::create_directories(Backups());
    LockHolder holder(Backups());
    const pid_t pid = Start({"write", "-b", "0", Image(Pattern(kSector, 9), "image.bin")});
    const int waiting_run = runs_;
    ASSERT_TRUE(WaitFor([&] {
      return ReadText(Path("err." + std::to_string(waiting_run)))
                 .find("waiting for the backup store") != std::string::npos;
    }));
    const Result other = Run({"id", "-b", "0"});
    EXPECT_EQ(other.status, 0) << "the waiting run holds the board: " << other.err;

    ::kill(pid, stop_signal);
    runs_ = waiting_run;
    const Result result = Finish(pid);
    runs_ = waiting_run + 1;
    EXPECT_EQ(result.status, 130) << result.err;
    EXPECT_NE(result.err.find("interrupted while waiting for the backup store"), std::string::npos)
        << result.err;
    EXPECT_TRUE(Contents() == before);
  }
}

// A lock that is never given back ends the wait after its limit, with the store named.
TEST_F(StoreTrustTest, ALockHeldPastTheLimitIsRefused) {
  fs::create_directories(Backups());
  ::setenv("XDG_STATE_HOME", Path("state").c_str(), 1);
  LockHolder holder(Backups());
  qvcli::BackupStore store(Backups());
  store.set_lock_limit(std::chrono::milliseconds(300));
  const Bytes data = Pattern(kSector, 10);
  qvcli::BackupRecord record;
  record.time = 1'800'000'000;
  record.board = 0;
  record.chip_id = "BFB7";
  record.sha256 = qvflash::sha256_hex(data);
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { store.add(record, data); }, [&] { store.prune({}, {}, false, record.time); },
           [&] { store.wait_until_free(); }}) {
    try {
      attempt();
      ADD_FAILURE() << "the store was worked while another process held its lock";
    } catch (const qvcli::RunError& error) {
      EXPECT_EQ(error.status, qvcli::kFileError);
      EXPECT_NE(error.message.find(Backups().string() + ": another process has held"),
                std::string::npos)
          << error.message;
    }
  }
  EXPECT_FALSE(fs::exists(Backups() / "index.jsonl"));
  holder.Release();
  EXPECT_TRUE(store.add(record, data).written);
}

// ---------------------------------------------------------------------------------------
// The configuration and the store's files: read without blocking, and only as files.

struct PlaceRow {
  const char* name;
  const char* file;  // config.toml, or a file of the store
  const char* command;
  const char* said;  // on standard error
  int status;
  bool folder;  // a folder in its place, else a FIFO
};

void PrintTo(const PlaceRow& row, std::ostream* os) { *os << row.name; }

class PlaceTest : public StoreTrustTest, public ::testing::WithParamInterface<PlaceRow> {};

TEST_P(PlaceTest, RefusedPlainlyNeverWaitedOn) {
  const PlaceRow& row = GetParam();
  const Bytes before = Pattern(kChipSize, 11);
  SetContents(before);
  fs::create_directories(Backups());
  fs::create_directories(ConfigFile().parent_path());
  const fs::path path =
      std::string(row.file) == "config.toml" ? ConfigFile() : Backups() / row.file;
  if (row.folder)
    fs::create_directories(path);
  else
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const Bytes image = Pattern(kSector, 12);
  std::vector<std::string> args = {row.command};
  if (args[0] == "write") args = {"write", "-b", "0", Image(image, "image.bin")};
  if (args[0] == "prune") args = {"backups", "prune"};
  const Result result = Run(args);
  EXPECT_EQ(result.status, row.status) << result.err;
  if (*row.said != '\0') {
    EXPECT_NE(result.err.find(path.string() + ": " + row.said), std::string::npos) << result.err;
  }
  if (row.status != 0 && args[0] == "write") {
    EXPECT_TRUE(Contents() == before) << "the chip was changed";
  }
  if (row.status == 0) {
    // The summary is a cache: rebuilt, and a file again.
    struct stat info;
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Contents().begin()));
  }
}

const PlaceRow kPlaceRows[] = {
    {"config_a_folder", "config.toml", "write", "is a folder, not a file", 4, true},
    {"config_a_fifo", "config.toml", "write", "is not a regular file", 4, false},
    {"config_a_fifo_for_prune", "config.toml", "prune", "is not a regular file", 4, false},
    {"index_a_fifo", "index.jsonl", "write", "is not a regular file", 4, false},
    {"index_a_fifo_listed", "index.jsonl", "backups", "is not a regular file", 4, false},
    {"summary_a_fifo", "index.state", "write", "", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Store, PlaceTest, ::testing::ValuesIn(kPlaceRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Names given empty, and runs that must leave no folder.

// --log "" (an unset variable) is no log asked for: refused before any board.
TEST_F(StoreTrustTest, AnEmptyLogNameIsRefused) {
  const Bytes before = Pattern(kChipSize, 13);
  SetContents(before);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--log", "", "erase", "-b", "0"},
        std::vector<std::string>{"erase", "-b", "0", "--log", ""}}) {
    const Result result = Run(args);
    EXPECT_EQ(result.status, 2) << result.err;
    EXPECT_NE(result.err.find("--log: the log file's name is empty"), std::string::npos)
        << result.err;
    EXPECT_TRUE(Contents() == before);
  }
  EXPECT_FALSE(fs::exists(Path("state")));
}

// A dry run of restore and a listing change nothing, the state folders included.
TEST_F(StoreTrustTest, ADryRunRestoreAndAListingMakeNoFolder) {
  SetContents(Pattern(kChipSize, 14));
  const std::string saved = Image(Pattern(kChipSize, 15), "saved.bin");
  const Result dry = Run({"restore", "-b", "0", "--dry-run", saved});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const Result listed = Run({"backups"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  const Result planned = Run({"backups", "prune", "--dry-run"});
  EXPECT_EQ(planned.status, 0) << planned.err;
  EXPECT_FALSE(fs::exists(Path("state"))) << "a run that changes nothing made the state folders";
  EXPECT_TRUE(Contents() == Pattern(kChipSize, 14));
}

}  // namespace
