// Load File with every kind of file an operator can pick, through the real dialog: what is
// not an ordinary file with bytes in it, read whole, is refused and leaves nothing armed;
// what is one loads as it is; and the chosen file itself is never changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_fixture.h"

namespace reliability {
namespace {

// The file the shrinking read cuts down, and the read that fails as a refused one would.
std::string g_shrinking;

ssize_t ShrinkThenRead(int fd, void* buffer, size_t count) {
  // Another program truncates the file after its size was taken, before it is read.
  if (::truncate(g_shrinking.c_str(), static_cast<off_t>(count / 2)) != 0) return -1;
  return ::read(fd, buffer, count);
}

ssize_t ReadDenied(int, void*, size_t) {
  errno = EACCES;
  return -1;
}

const char* const kBoard = "[[board]]\ntype = 3\nchip = \"SST39SF010A\"\n";

struct Scratch {
  fs::path dir;
  std::string File(const std::string& name, const std::vector<BYTE>& bytes) const {
    std::string file = (dir / name).string();
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return file;
  }
};

// One kind of file. make creates it and answers its path; seam, when it answers a
// function, is the read that the kernel layer then makes.
struct FileRow {
  const char* name;
  std::string (*make)(const Scratch&);
  kernel::ReadFunction (*seam)();
  // A loaded file logs its path and this many bytes; anything else is refused.
  std::optional<DWORD> loads;
};

kernel::ReadFunction NoSeam() { return nullptr; }

std::string Missing(const Scratch& s) {
  return (s.dir / "typed name that does not exist.QVGR0210").string();
}

std::string Folder(const Scratch& s) {
  fs::create_directories(s.dir / "folder.QVGR0210");
  return (s.dir / "folder.QVGR0210").string();
}

std::string Unreadable(const Scratch& s) {
  std::string file = s.File("unreadable.QVGR0210", Pattern(20));
  fs::permissions(file, fs::perms::none);
  return file;
}
// Permissions stop no read of root's: then the read itself fails as a refused one would.
kernel::ReadFunction DeniedWhenRoot() { return ::geteuid() == 0 ? &ReadDenied : nullptr; }

std::string Empty(const Scratch& s) { return s.File("empty.QVGR0210", {}); }
std::string OneByte(const Scratch& s) { return s.File("one.QVGR0210", {0x5A}); }

std::string Fifo(const Scratch& s) {
  std::string file = (s.dir / "fifo.QVGR0210").string();
  EXPECT_EQ(::mkfifo(file.c_str(), 0600), 0);
  return file;
}

std::string DevZero(const Scratch&) { return "/dev/zero"; }

std::string SymlinkLoop(const Scratch& s) {
  fs::create_symlink(s.dir / "loop-b", s.dir / "loop-a");
  fs::create_symlink(s.dir / "loop-a", s.dir / "loop-b");
  return (s.dir / "loop-a").string();
}

std::string SparseFile(const Scratch& s, off_t size) {
  std::string file = (s.dir / "huge.QVGR0210").string();
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  return file;
}
// Its low 32 bits say 10 bytes.
std::string Sparse4GiB(const Scratch& s) { return SparseFile(s, (off_t{1} << 32) + 10); }
// Its size fits the 32 bits, but is the very value that also means "no size".
std::string Sparse4GiBLess1(const Scratch& s) { return SparseFile(s, (off_t{1} << 32) - 1); }

std::string Shrinking(const Scratch& s) {
  g_shrinking = s.File("shrinking.QVGR0210", Pattern(64));
  return g_shrinking;
}
kernel::ReadFunction ShrinkSeam() { return &ShrinkThenRead; }

// A path of exactly 1,000 characters, through nested folders.
std::string LongPath(const Scratch& s) {
  std::string folder = s.dir.string();
  const std::string name = "/logic.QVGR0210";
  // Appended in place: GCC 12 at -O3 sees a false overlap in "/" + std::string(...).
  while (folder.size() + 50 + name.size() < 1000) folder.append(1, '/').append(49, 'n');
  const std::size_t last = 1000 - folder.size() - 1 - name.size();
  folder.append(1, '/').append(last, 'm');
  fs::create_directories(folder);
  std::string file = folder + name;
  EXPECT_EQ(file.size(), 1000u);
  std::ofstream(file, std::ios::binary) << "long";
  return file;
}

// Quotes and conversions in the name: shown as they are, never taken as a format.
std::string OddName(const Scratch& s) {
  return s.File("logic 'one' \"two\" %s %n %d %%.QVGR0210", Pattern(7));
}

const FileRow kRows[] = {
    {"missing", &Missing, &NoSeam, std::nullopt},
    {"folder", &Folder, &NoSeam, std::nullopt},
    {"no_read_permission", &Unreadable, &DeniedWhenRoot, std::nullopt},
    {"empty", &Empty, &NoSeam, std::nullopt},
    {"one_byte", &OneByte, &NoSeam, 1},
    {"fifo_without_writer", &Fifo, &NoSeam, std::nullopt},
    {"device", &DevZero, &NoSeam, std::nullopt},
    {"symlink_loop", &SymlinkLoop, &NoSeam, std::nullopt},
    {"sparse_4GiB_and_10_bytes", &Sparse4GiB, &NoSeam, std::nullopt},
    {"sparse_4GiB_less_1_byte", &Sparse4GiBLess1, &NoSeam, std::nullopt},
    {"shrinks_before_the_read", &Shrinking, &ShrinkSeam, std::nullopt},
    {"path_of_1000_characters", &LongPath, &NoSeam, 4},
    {"quotes_and_conversions_in_the_name", &OddName, &NoSeam, 7},
};

// What the file is before the tool sees it, to compare with afterwards.
struct FileState {
  bool regular = false;
  std::vector<BYTE> bytes;
  off_t size = 0;
  timespec modified{};
  mode_t mode = 0;
};

FileState Observe(const std::string& file) {
  FileState state;
  struct stat info {};
  if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return state;
  state.regular = true;
  state.size = info.st_size;
  state.modified = info.st_mtim;
  state.mode = info.st_mode;
  // The sparse file is compared by size and time alone; reading 4 GiB proves nothing more.
  if (info.st_size < (off_t{1} << 20)) {
    std::ifstream in(file, std::ios::binary);
    state.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return state;
}

// Rows print as their names in GoogleTest's messages.
void PrintTo(const FileRow& row, std::ostream* os) { *os << row.name; }

class BadFileTest : public ReliabilityTest, public ::testing::WithParamInterface<FileRow> {
 protected:
  std::string Expected(const std::string& file) {
    const FileRow& row = GetParam();
    if (!row.loads) return "FILE OPEN FAIL : " + file + " \r\n";
    return "FILE SELECT : " + file + " \r\nFILE SELECT : " + std::to_string(*row.loads) +
           " BYTE \r\n";
  }

  // Loads the row's file with its seam in place.
  void LoadRow(const std::string& file) {
    kernel::SetReadFunction(GetParam().seam());
    responder_.Clear();
    MarkLog();
    Load(file);
    kernel::SetReadFunction(nullptr);
  }

  // Whether progress notifications reach the window: a verify of the image on the open
  // board sends one per byte to the target the last good load named.
  bool NotifyTargetSet() {
    const int before = dlg_->notifications;
    dlg_->m_pBoard->Verify();
    return dlg_->notifications != before;
  }

  void ExpectRefusedBox(const std::string& file) {
    ASSERT_EQ(responder_.messageBoxes.size(), 1u) << file;
    EXPECT_EQ(LastBox(), " FILE OPEN FAIL ! ");
    EXPECT_EQ(LastBoxType(), MB_ICONERROR);
    EXPECT_EQ(responder_.messageBoxes[0].caption, AfxGetAppName());
  }
};

TEST_P(BadFileTest, IsRefusedOrLoadedWholeAndNeverChanged) {
  const FileRow& row = GetParam();
  std::string file = row.make(Scratch{dir_});
  const FileState before = Observe(file);

  // As the first load of a fresh window: a refused file leaves the commands unavailable,
  // no image, the bar's own range and no notification target.
  Start(kBoard);
  LoadRow(file);
  EXPECT_EQ(NewLog(), Expected(file));
  if (row.loads) {
    EXPECT_TRUE(responder_.messageBoxes.empty());
    EXPECT_EQ(Image(), FileBytes(file));
    EXPECT_EQ(dlg_->m_pBoard->GetSize(), *row.loads);
    EXPECT_EQ(ProgressUpper(), static_cast<int>(*row.loads));
    for (int id : kOperationButtons) EXPECT_TRUE(Enabled(id)) << id;
  } else {
    ExpectRefusedBox(file);
    EXPECT_EQ(dlg_->m_pBoard->GetSize(), 0u);
    EXPECT_EQ(ProgressUpper(), 100);
    for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << id;
    EXPECT_FALSE(NotifyTargetSet());
  }

  // After a good load: a refused file drops that image too and disables the commands, so
  // that nothing the operator did not mean is written; a good load arms them again.
  dlg_->DestroyWindow();
  dlg_.reset();
  Start(kBoard);
  const std::vector<BYTE> good = Pattern(10);
  responder_.Clear();
  LoadImage(good);
  ASSERT_TRUE(responder_.messageBoxes.empty());
  if (row.make == &Shrinking) Shrinking(Scratch{dir_});  // whole again for the second read
  LoadRow(file);
  EXPECT_EQ(NewLog(), Expected(file));
  if (!row.loads) {
    ExpectRefusedBox(file);
    EXPECT_EQ(dlg_->m_pBoard->GetSize(), 0u);
    for (int id : kOperationButtons) EXPECT_FALSE(Enabled(id)) << id;
    LoadImage(good);
    for (int id : kOperationButtons) EXPECT_TRUE(Enabled(id)) << id;
    Click(IDC_AUTORUN);
    EXPECT_EQ(LastBox(), " AUTORUN SUCCESS ! ");
    EXPECT_EQ(Flash(10), good);
  }

  // The tool only ever reads the file: bytes, size, time and mode are as they were.
  // (The shrinking file is changed by the test itself, not by the tool.)
  if (before.regular && row.make != &Shrinking) {
    const FileState after = Observe(file);
    ASSERT_TRUE(after.regular);
    EXPECT_EQ(after.bytes, before.bytes);
    EXPECT_EQ(after.size, before.size);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
    EXPECT_EQ(after.mode, before.mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, BadFileTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FileRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability
