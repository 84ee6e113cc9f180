// The unfinished write's journal on a real file system: what is saved is what is loaded,
// a damaged or foreign file is refused rather than trusted, and the kept ranges merge as
// a write's erases add them.
#include "board/flash/journal.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "board/flash/digest.h"

namespace {

namespace fs = std::filesystem;
using qvflash::Journal;
using qvflash::KeptRange;

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-journal-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static Journal Sample() {
    Journal journal;
    journal.board = 2;
    journal.chip_id = 0xBFB5;
    journal.chip_size = 128 * 1024;
    journal.created = "2026-12-17T09:00:00Z";
    journal.image_path = "logic\xE9.bin";  // a Latin-1 name: not UTF-8
    journal.image_size = 0x2800;
    journal.image_sha256 = std::string(64, 'a');
    journal.written = {{0, 0x100}, {0x1000, 0x2800}};  // a HEX image's two blocks
    journal.backup_sha256 = std::string(64, 'b');
    journal.sector_size = 4096;
    journal.erase_sectors = {0x2000};
    KeptRange range{0x2800, std::vector<uint8_t>(0x800)};
    for (size_t i = 0; i < range.bytes.size(); ++i) range.bytes[i] = static_cast<uint8_t>(i * 7);
    journal.kept.push_back(range);
    return journal;
  }

  fs::path dir_;
};

TEST_F(JournalTest, SavedJournalLoadsWhole) {
  // The folder does not exist yet: the save makes it.
  const std::string path = qvflash::journal_path((dir_ / "journals").string(), 2, 0xBFB5);
  EXPECT_EQ(fs::path(path).filename(), "board2-BFB5.json");
  const Journal saved = Sample();
  qvflash::save_journal(path, saved);
  // Nothing but the journal is left in its folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "journals"), fs::directory_iterator()), 1);

  const std::optional<Journal> loaded = qvflash::load_journal(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->board, 2);
  EXPECT_EQ(loaded->chip_id, 0xBFB5);
  EXPECT_EQ(loaded->chip_size, saved.chip_size);
  EXPECT_EQ(loaded->image_size, saved.image_size);
  EXPECT_EQ(loaded->image_sha256, saved.image_sha256);
  EXPECT_EQ(loaded->written, saved.written);
  EXPECT_EQ(loaded->backup_sha256, saved.backup_sha256);
  EXPECT_EQ(loaded->erase_sectors, saved.erase_sectors);
  ASSERT_EQ(loaded->kept.size(), 1u);
  EXPECT_EQ(loaded->kept[0].start, 0x2800u);
  EXPECT_EQ(loaded->kept[0].bytes, saved.kept[0].bytes);
  EXPECT_EQ(loaded->image_path, "logic\xEF\xBF\xBD.bin") << "the byte that is no UTF-8 is U+FFFD";

  // The shared contract's fields, as other programs read them.
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"chip_id\": \"BFB5\""), std::string::npos) << text.substr(0, 400);
  EXPECT_NE(text.find("\"backup_sha256\": \"bbbb"), std::string::npos);

  // Without a backup the digest is null, and comes back as none.
  Journal no_backup = saved;
  no_backup.backup_sha256.reset();
  qvflash::save_journal(path, no_backup);
  EXPECT_FALSE(qvflash::load_journal(path)->backup_sha256);

  // A journal of the version that wrote images from address 0 only has no "written".
  nlohmann::json earlier = nlohmann::json::parse(text);
  ASSERT_EQ(earlier.erase("written"), 1u);
  std::ofstream(path, std::ios::trunc) << earlier.dump();
  const std::vector<qvflash::WrittenRange> prefix = {{0, saved.image_size}};
  EXPECT_EQ(qvflash::load_journal(path)->written, prefix);

  qvflash::remove_journal(path);
  EXPECT_FALSE(qvflash::load_journal(path));
  qvflash::remove_journal(path);  // gone already: no error
}

// A journal that is not whole, not ours, or whose kept bytes changed must never be used
// to program a chip.
TEST_F(JournalTest, DamagedJournalIsRefused) {
  const std::string path = (dir_ / "board0-BFB5.json").string();
  qvflash::save_journal(path, Sample());
  std::ifstream in(path);
  const std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t data = good.find("\"base64\": \"") + 11;
  std::string flipped = good;
  flipped[data + 5] = flipped[data + 5] == 'A' ? 'B' : 'A';
  struct Row {
    const char* name;
    std::string text;
  };
  const Row rows[] = {
      {"cut short", good.substr(0, good.size() / 2)},
      {"a kept byte changed", flipped},
      {"another format", "{\"format\": \"something\", \"version\": 1}"},
      {"written range beyond the chip",
       [&] {
         nlohmann::json json = nlohmann::json::parse(good);
         json["written"][1][1] = 131073;
         return json.dump();
       }()},
      {"kept range beyond the chip",
       [&] {
         std::string text = good;
         const size_t at = text.find("\"start\": 10240");
         return text.replace(at, 14, "\"start\": 131000");
       }()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::ofstream(path, std::ios::trunc) << row.text;
    EXPECT_THROW(qvflash::load_journal(path), qvflash::JournalError);
  }
  std::vector<std::string> unreadable;
  EXPECT_TRUE(qvflash::pending_journals(dir_.string(), &unreadable).empty());
  EXPECT_EQ(unreadable, std::vector<std::string>{path});
}

// The kept bytes' digests and base64 text are OpenSSL's, so that journals written by
// either read back: every length around the padding's steps, and one past a block.
TEST(JournalText, DigestsAndBase64AreOpenSslsToo) {
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
  for (const size_t length : {0UL, 1UL, 2UL, 3UL, 4UL, 55UL, 56UL, 64UL, 1000UL}) {
    SCOPED_TRACE(length);
    const std::span<const uint8_t> part(bytes.data(), length);
    std::string reference(4 * ((length + 2) / 3) + 1, '\0');
    reference.resize(
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                                            part.data(), static_cast<int>(length))));
    EXPECT_EQ(qvflash::base64(part), reference);
    const std::optional<std::vector<uint8_t>> back = qvflash::from_base64(reference, length);
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
    // The same text is no base64 of another length, nor with a foreign character in it.
    EXPECT_FALSE(qvflash::from_base64(reference, length + 1));
    if (!reference.empty()) {
      std::string foreign = reference;
      foreign[0] = '*';
      EXPECT_FALSE(qvflash::from_base64(foreign, length));
    }

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(part.data(), length, digest, &size, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
      char pair[3];
      std::snprintf(pair, sizeof(pair), "%02x", digest[i]);
      hex += pair;
    }
    EXPECT_EQ(qvflash::sha256_hex(part), hex);
  }
}

TEST(JournalRanges, ErasedSectorsKeepTheirBytesBeyondTheImageMerged) {
  std::vector<uint8_t> original(0x4000);
  for (size_t i = 0; i < original.size(); ++i) original[i] = static_cast<uint8_t>(i ^ (i >> 8));
  std::vector<KeptRange> kept;
  // Within the image: nothing to keep.
  qvflash::keep_range(kept, original, 0x1800, 0x0000, 0x1000);
  EXPECT_TRUE(kept.empty());
  // Out of order, touching and overlapping: one range from the image's end on.
  qvflash::keep_range(kept, original, 0x1800, 0x3000, 0x4000);
  qvflash::keep_range(kept, original, 0x1800, 0x1000, 0x2000);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].start, 0x1800u);
  EXPECT_EQ(kept[1].start, 0x3000u);
  qvflash::keep_range(kept, original, 0x1800, 0x2000, 0x3000);
  qvflash::keep_range(kept, original, 0x1800, 0x2000, 0x3000);  // a second time: no change
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].start, 0x1800u);
  EXPECT_EQ(kept[0].bytes, std::vector<uint8_t>(original.begin() + 0x1800, original.end()));

  Journal journal;
  journal.kept = kept;
  EXPECT_EQ(journal.ranges_text(), "0x01800-0x03FFF");
  std::vector<uint8_t> chip(0x4000, 0xFF);
  journal.put_back_into(chip);
  EXPECT_TRUE(
      std::equal(chip.begin(), chip.begin() + 0x1800, std::vector<uint8_t>(0x1800, 0xFF).begin()));
  EXPECT_TRUE(std::equal(chip.begin() + 0x1800, chip.end(), original.begin() + 0x1800));
}

}  // namespace
