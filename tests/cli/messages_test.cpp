// What qvflash-cli says it did, against what it did: the real binary on the emulator, its
// outcome line and JSON report set beside the emulator's trace and the contents file.
#include <fcntl.h>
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

#include "support/cli_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChipSize = 128 * 1024;  // the SST39SF010A
constexpr uint32_t kSector = 4096;

// Never 0xFF and never 0x00: no erase leaves it by accident, and every byte has a 1 to
// clear.
Bytes Pattern(size_t size, unsigned seed = 0) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<uint8_t>(1 + (i * 37 + (i >> 9) + seed) % 250);
  return bytes;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-messages-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ / "sim.toml")
        << "[[board]]\nposition = 0\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board0.bin\"\n";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Bytes Contents() const {
    const std::string text = ReadText(dir_ / "board0.bin");
    return {text.begin(), text.end()};
  }
  void SetContents(const Bytes& bytes) const { Write(dir_ / "board0.bin", bytes); }
  std::string Image(const Bytes& bytes) const {
    Write(dir_ / "image.bin", bytes);
    return (dir_ / "image.bin").string();
  }
  std::vector<std::string> Trace() const { return Lines(ReadText(dir_ / "trace")); }
  size_t BackupFiles() const {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_ / "state/qvflash/backups", error))
      count += entry.path().extension() == ".bin" ? 1 : 0;
    return count;
  }

  // The binary with the test's emulator, trace and state folder; killed after a minute,
  // so that a hang fails rather than blocks.
  Result Run(const std::vector<std::string>& args) {
    fs::remove(dir_ / "trace");
    const qvtest::CliRun run = qvtest::RunCli(QVFLASH_CLI, dir_, args, true);
    return {run.status, run.out, run.err};
  }

  static void Write(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }

  fs::path dir_;
};

// The addresses of the trace's sector erases (the sixth cycle, 0x30 at the sector) and
// the count of its chip erases (0x10 at 0x5555 after 0x80).
struct Erases {
  std::vector<uint32_t> sectors;
  size_t chips = 0;
};
Erases ErasesOf(const std::vector<std::string>& trace) {
  Erases erases;
  bool armed = false;  // 0x80 seen: the next 0x30 or 0x10 is an erase
  for (const std::string& line : trace) {
    unsigned address = 0;
    unsigned data = 0;
    if (std::sscanf(line.c_str(), "IO_STATUS 0 112 0 0x%x 0x%x", &address, &data) != 2) continue;
    if (data == 0x80) armed = true;
    if (armed && data == 0x30) erases.sectors.push_back(address);
    if (armed && data == 0x10 && address == 0x5555) ++erases.chips;
    if (data == 0x30 || data == 0x10) armed = false;
  }
  return erases;
}

size_t Programs(const std::vector<std::string>& trace) {
  return static_cast<size_t>(std::count_if(trace.begin(), trace.end(), [](const std::string& l) {
    return l.rfind("IO_STATUS 0 114 ", 0) == 0;
  }));
}

// erase --region says which sectors it erased and what it put back, or that it erased
// nothing; the chip erase keeps its words. The report names the region.
TEST_F(MessagesTest, EraseSaysWhatItErased) {
  struct Row {
    const char* name;
    const char* region;  // empty: the whole chip
    bool blankFirst;     // the region erased once before, so blank already
    std::string says;    // the outcome line up to the time
    std::string after;   // the outcome line after the time
    std::vector<uint32_t> sectors;
    uint32_t start, end;  // the region's bytes, end excluded
  };
  const Row rows[] = {
      {"one sector",
       "0x1F000:0x1F010",
       false,
       "board 0: erased 1 sector (0x1F000-0x1FFFF) in ",
       ", 4080 bytes outside the region programmed back; 0x1F000-0x1F00F blank\n",
       {0x1F000},
       0x1F000,
       0x1F010},
      {"two sectors",
       "0x1E800:0x20000",
       false,
       "board 0: erased 2 sectors (0x1E000-0x1FFFF) in ",
       ", 2048 bytes outside the region programmed back; 0x1E800-0x1FFFF blank\n",
       {0x1E000, 0x1F000},
       0x1E800,
       0x20000},
      {"whole sector",
       "0x3000+0x1000",
       false,
       "board 0: erased 1 sector (0x03000-0x03FFF) in ",
       "; 0x03000-0x03FFF blank\n",
       {0x3000},
       0x3000,
       0x4000},
      {"blank already",
       "0x1F000:0x1F010",
       true,
       "board 0: 0x1F000-0x1F00F blank already: nothing erased\n",
       "",
       {},
       0x1F000,
       0x1F010},
      {"whole chip", "", false, "board 0: chip erased in ", ", blank\n", {}, 0, kChipSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetContents(Pattern(kChipSize));
    std::vector<std::string> args = {"--json", "erase", "-b", "0"};
    if (*row.region != '\0') args.insert(args.end(), {"--region", row.region});
    if (row.blankFirst) {
      ASSERT_EQ(Run(args).status, 0);
    }
    Bytes expected = Contents();
    std::fill(expected.begin() + row.start, expected.begin() + row.end, 0xFF);

    const Result json = Run(args);
    ASSERT_EQ(json.status, 0) << json.err;
    const Json report = Json::parse(json.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << json.out;
    if (*row.region != '\0') {
      EXPECT_EQ(report["region"], (Json{{"start", row.start}, {"end", row.end - 1}}));
      EXPECT_EQ(report["plan"]["erase_sectors"], Json(row.sectors));
    } else {
      EXPECT_FALSE(report.contains("region"));
    }
    EXPECT_EQ(Contents(), expected);
    const Erases erases = ErasesOf(Trace());
    EXPECT_EQ(erases.sectors, row.sectors);
    EXPECT_EQ(erases.chips, *row.region == '\0' ? 1u : 0u);

    // The same run again in words, from the chip as it was.
    SetContents(Pattern(kChipSize));
    if (row.blankFirst) {
      ASSERT_EQ(Run(args).status, 0);
    }
    args.erase(args.begin());
    const Result plain = Run(args);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out.rfind(row.says, 0), 0u) << plain.out;
    EXPECT_EQ(plain.out.substr(plain.out.size() - std::min(plain.out.size(), row.after.size())),
              row.after)
        << plain.out;
  }
}

// program reads the chip for its backup; a chip that cannot take the image (a 0 where
// the image has a 1) is refused from that read, before any program cycle, and keeps its
// bytes. A chip that can take it (bits only cleared) is programmed.
TEST_F(MessagesTest, ProgramOntoAChipThatCannotTakeTheImageProgramsNothing) {
  const Bytes chip = Pattern(kChipSize);
  // The first sector holds the chip's own bytes (nothing to set), the second needs 1s.
  Bytes image(chip.begin(), chip.begin() + 2 * kSector);
  size_t blocked = 0;
  uint32_t first = 0;
  for (uint32_t a = kSector; a < 2 * kSector; ++a) {
    image[a] = static_cast<uint8_t>(~chip[a]);
    if ((image[a] & ~chip[a]) != 0 && blocked++ == 0) first = a;
  }
  ASSERT_EQ(first, kSector);
  char start[16];
  std::snprintf(start, sizeof(start), "0x%05X", first);
  char bytes[48];
  std::snprintf(bytes, sizeof(bytes), "expected 0x%02X, found 0x%02X", image[first], chip[first]);
  SetContents(chip);
  const std::string path = Image(image);

  const Result plain = Run({"program", "-b", "0", path});
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_NE(plain.err.find("board 0: program: not blank: " + std::to_string(blocked) +
                           " bytes hold a 0 where the image has a 1, the first at " + start + ": " +
                           bytes + "; nothing programmed: erase first, or use write\n"),
            std::string::npos)
      << plain.err;
  EXPECT_EQ(plain.err.find("backup"), std::string::npos) << plain.err;
  EXPECT_EQ(Programs(Trace()), 0u);
  EXPECT_EQ(Contents(), chip);

  const Result json = Run({"--json", "program", "-b", "0", path});
  EXPECT_EQ(json.status, 1) << json.err;
  const Json report = Json::parse(json.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << json.out;
  EXPECT_EQ(report["error_code"], "not_blank");
  EXPECT_EQ(report["failure"], (Json{{"step", "program"},
                                     {"status", "not blank"},
                                     {"address", first},
                                     {"expected", image[first]},
                                     {"found", chip[first]},
                                     {"count", blocked}}));
  EXPECT_TRUE(report["backup"].is_null());
  ASSERT_EQ(report["steps"].size(), 1u) << report["steps"];
  EXPECT_EQ(report["steps"][0]["name"], "read");
  EXPECT_EQ(Programs(Trace()), 0u);
  EXPECT_EQ(Contents(), chip);
  EXPECT_EQ(BackupFiles(), 0u);

  // Bits only cleared: the chip takes the image, and the backup is kept.
  Bytes cleared(chip.begin(), chip.begin() + 2 * kSector);
  for (uint8_t& byte : cleared) byte &= 0x5A;
  const Result good = Run({"program", "-b", "0", Image(cleared)});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_EQ(Programs(Trace()), cleared.size());
  Bytes expected = chip;
  std::copy(cleared.begin(), cleared.end(), expected.begin());
  EXPECT_EQ(Contents(), expected);
  EXPECT_EQ(BackupFiles(), 1u);
}

}  // namespace
