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

#include "support/cli_process.h"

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
    const qvtest::CliRun run = qvtest::RunCli(QVFLASH_CLI, dir_, args);
    return {run.status, run.err};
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
