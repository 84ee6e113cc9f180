// The backup store in process, on a real folder: one file per content, the index whole
// or not at all, the limit by age, count and size, the journals' backups kept, the
// configuration file, and the fast check that must never skip a prune that is due.
#include "cli/backups.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/flash/digest.h"
#include "board/flash/journal.h"
#include "cli/files.h"

namespace {

namespace fs = std::filesystem;
using qvcli::BackupLimits;
using qvcli::BackupOrigin;
using qvcli::BackupRecord;
using qvcli::BackupStore;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kDay = 86400;
constexpr int64_t kNow = 1'800'000'000;  // 2027-01-15

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t LineCount(const fs::path& path) {
  const std::string text = ReadText(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

Bytes Contents(uint8_t seed, size_t size = 4096) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

BackupRecord Record(int board, int64_t time, const Bytes& data, const std::string& chip = "BFB7") {
  BackupRecord record;
  record.time = time;
  record.board = board;
  record.label = "GRB2A";
  record.chip_id = chip;
  record.sha256 = qvflash::sha256_hex(data);
  record.command = "write";
  return record;
}

class BackupStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qvflash-backups-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(Folder());
    // The journals are looked for in the state folder.
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  fs::path Folder() const { return dir_ / "state/qvflash/backups"; }
  fs::path Index() const { return Folder() / "index.jsonl"; }
  std::vector<std::string> BinFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder()))
      if (entry.path().extension() == ".bin") names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  fs::path Journals() const { return dir_ / "state/qvflash/journals"; }
  // An unfinished write's journal for board and chip BFB7, naming backup (or none).
  void Journal(int board, const std::optional<std::string>& backup) const {
    qvflash::Journal journal;
    journal.board = board;
    journal.chip_id = 0xBFB7;
    journal.chip_size = 4096;
    journal.created = "2027-01-15T08:00:00Z";
    journal.image_path = "image.bin";
    journal.image_size = 100;
    journal.image_sha256 = std::string(64, 'f');
    journal.backup_sha256 = backup;
    journal.sector_size = 4096;
    journal.erase_sectors = {0};
    qvflash::save_journal(qvflash::journal_path(Journals(), board, 0xBFB7), journal);
  }

  fs::path dir_;
};

TEST_F(BackupStoreTest, SameContentsShareOneFileAndTheIndexKeepsEveryRun) {
  BackupStore store(Folder());
  const Bytes data = Contents(1);
  BackupRecord first = Record(0, kNow - 10, data);
  first.image_sha256 = std::string(64, 'a');
  const auto a = store.add(first, data);
  const auto b = store.add(Record(2, kNow, data, "BFB5"), data);
  EXPECT_TRUE(a.written);
  EXPECT_FALSE(b.written) << "the same contents were written a second time";
  EXPECT_EQ(a.path, b.path);
  EXPECT_EQ(fs::path(a.path).filename(), qvflash::sha256_hex(data) + ".bin");
  EXPECT_EQ(BinFiles().size(), 1u);

  const std::vector<BackupRecord> records = store.records(false);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].time, kNow - 10);
  EXPECT_EQ(records[0].board, 0);
  EXPECT_EQ(records[0].label, "GRB2A");
  EXPECT_EQ(records[0].chip_id, "BFB7");
  EXPECT_EQ(records[0].size, data.size());
  EXPECT_EQ(records[0].command, "write");
  EXPECT_EQ(records[0].image_sha256, std::string(64, 'a'));
  EXPECT_EQ(records[1].board, 2);
  EXPECT_EQ(records[1].chip_id, "BFB5");
  EXPECT_TRUE(records[1].image_sha256.empty());
  EXPECT_EQ(records[1].path, a.path);
}

// The chip is erased on the strength of the stored file: one of the right name that does
// not hold the bytes (cut short, or damaged since at the same size) is written again.
TEST_F(BackupStoreTest, AFileOfTheRightNameButOtherBytesIsWrittenAgain) {
  BackupStore store(Folder());
  const Bytes data = Contents(2);
  const std::string path = Folder() / (qvflash::sha256_hex(data) + ".bin");
  Bytes damaged = data;
  damaged[damaged.size() / 2] ^= 0x10;
  for (const Bytes& before : {Bytes{'c', 'u', 't'}, damaged}) {
    SCOPED_TRACE(before.size());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(before.data()),
               static_cast<std::streamsize>(before.size()));
    EXPECT_TRUE(store.add(Record(0, kNow, data), data).written);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(in), {}), data);
  }
}

// A line cut short (a full disk) is taken back: the index holds whole lines only, and
// the next line is not glued to a fragment.
TEST_F(BackupStoreTest, AnIndexLineThatCannotBeWrittenWholeIsTakenBack) {
  BackupStore store(Folder());
  const Bytes data = Contents(3);
  store.add(Record(0, kNow - 1, data), data);
  const std::string before = ReadText(Index());

  // The file size limit ends the next write a few bytes into the line (EFBIG rather than
  // the signal).
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit tight = saved;
  tight.rlim_cur = before.size() + 10;
  ::setrlimit(RLIMIT_FSIZE, &tight);
  bool failed = false;
  try {
    store.add(Record(1, kNow, data), data);
  } catch (const qvcli::RunError& error) {
    failed = true;
    EXPECT_NE(error.message.find("index.jsonl: cannot be written"), std::string::npos)
        << error.message;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, SIG_DFL);
  EXPECT_TRUE(failed) << "a short write of the index was taken for a backup";
  EXPECT_EQ(ReadText(Index()), before);

  store.add(Record(2, kNow, data), data);
  EXPECT_EQ(store.records(false).size(), 2u);
}

TEST_F(BackupStoreTest, OldNamesAndUnlistedFilesAreListedBesideTheIndex) {
  BackupStore store(Folder());
  const Bytes data = Contents(4);
  std::ofstream(Folder() / "board1-BFB7-20261216T154301Z.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  std::ofstream(Folder() / "board3-00B5-20261216T154301Z-2.bin") << "x";
  std::ofstream(Folder() / "board1-BFB7-notatime.bin") << "x";  // not a backup's name
  std::ofstream(Folder() / (std::string(64, 'e') + ".bin")) << "yy";
  store.add(Record(0, kNow, data), data);

  const std::vector<BackupRecord> records = store.records(true);
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].origin, BackupOrigin::old_name);
  EXPECT_EQ(records[0].board, 1);
  EXPECT_EQ(records[0].chip_id, "BFB7");
  EXPECT_EQ(records[0].time, *qvcli::parse_backup_time("2026-12-16T15:43:01Z"));
  EXPECT_EQ(records[0].sha256, qvflash::sha256_hex(data)) << "old files are digested on request";
  EXPECT_EQ(records[1].board, 3);
  EXPECT_EQ(records[1].chip_id, "00B5");
  // The unlisted file has its time from the file system: today, between the two.
  const auto unlisted = std::find_if(records.begin(), records.end(), [](const BackupRecord& r) {
    return r.origin == BackupOrigin::unlisted;
  });
  ASSERT_NE(unlisted, records.end());
  EXPECT_EQ(unlisted->sha256, std::string(64, 'e'));
  EXPECT_EQ(unlisted->size, 2u);
}

// ---------------------------------------------------------------------------------------
// The limit, by age, by count and by size. Each row is a list of backups, oldest first.

struct Backup {
  int64_t age_days;
  int board;
  char content;  // the same letter: the same file
  uint64_t size = 100;
  const char* chip = "BFB7";
};

struct PruneRow {
  const char* name;
  BackupLimits limits;
  std::vector<Backup> backups;
  std::string keep;          // contents whose digest is kept (current run, journal)
  std::vector<size_t> gone;  // indexes of the backups taken out
};

void PrintTo(const PruneRow& row, std::ostream* os) { *os << row.name; }

class PruneTest : public ::testing::TestWithParam<PruneRow> {};

std::string Digest(char content) { return std::string(64, content); }

TEST_P(PruneTest, Selects) {
  const PruneRow& row = GetParam();
  std::vector<BackupRecord> records;
  for (const Backup& backup : row.backups) {
    BackupRecord record;
    record.time = kNow - backup.age_days * kDay;
    record.board = backup.board;
    record.chip_id = backup.chip;
    record.size = backup.size;
    record.sha256 = Digest(backup.content);
    record.path = record.sha256 + ".bin";
    records.push_back(record);
  }
  std::set<std::string> keep;
  for (char content : row.keep) keep.insert(Digest(content));
  EXPECT_EQ(qvcli::select_for_pruning(records, row.limits, keep, kNow), row.gone);
}

const PruneRow kPruneRows[] = {
    {"age: older than keep_days goes, the newest stay by count",
     {.keep_days = 30, .keep_last = 1},
     {{40, 0, 'a'}, {31, 0, 'b'}, {29, 0, 'c'}, {1, 0, 'd'}},
     "",
     {0, 1}},
    {"age: exactly keep_days old goes",
     {.keep_days = 30, .keep_last = 0},
     {{30, 0, 'a'}, {29, 0, 'b'}},
     "",
     {0}},
    {"count: the newest keep_last of each board stay, however old",
     {.keep_days = 30, .keep_last = 2},
     {{90, 0, 'a'}, {80, 1, 'b'}, {70, 0, 'c'}, {60, 0, 'd'}, {50, 1, 'e'}},
     "",
     {0}},
    {"count: another chip on the same board is counted apart",
     {.keep_days = 0, .keep_last = 1},
     {{90, 0, 'a', 100, "BFB5"}, {80, 0, 'b'}},
     "",
     {}},
    {"size: the oldest go first until the rest fits, count and age notwithstanding",
     {.keep_days = 30, .keep_last = 10, .keep_size = 250},
     {{3, 0, 'a'}, {2, 1, 'b'}, {1, 0, 'c'}, {0, 1, 'd'}},
     "",
     {0, 1}},
    {"size: a file counts once however many runs share it",
     {.keep_days = 30, .keep_last = 10, .keep_size = 200},
     {{3, 0, 'a'}, {2, 1, 'a'}, {1, 2, 'a'}, {0, 3, 'b'}},
     "",
     {}},
    {"size: a shared file is freed only with its last run",
     {.keep_days = 30, .keep_last = 10, .keep_size = 150},
     {{3, 0, 'a'}, {2, 1, 'b'}, {1, 2, 'a'}, {0, 3, 'c'}},
     "",
     {0, 1, 2}},
    {"kept: the current run's and the journal's backups survive age, count and size",
     {.keep_days = 1, .keep_last = 0, .keep_size = 100},
     {{90, 0, 'j'}, {80, 0, 'a'}, {0, 0, 'c'}, {0, 1, 'b'}},
     "jc",
     {1, 3}},
    {"nothing due", {}, {{29, 0, 'a'}, {0, 0, 'b'}}, "", {}},
};

INSTANTIATE_TEST_SUITE_P(Backups, PruneTest, ::testing::ValuesIn(kPruneRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST_F(BackupStoreTest, PruneRemovesFilesAndLinesButKeepsAJournalsBackup) {
  BackupStore store(Folder());
  const Bytes old_shared = Contents(10);
  const Bytes old_alone = Contents(11);
  const Bytes journal = Contents(12);
  const Bytes current = Contents(13);
  store.add(Record(0, kNow - 90 * kDay, old_shared), old_shared);
  store.add(Record(0, kNow - 80 * kDay, old_alone), old_alone);
  store.add(Record(0, kNow - 70 * kDay, journal), journal);
  store.add(Record(1, kNow - 60 * kDay, old_shared), old_shared);  // board 1 keeps it
  store.add(Record(0, kNow, current), current);
  Journal(0, qvflash::sha256_hex(journal));
  Journal(1, std::nullopt);
  const BackupLimits limits{.keep_days = 30, .keep_last = 1};

  const qvcli::PruneResult dry = store.prune(limits, {}, true, kNow);
  EXPECT_EQ(dry.removed.size(), 2u);
  EXPECT_EQ(BinFiles().size(), 4u) << "a dry run removed files";
  EXPECT_EQ(LineCount(Index()), 5u);

  const qvcli::PruneResult done = store.prune(limits, {}, false, kNow);
  ASSERT_EQ(done.removed.size(), 2u);
  EXPECT_EQ(done.removed[0].sha256, qvflash::sha256_hex(old_shared));
  EXPECT_EQ(done.removed[1].sha256, qvflash::sha256_hex(old_alone));
  EXPECT_EQ(done.files,
            std::vector<std::string>{Folder() / (qvflash::sha256_hex(old_alone) + ".bin")});
  EXPECT_EQ(done.freed, old_alone.size());
  std::vector<std::string> expected = {qvflash::sha256_hex(old_shared) + ".bin",
                                       qvflash::sha256_hex(journal) + ".bin",
                                       qvflash::sha256_hex(current) + ".bin"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(BinFiles(), expected);
  const std::vector<BackupRecord> left = store.records(false);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].sha256, qvflash::sha256_hex(journal));
  EXPECT_EQ(left[1].board, 1);
  EXPECT_EQ(LineCount(Index()), 3u);
}

TEST_F(BackupStoreTest, AJournalThatCannotBeReadHoldsThePrune) {
  BackupStore store(Folder());
  const Bytes old = Contents(20);
  store.add(Record(0, kNow - 90 * kDay, old), old);
  fs::create_directories(Journals());
  std::ofstream(Journals() / "board0-BFB7.json") << "{\"chip_id\": \"BF";  // cut short
  const qvcli::PruneResult result = store.prune({.keep_days = 1, .keep_last = 0}, {}, false, kNow);
  EXPECT_TRUE(result.removed.empty());
  EXPECT_NE(result.held.find("journal"), std::string::npos);
  EXPECT_EQ(BinFiles().size(), 1u);
}

// The check at the end of each run reads the index only when something can be due. Run
// after each of a station's backups, it must leave nothing that a full prune would
// remove, and should read the index only when something is.
TEST_F(BackupStoreTest, ThePruneAfterEachRunMissesNothingThatIsDue) {
  BackupStore store(Folder());
  // Age and count alone, then with a size that binds now and then.
  const BackupLimits limit_rows[] = {{.keep_days = 3, .keep_last = 2},
                                     {.keep_days = 3, .keep_last = 2, .keep_size = 9 * 4096}};
  int64_t now = kNow;
  for (const BackupLimits& limits : limit_rows) {
    int wasted = 0;  // index reads that found nothing to remove
    // Four boards, a backup every six hours for ten days, contents repeating now and then.
    for (int run = 0; run < 40; ++run) {
      now += kDay / 4;
      const Bytes data = Contents(static_cast<uint8_t>(run % 7 == 0 ? 1 : run));
      const BackupRecord record = Record(run % 4, now, data);
      store.add(record, data);
      const qvcli::PruneResult result = store.prune_if_due(limits, {record.sha256}, now);
      if (result.checked && result.removed.empty()) ++wasted;
      SCOPED_TRACE("run " + std::to_string(run) + ", keep_size " +
                   std::to_string(limits.keep_size));
      ASSERT_TRUE(store.prune(limits, {record.sha256}, true, now).removed.empty())
          << "the check after the run left a backup that is due";
    }
    // The first run has no summary yet; after that the index is read when it pays.
    EXPECT_LE(wasted, 1) << "runs read the whole index with nothing due";
  }

  // Another limit for this run is a reason to look again.
  const qvcli::PruneResult tighter = store.prune_if_due({.keep_days = 0, .keep_last = 1}, {}, now);
  EXPECT_TRUE(tighter.checked);
  EXPECT_FALSE(tighter.removed.empty());
}

// ---------------------------------------------------------------------------------------
// The configuration file.

struct ConfigRow {
  const char* name;
  const char* text;  // nullptr: no file
  BackupLimits limits;
  const char* error;  // the message after "<file>:", empty when the file is good
};

void PrintTo(const ConfigRow& row, std::ostream* os) { *os << row.name; }

class ConfigTest : public BackupStoreTest, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(ConfigTest, Reads) {
  const ConfigRow& row = GetParam();
  const fs::path file = dir_ / "config.toml";
  if (row.text != nullptr) std::ofstream(file) << row.text;
  try {
    const BackupLimits limits = qvcli::load_backup_limits(file);
    EXPECT_STREQ(row.error, "") << "no error for a bad file";
    EXPECT_EQ(limits.keep_days, row.limits.keep_days);
    EXPECT_EQ(limits.keep_last, row.limits.keep_last);
    EXPECT_EQ(limits.keep_size, row.limits.keep_size);
  } catch (const qvcli::RunError& error) {
    EXPECT_EQ(error.message.substr(0, file.string().size() + 1 + std::strlen(row.error)),
              file.string() + ":" + row.error)
        << error.message;
    EXPECT_STRNE(row.error, "") << error.message;
  }
}

const ConfigRow kConfigRows[] = {
    {"no file: the defaults", nullptr, {}, ""},
    {"no [backups]: the defaults", "[other]\nx = 1\n", {}, ""},
    {"every key",
     "[backups]\nkeep_days = 7\nkeep_last = 3\nkeep_size = \"512M\"\n",
     {.keep_days = 7, .keep_last = 3, .keep_size = 512u << 20},
     ""},
    {"size in bytes, and zero days",
     "[backups]\nkeep_days = 0\nkeep_size = 1000\n",
     {.keep_days = 0, .keep_size = 1000},
     ""},
    {"syntax", "[backups]\nkeep_days = \n", {}, "2: "},
    {"negative",
     "[backups]\n\nkeep_last = -1\n",
     {},
     "3: backups.keep_last must be a whole number, 0 or more"},
    {"a fraction",
     "[backups]\nkeep_days = 1.5\n",
     {},
     "2: backups.keep_days must be a whole number, 0 or more"},
    {"a size that is none",
     "[backups]\nkeep_size = \"lots\"\n",
     {},
     "2: backups.keep_size must be bytes, or a size such as \"512M\" or \"1G\""},
    {"a misspelt key",
     "[backups]\nkeep_day = 3\n",
     {},
     "2: unknown key \"keep_day\" in [backups] (keep_days, keep_last, keep_size)"},
};

INSTANTIATE_TEST_SUITE_P(Backups, ConfigTest, ::testing::ValuesIn(kConfigRows),
                         [](const auto& info) { return "row" + std::to_string(info.index); });

TEST(BackupSizeTest, Parses) {
  EXPECT_EQ(qvcli::parse_size("1G"), uint64_t{1} << 30);
  EXPECT_EQ(qvcli::parse_size("64KiB"), uint64_t{64} << 10);
  EXPECT_EQ(qvcli::parse_size("300"), 300u);
  EXPECT_EQ(qvcli::parse_size("5X"), std::nullopt);
  EXPECT_EQ(qvcli::parse_size(""), std::nullopt);
  EXPECT_EQ(qvcli::parse_size("99999999999G"), std::nullopt);
}

}  // namespace
