// The logic file class against real files, with the file dialog answered by a responder.
#include "general/gfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/responder.h"
#include "support/recording_responder.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory and a responder that stands in for the file dialog. A
// test queues the dialog's answers first, then calls CGFile, then looks at what the responder
// recorded or what lies on disk. Files made by MakeFile live in that directory and go with it in
// TearDown.
class GFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // files.
    dir_ = fs::temp_directory_path() /
           ("gfile_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers of an earlier run that never reached
    // TearDown are cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // bytes are on disk before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  ui::RecordingResponder dialog_;
  fs::path dir_;
};

TEST_F(GFileTest, CancelledDialogKeepsThePathAndReturnsFalse) {
  CGFile file;
  dialog_.QueueCancel();
  EXPECT_FALSE(file.SelectFile(nullptr, GENERIC_READ, "QVGR0210", "Q|*.QVGR0210||"));
  // With nothing chosen yet the path is an empty string, not null.
  EXPECT_STREQ(file.GetPathName(), "");

  dialog_.QueueFile(MakeFile("a.QVGR0210", "x"));
  ASSERT_TRUE(file.SelectFile(nullptr, GENERIC_READ, "QVGR0210", "Q|*.QVGR0210||"));
  dialog_.QueueCancel();
  EXPECT_FALSE(file.SelectFile(nullptr, GENERIC_READ, "QVGR0210", "Q|*.QVGR0210||"));
  EXPECT_EQ(std::string(file.GetPathName()), (dir_ / "a.QVGR0210").string());
}

TEST_F(GFileTest, SelectFileAsksForOpenOrSaveWithExtensionFlagsAndFilter) {
  CGFile file;
  // One answer for each SelectFile call below; they are used up in order.
  dialog_.QueueFile((dir_ / "not-there.QVM7101").string());
  dialog_.QueueFile((dir_ / "not-there.QVM7101").string());
  ASSERT_TRUE(file.SelectFile(nullptr, GENERIC_READ, "QVM7101",
                              "QvFile (*.Qv..)|*.QVM7101|ALL FILE(*.*)|*.*||"));
  ASSERT_TRUE(file.SelectFile(nullptr, GENERIC_WRITE, "bin", "B|*.bin||"));
  ASSERT_EQ(dialog_.fileDialogs.size(), 2u);
  EXPECT_TRUE(dialog_.fileDialogs[0].open);
  // The access mode picks the dialog: GENERIC_READ asked for open, GENERIC_WRITE for save.
  EXPECT_FALSE(dialog_.fileDialogs[1].open);
  EXPECT_EQ(dialog_.fileDialogs[0].defaultExtension, "QVM7101");
  EXPECT_EQ(dialog_.fileDialogs[0].fileName, "");
  EXPECT_EQ(dialog_.fileDialogs[0].flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  EXPECT_EQ(dialog_.fileDialogs[0].filter, "QvFile (*.Qv..)|*.QVM7101|ALL FILE(*.*)|*.*||");
  // The chosen name need not exist.
  EXPECT_EQ(std::string(file.GetPathName()), (dir_ / "not-there.QVM7101").string());
}

TEST_F(GFileTest, OpenTakesThePathArgumentOnlyWhenNoneIsStored) {
  const std::string first = MakeFile("first", "11111");
  const std::string second = MakeFile("second", "22");
  CGFile file;
  // Neither a null nor an empty path opens anything, and neither is stored: the next Open still
  // takes its argument.
  EXPECT_FALSE(file.Open(nullptr, GENERIC_READ));
  EXPECT_FALSE(file.Open("", GENERIC_READ));
  ASSERT_TRUE(file.Open(first.c_str(), GENERIC_READ));
  file.Close();
  ASSERT_TRUE(file.Open(second.c_str(), GENERIC_READ));  // ignored: the path is stored
  EXPECT_EQ(std::string(file.GetPathName()), first);
  // Five bytes are the first file's; the second has two.
  EXPECT_EQ(file.GetSize(), 5u);
}

TEST_F(GFileTest, SecondOpenKeepsTheFirstHandle) {
  const std::string path = MakeFile("logic", "ABCDE");
  CGFile file;
  ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ));
  char buffer[2] = {};
  ASSERT_EQ(file.Read(buffer, 2), 2u);
  ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ));
  ASSERT_EQ(file.Read(buffer, 2), 2u);  // the same handle, read on from its position
  // A fresh handle would start over and give "AB".
  EXPECT_EQ(std::string(buffer, 2), "CD");
}

TEST_F(GFileTest, ReadOfZeroReadsTheWholeFile) {
  const std::string path = MakeFile("five", "12345");
  CGFile file;
  ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ));
  char buffer[8] = {};
  // A count of 0 stands for the whole file, so the buffer must hold all of it. The 5 bytes here
  // leave zeros behind them in the 8, which end the string below.
  EXPECT_EQ(file.Read(buffer, 0), 5u);
  EXPECT_EQ(std::string(buffer), "12345");
  EXPECT_EQ(file.GetType(), FILE_TYPE_DISK);
  EXPECT_FALSE(file.IsTooLarge());
}

TEST_F(GFileTest, ClosedObjectReportsNothingAndTouchesNoBuffer) {
  CGFile file;
  char buffer[4] = {'k', 'e', 'e', 'p'};
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(file.Read(buffer, 0), 0u);
  EXPECT_EQ(file.Read(buffer, 4), 0u);
  EXPECT_EQ(file.Write(buffer, 4), 0u);
  // The buffer has no terminating zero, so the length is given.
  EXPECT_EQ(std::string(buffer, 4), "keep");
  EXPECT_EQ(file.GetType(), FILE_TYPE_UNKNOWN);
  EXPECT_FALSE(file.IsTooLarge());

  // A file that cannot be opened reads as size 0 as well.
  EXPECT_FALSE(file.Open((dir_ / "missing").c_str(), GENERIC_READ));
  EXPECT_EQ(file.GetSize(), 0u);
}

TEST_F(GFileTest, WriteModeCreatesAlwaysAndWritesExactlyTheCount) {
  const std::string path = MakeFile("out", "old contents, longer");
  {
    CGFile file;
    ASSERT_TRUE(file.Open(path.c_str(), GENERIC_WRITE));
    // Unlike Read, a count of 0 here means no bytes at all.
    EXPECT_EQ(file.Write("new", 0), 0u);
    EXPECT_EQ(file.Write("new!", 3), 3u);
  }
  // Read back only after the CGFile is gone. Without truncation the 20 old bytes would show as
  // "new contents, longer".
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

TEST_F(GFileTest, FormatSetsThePathAndCutsAt255Characters) {
  CGFile file;
  file.Format("%s/%d.%s", "/tmp", 7, "QVM7102");
  EXPECT_STREQ(file.GetPathName(), "/tmp/7.QVM7102");

  const std::string longText(600, 'x');
  file.Format("%s", longText.c_str());
  // The cut is silent: of 600 characters the first 255 stay.
  EXPECT_EQ(std::string(file.GetPathName()), std::string(255, 'x'));
}

TEST_F(GFileTest, SizeOfFourGibibytesOrMoreIsFlagged) {
  // A sparse file: its size is 4 GiB + 10 bytes, its low 32 bits would say 10.
  const std::string path = (dir_ / "huge").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The cast to off_t comes before the shift, since shifting a 32-bit int by 32 is undefined.
  ASSERT_EQ(::ftruncate(fd, (off_t{1} << 32) + 10), 0);
  ::close(fd);

  CGFile file;
  ASSERT_TRUE(file.Open(path.c_str(), GENERIC_READ));
  // GetSize gives only the low 32 bits, 4294967306 - 4294967296 = 10, so a size is to be believed
  // only together with IsTooLarge.
  EXPECT_EQ(file.GetSize(), 10u);
  EXPECT_TRUE(file.IsTooLarge());
}

TEST_F(GFileTest, DevicesAndPipesAreNotOrdinaryFiles) {
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    std::string path;
    DWORD type;
  };
  for (const Row& row : {Row{fifo, FILE_TYPE_PIPE}, Row{"/dev/null", FILE_TYPE_CHAR}}) {
    CGFile file;
    // The FIFO has no writer, and a plain blocking open for reading would wait for one forever.
    ASSERT_TRUE(file.Open(row.path.c_str(), GENERIC_READ)) << row.path;  // never blocks
    EXPECT_EQ(file.GetType(), row.type) << row.path;
    EXPECT_EQ(file.GetSize(), 0u) << row.path;
  }
}

}  // namespace
