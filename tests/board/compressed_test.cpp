// Compressed images as the tools make them: gzip, xz and zstd files unpacked to the bytes
// they were made of, every fault and other compression refused with the file's name, and
// a file that unpacks beyond the limit stopped there.
#include "board/flash/compressed.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "board/flash/image.h"

namespace {

using qvflash::Compression;
using Bytes = std::vector<uint8_t>;

class CompressedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::path(::testing::TempDir()) /
              ("compressed_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string path(const std::string& name) const { return (folder_ / name).string(); }

  static void write(const std::string& file, const Bytes& data) {
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }
  static Bytes slurp(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // data through a tool's command (a pipe of shell words: "gzip -c"), as its file.
  Bytes packed(const Bytes& data, const std::string& command) const {
    write(path("in"), data);
    const std::string line = command + " <" + path("in") + " >" + path("out");
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return slurp(path("out"));
  }

  std::filesystem::path folder_;
};

Bytes random_bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() % 7 == 0 ? 0xFF : random());
  return bytes;
}

// What the build cannot read it must refuse by name, saying how to go on.
void expect_refused(const Bytes& content, Compression compression, const std::string& says,
                    uint64_t limit = 16u << 20) {
  try {
    qvflash::decompress(content, compression, limit, "app.img");
    ADD_FAILURE() << "decompressed";
  } catch (const qvflash::ImageError& error) {
    EXPECT_EQ(error.file(), "app.img");
    EXPECT_EQ(error.line(), 0);
    EXPECT_NE(std::string(error.what()).find(says), std::string::npos) << error.what();
  }
}

TEST_F(CompressedTest, files_of_the_tools_give_their_bytes) {
  const Bytes data = random_bytes(300000, 1);
  struct Row {
    const char* command;
    Compression compression;
  };
  const Row rows[] = {
      {"gzip -c", Compression::gzip},
      {"gzip -9c", Compression::gzip},
      {"xz -c", Compression::xz},
      {"xz -9e -c", Compression::xz},
      {"xz --check=sha256 -c", Compression::xz},
      {"zstd -q -c", Compression::zstd},
      {"zstd -q -19 -c", Compression::zstd},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const Bytes file = packed(data, row.command);
    EXPECT_EQ(qvflash::compression_of(file), row.compression);
    if (!qvflash::can_decompress(row.compression)) {
      expect_refused(file, row.compression,
                     std::string("this build of qvflash-cli cannot read (built without ") +
                         qvflash::compression_name(row.compression) + ")");
      continue;
    }
    EXPECT_EQ(qvflash::decompress(file, row.compression, 16u << 20, "app.img"), data);
    // Two streams one after the other (cat a.gz b.gz) are both read, as the tools read them.
    Bytes twice = file;
    twice.insert(twice.end(), file.begin(), file.end());
    Bytes both = data;
    both.insert(both.end(), data.begin(), data.end());
    EXPECT_EQ(qvflash::decompress(twice, row.compression, 16u << 20, "app.img"), both);
  }
}

TEST_F(CompressedTest, faults_and_other_compressions_are_refused_by_name) {
  const Bytes data = random_bytes(100000, 2);
  for (const char* command : {"gzip -c", "xz -c", "zstd -q -c"}) {
    SCOPED_TRACE(command);
    const Bytes file = packed(data, command);
    const Compression compression = qvflash::compression_of(file);
    if (!qvflash::can_decompress(compression)) continue;  // refused whole, above
    const std::string name = qvflash::compression_name(compression);
    expect_refused(Bytes(file.begin(), file.begin() + static_cast<long>(file.size() / 2)),
                   compression, name + " data: it ends before its end");
    Bytes damaged = file;
    damaged[damaged.size() / 2] ^= 0x55;
    expect_refused(damaged, compression, name + " data: ");
    Bytes followed = file;
    followed.push_back('x');
    expect_refused(followed, compression, name + " data: ");
    // One more than the limit is refused, the limit itself is not.
    EXPECT_EQ(qvflash::decompress(file, compression, data.size(), "app.img"), data);
    expect_refused(file, compression, "decompressed, it is larger than 99999 bytes",
                   data.size() - 1);
  }
  // gzip's padding of zeros is passed over, as gzip -d passes over it.
  Bytes padded = packed(data, "gzip -c");
  padded.resize(padded.size() + 512, 0);
  EXPECT_EQ(qvflash::decompress(padded, Compression::gzip, 16u << 20, "app.img"), data);
  // An empty file compressed, and a compressed file compressed again.
  expect_refused(packed({}, "gzip -c"), Compression::gzip, "it holds no bytes");
  expect_refused(packed(packed(data, "gzip -c"), "gzip -c"), Compression::gzip,
                 "it holds gzip data, compressed twice");
  // Others by their magic bytes: refused, never taken for a raw image.
  struct Other {
    Bytes magic;
    Compression compression;
    const char* says;
  };
  const Other others[] = {
      {{'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59},
       Compression::bzip2,
       "bzip2-compressed, which qvflash-cli does not read: unpack it first (bzip2 -d)"},
      {{0x04, 0x22, 0x4D, 0x18, 0x64}, Compression::lz4, "lz4-compressed"},
      {{'P', 'K', 3, 4, 20}, Compression::zip, "a zip archive, not an image: unpack it first"},
  };
  for (const Other& other : others) {
    SCOPED_TRACE(qvflash::compression_name(other.compression));
    Bytes file = other.magic;
    file.resize(64, 0);
    EXPECT_EQ(qvflash::compression_of(file), other.compression);
    expect_refused(file, other.compression, other.says);
  }
  // Near misses are raw: gzip's magic with another method, "BZh" without a block.
  EXPECT_EQ(qvflash::compression_of(Bytes{0x1F, 0x8B, 0x07, 0, 0, 0}), Compression::none);
  EXPECT_EQ(qvflash::compression_of(Bytes{'B', 'Z', 'h', '9', 0, 0, 0, 0, 0, 0}),
            Compression::none);
}

// A file of kilobytes that unpacks to 64 MiB, four times the limit: stopped there, in a
// memory of the limit's size, not unpacked whole first.
TEST_F(CompressedTest, a_bomb_stops_at_the_limit) {
  for (const char* command : {"gzip -c", "xz -c", "zstd -q -c"}) {
    SCOPED_TRACE(command);
    const std::string line =
        std::string("head -c 64M /dev/zero | ") + command + " >" + path("bomb");
    ASSERT_EQ(std::system(line.c_str()), 0);
    const Bytes file = slurp(path("bomb"));
    EXPECT_LT(file.size(), 128u << 10);
    const Compression compression = qvflash::compression_of(file);
    if (!qvflash::can_decompress(compression)) continue;
    expect_refused(file, compression, "decompressed, it is larger than 16777216 bytes");
  }
}

}  // namespace
