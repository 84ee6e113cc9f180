// Images the tool must not take for raw bytes, through the real qvflash-cli on the
// emulator: HEX and S-record text however it was saved, and compressed files. Each is
// written onto a chip of known contents, which is then compared byte for byte: the
// records' bytes and the chip's own elsewhere, or, for a refused file, the chip untouched.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_process.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kChipSize = 128 * 1024;  // the SST39SF010A of the board here

// Contents that no erase leaves by accident: never 0xFF.
Bytes Pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(1 + (i * 37 + (i >> 9)) % 250);
  return bytes;
}

Bytes Random(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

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

// One Intel HEX or S-record line with its right checksum, without its line end.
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
  return line;
}
std::string SRecord(int type, uint16_t address, const Bytes& data) {
  Bytes record = {static_cast<uint8_t>(2 + data.size() + 1), static_cast<uint8_t>(address >> 8),
                  static_cast<uint8_t>(address)};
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
  return line;
}

// Text as UTF-16 without a byte-order mark.
std::string Wide(const std::string& text, bool little) {
  std::string out;
  for (const char c : text) {
    out += little ? c : '\0';
    out += little ? '\0' : c;
  }
  return out;
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

class ImageTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-image-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(Path("sim.toml"))
        << "[[board]]\nposition = 0\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board0.bin\"\n";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Path(const std::string& name) const { return dir_ / name; }
  Bytes Contents() const { return ReadBytes(Path("board0.bin")); }
  void SetContents(const Bytes& bytes) const { WriteBytes(Path("board0.bin"), bytes); }
  std::string Image(const Bytes& bytes, const std::string& name) const {
    WriteBytes(Path(name), bytes);
    return Path(name).string();
  }
  // A file through a tool's command (shell words reading standard input), as it writes it.
  Bytes Through(const Bytes& data, const std::string& command) const {
    WriteBytes(Path("tool.in"), data);
    const std::string line =
        command + " <" + Path("tool.in").string() + " >" + Path("tool.out").string();
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return ReadBytes(Path("tool.out"));
  }

  Result Run(const std::vector<std::string>& args) {
    const qvtest::CliRun run = qvtest::RunCli(QVFLASH_CLI, dir_, args);
    return {run.status, run.out, run.err};
  }

  fs::path dir_;
};

struct Placed {
  uint32_t address;
  Bytes bytes;
};

struct Row {
  const char* name;
  const char* file;
  Bytes content;
  std::vector<Placed> placed;  // empty: refused (status 4), saying says
  const char* format = "";     // the report's, when written
  const char* compression = "";
  const char* says = "";
};

// Each file written with `write`: its records' bytes and nothing else change, or it is
// refused before the board is touched. Before, every one of these went onto the chip as
// its own bytes from address 0, "format": "raw", status 0.
TEST_F(ImageTrustTest, TextAndCompressedImagesAreReadOrRefusedNeverRaw) {
  const Bytes patch = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'Q', 'v', '!'};
  const std::string hex = HexRecord(0, 0x1F00, patch);
  const std::string end = HexRecord(1, 0, {});
  const std::string s1 = SRecord(1, 0x1F00, patch);
  const std::string s9 = SRecord(9, 0, {});
  const auto lower = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
  };
  const Bytes hex_file = BytesOf(hex + "\n" + end + "\n");
  const Bytes srec_file = BytesOf(s1 + "\n" + s9 + "\n");
  const Bytes raw = Random(6000, 3);
  // srec_cat's plain output of the patch: a header, the data, a count, no end record.
  const Bytes plain = Through(patch, "srec_cat - -binary -offset 0x1F00 -o - -motorola");
  const Bytes bomb = Through(Bytes(64u << 20, 0), "gzip -c");
  Bytes cut = Through(raw, "gzip -c");
  cut.resize(cut.size() / 2);
  const std::vector<Row> rows = {
      {"HEX with CR line ends",
       "cr.hex",
       BytesOf(hex + "\r" + end + "\r"),
       {{0x1F00, patch}},
       "ihex"},
      {"HEX with a comment after every record",
       "noted.hex",
       BytesOf(hex + " ; greeting\n" + end + "\t# end\n"),
       {{0x1F00, patch}},
       "ihex"},
      {"HEX between a vertical tab and a form feed",
       "blanks.hex",
       BytesOf("\v" + hex + "\f\n" + end + "\n"),
       {{0x1F00, patch}},
       "ihex"},
      {"S-records in lower case",
       "lower.srec",
       BytesOf(lower(s1) + "\n" + lower(s9) + "\n"),
       {{0x1F00, patch}},
       "srec"},
      {"srec_cat's plain output, ended by its count",
       "plain.srec",
       plain,
       {{0x1F00, patch}},
       "srec"},
      {"a first line that is a comment in UTF-8",
       "c.hex",
       BytesOf("# (c) M\xC3\xBCller\n" + hex + "\n" + end + "\n"),
       {},
       "",
       "",
       "c.hex:1: not an Intel HEX record"},
      {"a Latin-1 comment first",
       "c.hex",
       BytesOf("# (c) M\xFCller\n" + hex + "\n" + end + "\n"),
       {},
       "",
       "",
       "c.hex:1: not an Intel HEX record"},
      {"a NUL on the first line",
       "nul.hex",
       BytesOf(hex + std::string(1, '\0') + "\n" + end + "\n"),
       {},
       "",
       "",
       "nul.hex:1: 0x00 at column 32 is not a hex digit"},
      {"a DEL on the first line",
       "del.hex",
       BytesOf("\x7F\n" + hex + "\n" + end + "\n"),
       {},
       "",
       "",
       "del.hex:1: not an Intel HEX record"},
      {"HEX in UTF-16 without a byte-order mark",
       "wide.hex",
       BytesOf(Wide(hex + "\r\n" + end + "\r\n", true)),
       {},
       "",
       "",
       "wide.hex:1: Intel HEX text saved as UTF-16"},
      {"S-records in big-endian UTF-16 without a mark",
       "wide.srec",
       BytesOf(Wide(s1 + "\n" + s9 + "\n", false)),
       {},
       "",
       "",
       "wide.srec:1: S-record text saved as UTF-16"},
      {"a raw image in gzip", "app.bin.gz", Through(raw, "gzip -c"), {{0, raw}}, "raw", "gzip"},
      {"HEX in xz", "app.hex.xz", Through(hex_file, "xz -c"), {{0x1F00, patch}}, "ihex", "xz"},
      {"S-records in zstd",
       "app.srec.zst",
       Through(srec_file, "zstd -q -c"),
       {{0x1F00, patch}},
       "srec",
       "zstd"},
      {"a gzip bomb",
       "bomb.bin.gz",
       bomb,
       {},
       "",
       "",
       "bomb.bin.gz: gzip data: decompressed, it is larger than 16777216 bytes"},
      {"gzip cut short",
       "cut.bin.gz",
       cut,
       {},
       "",
       "",
       "cut.bin.gz: gzip data: it ends before its end"},
      {"bzip2, which is not read",
       "app.bin.bz2",
       Through(raw, "bzip2 -c"),
       {},
       "",
       "",
       "app.bin.bz2: bzip2-compressed, which qvflash-cli does not read"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes before = Pattern(kChipSize);
    SetContents(before);
    const std::string file = Image(row.content, row.file);
    const Result result = Run({"write", "-b", "0", file, "--json"});
    Bytes expected = before;
    for (const Placed& placed : row.placed)
      std::copy(placed.bytes.begin(), placed.bytes.end(), expected.begin() + placed.address);
    EXPECT_TRUE(SameBytes(Contents(), expected));
    const Json report = Json::parse(result.out, nullptr, false);
    if (row.placed.empty()) {
      EXPECT_EQ(result.status, 4) << result.err;
      EXPECT_NE(result.err.find(row.says), std::string::npos) << result.err;
      ASSERT_TRUE(report.is_object()) << result.out;
      EXPECT_EQ(report.value("error_code", ""), "bad_image");
      continue;
    }
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_TRUE(report.is_object()) << result.out;
    EXPECT_EQ(report["image"]["format"], row.format);
    if (*row.compression != '\0') {
      EXPECT_EQ(report["image"]["compression"], row.compression);
    } else {
      EXPECT_TRUE(report["image"]["compression"].is_null()) << report["image"].dump();
    }
  }
}

// auto erases the whole chip and programs the image: HEX text with CR line ends leaves
// its records' bytes on an erased chip, where its text went to address 0 before.
TEST_F(ImageTrustTest, AutoProgramsTheRecordsOfTextWithCrLineEnds) {
  SetContents(Pattern(kChipSize));
  const Bytes patch = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string text = HexRecord(0, 0x4000, patch) + "\r" + HexRecord(1, 0, {}) + "\r";
  const Result result = Run({"auto", "-b", "0", Image(BytesOf(text), "cr.hex"), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes expected(kChipSize, 0xFF);
  std::copy(patch.begin(), patch.end(), expected.begin() + 0x4000);
  EXPECT_TRUE(SameBytes(Contents(), expected));
}

// A random image is raw, also with the text of a whole record on a line of its own in
// it; and --format raw writes a compressed file's own bytes.
TEST_F(ImageTrustTest, RandomAndForcedRawImagesAreTheirBytes) {
  Bytes image = Random(kChipSize, 29);
  const std::string record = "\n" + HexRecord(0, 0x10, {1, 2}) + "\n" + HexRecord(1, 0, {}) + "\n";
  std::copy(record.begin(), record.end(), image.begin() + 0x8000);
  SetContents(Pattern(kChipSize));
  Result result = Run({"write", "-b", "0", Image(image, "random.bin"), "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(Json::parse(result.out, nullptr, false)["image"]["format"], "raw");
  EXPECT_TRUE(SameBytes(Contents(), image));

  SetContents(Pattern(kChipSize));
  const Bytes packed = Through(Random(1000, 4), "gzip -c");
  result = Run({"write", "-b", "0", "--format", "raw", Image(packed, "app.bin.gz")});
  ASSERT_EQ(result.status, 0) << result.err;
  Bytes expected = Pattern(kChipSize);
  std::copy(packed.begin(), packed.end(), expected.begin());
  EXPECT_TRUE(SameBytes(Contents(), expected));
}

// The model an image is for is the extension in front of the compression's: a
// logic.QVGR0220B.gz goes onto a QVGR0220B board only (the board here is a QVGR0210).
TEST_F(ImageTrustTest, ACompressedImageKeepsItsModelsCheck) {
  SetContents(Pattern(kChipSize));
  const Bytes packed = Through(Random(1000, 5), "gzip -c");
  const Result result = Run({"write", "-b", "0", Image(packed, "logic.QVGR0220B.gz")});
  EXPECT_EQ(result.status, 4) << result.err;
  EXPECT_NE(result.err.find("is an image for a QVGR0220B board; board 0 is a QVGR0210"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(SameBytes(Contents(), Pattern(kChipSize)));
}

}  // namespace
