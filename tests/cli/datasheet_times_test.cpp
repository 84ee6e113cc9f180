// qvflash-cli against chips that take the SST39SF040's datasheet maxima (a byte program
// 20 us, an erase 25 ms): writes that erase sector after sector, between programs that
// the sleeping chip still owes, must succeed on one board and on four at once; an erase a
// little slower than its maximum is still waited for, one that never ends fails. The real
// binary, each case in a folder of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChipSize = 128 * 1024;  // SST39SF010A: the SST39SF040's times
constexpr uint32_t kSector = 4096;
const std::string kDatasheetTimes = "program_us = 20\n[board.faults]\nerase_busy_ms = 25\n";

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes Random(size_t size, std::mt19937& random) {
  Bytes bytes(size);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// The first difference, rather than two chips printed whole.
::testing::AssertionResult SameBytes(const Bytes& actual, const Bytes& expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected";
  const auto differs = std::mismatch(actual.begin(), actual.end(), expected.begin());
  if (differs.first == actual.end()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "first difference at byte " << (differs.first - actual.begin());
}

std::string Board(int position, const std::string& extra) {
  return "[[board]]\nposition = " + std::to_string(position) +
         "\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board" + std::to_string(position) +
         ".bin\"\n" + extra;
}

struct Result {
  int status = -1;
  std::string err;
};

class DatasheetTimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-times-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path BoardFile(int position) const {
    return dir_ / ("board" + std::to_string(position) + ".bin");
  }
  void Configure(const std::string& toml) const { std::ofstream(dir_ / "sim.toml") << toml; }

  // The run's standard error and status; killed after a minute, as a hang must fail.
  Result Run(const std::vector<std::string>& args) const {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (text.rfind("VORNIQ_SIM_", 0) != 0 && text.rfind("XDG_", 0) != 0 &&
          text.rfind("HOME=", 0) != 0)
        env.push_back(text);
    }
    env.push_back("VORNIQ_SIM_CONFIG=" + (dir_ / "sim.toml").string());
    env.push_back("XDG_STATE_HOME=" + (dir_ / "state").string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    env.push_back("HOME=" + (dir_ / "home").string());
    std::vector<std::string> argv_text = {"qvflash-cli"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string err = (dir_ / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    pid_t pid = -1;
    const int error = posix_spawn(&pid, QVFLASH_CLI, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    Result result;
    if (error != 0) {
      ADD_FAILURE() << QVFLASH_CLI << ": " << std::strerror(error);
      return result;
    }
    int status = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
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
    std::ifstream in(err, std::ios::binary);
    result.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
  }

  fs::path dir_;
};

// Random contents under a random image: every sector of the image needs its erase, and
// every one after the first comes right after the programs of the sector before.
TEST_F(DatasheetTimesTest, SectorWritesFromRandomContentsSucceed) {
  std::mt19937 random(29);
  for (const uint32_t sectors : {2u, 6u}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::to_string(sectors) + " sectors, round " + std::to_string(round));
      Configure(Board(0, kDatasheetTimes));
      const Bytes before = Random(kChipSize, random);
      WriteBytes(BoardFile(0), before);
      // From the middle of a sector, so that the erased sectors keep bytes of the chip's own.
      const uint32_t start = 5 * kSector + kSector / 2;
      const Bytes image = Random((sectors - 1) * kSector, random);
      WriteBytes(dir_ / "image.bin", image);
      const Result result =
          Run({"write", "-b", "0", "--offset", std::to_string(start), "image.bin"});
      ASSERT_EQ(result.status, 0) << result.err;
      Bytes expected = before;
      std::copy(image.begin(), image.end(), expected.begin() + start);
      EXPECT_TRUE(SameBytes(ReadBytes(BoardFile(0)), expected));
    }
  }
}

TEST_F(DatasheetTimesTest, FourBoardsAtOnceSucceed) {
  std::mt19937 random(4);
  std::string toml;
  for (int position = 0; position < 4; ++position) toml += Board(position, kDatasheetTimes);
  Configure(toml);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Bytes> before;
    for (int position = 0; position < 4; ++position) {
      before.push_back(Random(kChipSize, random));
      WriteBytes(BoardFile(position), before.back());
    }
    const Bytes image = Random(5 * kSector, random);
    WriteBytes(dir_ / "image.bin", image);
    const Result result = Run({"write", "-b", "all", "--offset", "0x3000", "image.bin"});
    ASSERT_EQ(result.status, 0) << result.err;
    for (int position = 0; position < 4; ++position) {
      Bytes expected = before[static_cast<size_t>(position)];
      std::copy(image.begin(), image.end(), expected.begin() + 0x3000);
      EXPECT_TRUE(SameBytes(ReadBytes(BoardFile(position)), expected)) << "board " << position;
    }
  }
}

// The erase's time-out lies beyond the datasheet's maximum (SST39SF010A: sector 25 ms,
// chip 100 ms): a chip a little slower is waited for, one that never ends is failed. No
// row depends on the machine's speed: the chips' busy times lie far from the time-outs,
// and the clock is read before each poll, so a loaded machine can only see an erase done.
TEST_F(DatasheetTimesTest, EraseSlowerThanItsMaximumWithinTheMarginIsWaitedFor) {
  struct Row {
    const char* name;
    bool sector;  // a write of one changed byte (one sector erase), or an erase of the chip
    uint32_t busy_ms;
    int status;
  };
  const Row rows[] = {
      {"sector erase a fifth over its maximum", true, 30, 0},
      {"chip erase a tenth over its maximum", false, 110, 0},
      {"sector erase that never ends", true, 600000, 1},
      {"chip erase that never ends", false, 600000, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(Board(0, "[board.faults]\nerase_busy_ms = " + std::to_string(row.busy_ms) + "\n"));
    Bytes before(kChipSize, 0x5A);
    WriteBytes(BoardFile(0), before);
    Bytes image = before;
    image[0x3005] = 0xFF;
    WriteBytes(dir_ / "image.bin", image);
    fs::remove_all(dir_ / "state");  // the journal of a failed row
    const Result result = row.sector ? Run({"write", "-b", "0", "--no-backup", "image.bin"})
                                     : Run({"erase", "-b", "0", "--no-backup"});
    EXPECT_EQ(result.status, row.status) << result.err;
    if (row.status == 0) {
      EXPECT_TRUE(SameBytes(ReadBytes(BoardFile(0)), row.sector ? image : Bytes(kChipSize, 0xFF)));
    } else {
      EXPECT_NE(result.err.find("erase timed out"), std::string::npos) << result.err;
    }
  }
}

}  // namespace
