// The kernel layer: where libraries are loaded from, entry-point lookup, and the file
// calls on regular files, FIFOs, devices and folders.
#include "platform/kernel/kernel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Tests the Win32-style kernel calls on Linux against real libraries, files, FIFOs and devices.
// Loader rules are checked in a child process, because the search path and working directory have
// to be set before the program under test starts. Entry-point tests share a fixture that loads one
// library, and file tests share one that owns a temporary folder. The read tests build on the file
// fixture and put a scripted function in place of read, with static counters that are reset before
// each test; whoever swaps that function has to put the script back before the test ends.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "qv-kernel-XXXXXX").string();
    // mkdtemp overwrites the X characters in place, so it needs the string's own writable buffer.
    // Without a folder no test can go on, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code form reports failure without throwing, which a destructor must not do.
    fs::remove_all(m_path, ignored);
  }
  const fs::path& Path() const { return m_path; }

 private:
  fs::path m_path;
};

void WriteText(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the caller opens it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------------
// Where a library comes from

// Runs the probe in workFolder with LD_LIBRARY_PATH set to libraryPath (unset when
// none) and returns what it printed.
std::string RunProbe(const fs::path& workFolder, const std::optional<std::string>& libraryPath,
                     const std::string& moduleName) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // 16 is the length of "LD_LIBRARY_PATH=" with the equals sign. The inherited entry is left out
    // so that the child sees only the value given here, or none.
    if (std::strncmp(*entry, "LD_LIBRARY_PATH=", 16) != 0) environment.emplace_back(*entry);
  }
  if (libraryPath) environment.push_back("LD_LIBRARY_PATH=" + *libraryPath);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so they are taken only after the last
  // push_back; a later one could move the strings and leave them dangling.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string probe = KERNEL_PROBE;
  std::string name = moduleName;
  char* argv[] = {probe.data(), name.data(), nullptr};

  int output[2];
  if (::pipe(output) != 0) return "pipe failed";
  // The argument and environment arrays are complete before the fork, so the child has only plain
  // system calls left to make before it becomes the probe.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(output[1], STDOUT_FILENO);
    ::close(output[0]);
    ::close(output[1]);
    // Only the child changes its directory, so the test process keeps its own. Codes 3 and 4 are
    // nonzero and end up as "probe failed".
    if (::chdir(workFolder.c_str()) != 0) ::_exit(3);
    ::execve(probe.c_str(), argv, envp.data());
    ::_exit(4);
  }
  ::close(output[1]);
  // The parent's write end is closed by now. If it stayed open, the read loop would never see the
  // end of the output.
  std::string text;
  char buffer[256];
  ssize_t count;
  while ((count = ::read(output[0], buffer, sizeof(buffer))) > 0) text.append(buffer, count);
  ::close(output[0]);
  // Waiting comes after reading to the end, since a child blocked on a full pipe would never exit.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The probe exits with 0 even when it prints "not loaded", so a refused library stays distinct
  // from a probe that did not run properly.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "probe failed";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The probe lives beside libqvkt_alpha.so. Each case plants copies of the beta library
// under the names it needs in a work folder (the probe's working directory) or a folder
// below it, and a copy of alpha or beta in an absolute "system" folder; the identity
// printed tells which copy was loaded.
struct LoaderCase {
  const char* name;
  const char* workCopy;       // name of the beta copy in the working directory, or null
  const char* relativeCopy;   // ... in work/rel, or null
  const char* systemCopy;     // name of the copy in the system folder, or null
  const char* systemLibrary;  // what that copy is: LIBRARY_ALPHA or LIBRARY_BETA
  const char* libraryPath;    // LD_LIBRARY_PATH, "@" standing for the system folder; null: unset
  const char* module;
  const char* expected;
};

// Where two copies could answer, they differ in identity. In the second row the system folder
// holds beta under the name libqvkt_alpha.so, so "alpha" proves that the executable's folder wins.
// In the last row work/rel holds beta and the system folder alpha, so "alpha" proves that the
// relative folder was passed over and the search went on. To the dynamic linker an empty element,
// as in ":@" or "@:", means the working directory.
const LoaderCase kLoaderCases[] = {
    {"beside the executable", nullptr, nullptr, nullptr, LIBRARY_BETA, nullptr, "QVKT_ALPHA.DLL",
     "alpha"},
    {"beside the executable before the system path", nullptr, nullptr, "libqvkt_alpha.so",
     LIBRARY_BETA, "@", "QVKT_ALPHA.DLL", "alpha"},
    {"absolute LD_LIBRARY_PATH folder", nullptr, nullptr, "libqvkt_sys.so", LIBRARY_BETA, "@",
     "QVKT_SYS.DLL", "beta"},
    {"working directory without LD_LIBRARY_PATH", "libqvkt_planted.so", nullptr, nullptr,
     LIBRARY_BETA, nullptr, "QVKT_PLANTED.DLL", "not loaded"},
    {"working directory through an empty element", "libqvkt_planted.so", nullptr, nullptr,
     LIBRARY_BETA, ":@", "QVKT_PLANTED.DLL", "not loaded"},
    {"working directory through a trailing empty element", "libqvkt_planted.so", nullptr, nullptr,
     LIBRARY_BETA, "@:", "QVKT_PLANTED.DLL", "not loaded"},
    {"working directory through '.'", "libqvkt_planted.so", nullptr, nullptr, LIBRARY_BETA, ".",
     "QVKT_PLANTED.DLL", "not loaded"},
    {"relative folder below the working directory", nullptr, "libqvkt_planted.so", nullptr,
     LIBRARY_BETA, "rel", "QVKT_PLANTED.DLL", "not loaded"},
    {"absolute folder still searched after a relative one", nullptr, "libqvkt_sys.so",
     "libqvkt_sys.so", LIBRARY_ALPHA, "rel:@", "QVKT_SYS.DLL", "alpha"},
};

TEST(KernelLoader, LoadsOnlyFromTheExecutableFolderAndAbsoluteSearchFolders) {
  for (const LoaderCase& loaderCase : kLoaderCases) {
    SCOPED_TRACE(loaderCase.name);
    // A new root for each row, so that no copy planted for one case can answer in another.
    TempFolder root;
    const fs::path work = root.Path() / "work";
    const fs::path system = root.Path() / "system";
    fs::create_directories(work / "rel");
    fs::create_directories(system);
    if (loaderCase.workCopy) fs::copy_file(LIBRARY_BETA, work / loaderCase.workCopy);
    if (loaderCase.relativeCopy)
      fs::copy_file(LIBRARY_BETA, work / "rel" / loaderCase.relativeCopy);
    if (loaderCase.systemCopy)
      fs::copy_file(loaderCase.systemLibrary, system / loaderCase.systemCopy);

    std::optional<std::string> libraryPath;
    if (loaderCase.libraryPath) {
      libraryPath = loaderCase.libraryPath;
      const std::size_t at = libraryPath->find('@');
      // Replaces the first "@" only, which is enough because no row has more than one. "rel:@"
      // becomes "rel:" followed by the absolute system folder.
      if (at != std::string::npos) libraryPath->replace(at, 1, system.string());
    }
    EXPECT_EQ(RunProbe(work, libraryPath, loaderCase.module), loaderCase.expected);
  }
}

TEST(KernelLoader, PlantedLibraryIsLoadableWhenNamedByAnAbsoluteFolder) {
  // The refusals above are about where the library lies, not about the library.
  TempFolder root;
  fs::copy_file(LIBRARY_BETA, root.Path() / "libqvkt_planted.so");
  EXPECT_EQ(RunProbe(root.Path(), root.Path().string(), "QVKT_PLANTED.DLL"), "beta");
}

TEST(KernelLoader, MapsModuleNamesToTheLocalConvention) {
  // Upper, lower and mixed case, and a name without the extension, all have to reach the same
  // libqvkt_alpha.so.
  for (const char* name : {"QVKT_ALPHA.DLL", "qvkt_alpha.dll", "QvKt_Alpha.Dll", "QVKT_ALPHA"}) {
    SCOPED_TRACE(name);
    HMODULE hModule = LoadLibraryA(name);
    ASSERT_NE(hModule, nullptr);
    EXPECT_TRUE(FreeLibrary(hModule));
  }
}

TEST(KernelLoader, RefusesPathsAndEmptyNames) {
  const std::string besideUs = std::string(kernel::ExecutableDirectory()) + "/libqvkt_alpha.so";
  // The file must be there, or the refusal of its full path below would prove nothing about paths.
  ASSERT_TRUE(fs::exists(besideUs));
  // ".DLL" is an extension with no name before it, so it counts as empty.
  for (const char* name : {besideUs.c_str(), "./QVKT_ALPHA.DLL", "bin/QVKT_ALPHA.DLL",
                           ".\\QVKT_ALPHA.DLL", "C:\\QVKT_ALPHA.DLL", "", ".DLL"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(LoadLibraryA(name), nullptr);
  }
  EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
}

TEST(KernelLoader, ExecutableDirectoryHoldsThisProgram) {
  const std::string folder = kernel::ExecutableDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.front(), '/');
  EXPECT_NE(folder.back(), '/');
  EXPECT_TRUE(fs::exists(folder + "/platform_kernel_test"));
}

// ---------------------------------------------------------------------------------
// Entry points and unloading

class KernelModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_hModule = LoadLibraryA("QVKT_ALPHA.DLL");
    ASSERT_NE(m_hModule, nullptr);
  }
  void TearDown() override {
    // TearDown runs even when the assertion in SetUp fails, and one test frees the module itself;
    // in both cases the handle is null here.
    if (m_hModule != nullptr) FreeLibrary(m_hModule);
  }
  HMODULE m_hModule = nullptr;
};

TEST_F(KernelModuleTest, FindsPlainAndDecoratedNames) {
  using Add = int (*)(int, int);
  const auto plain = reinterpret_cast<Add>(GetProcAddress(m_hModule, "LoaderAdd"));
  // "_Name@bytes" is the 32-bit stdcall decoration; two 4-byte integers make the 8.
  const auto decorated = reinterpret_cast<Add>(GetProcAddress(m_hModule, "_LoaderAdd@8"));
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain, decorated);
  EXPECT_EQ(decorated(2, 40), 42);
}

TEST_F(KernelModuleTest, FindsNothingForMissingOrMalformedNames) {
  // Near misses of the decorated form: no digits after the "@", trailing text, a missing
  // underscore, a missing suffix, a doubled underscore and an empty name. None may fall back to
  // LoaderAdd.
  for (const char* name : {"LoaderMissing", "_LoaderMissing@4", "_LoaderAdd@", "_LoaderAdd@8x",
                           "LoaderAdd@8", "_LoaderAdd", "__LoaderAdd@8", "_@8", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(GetProcAddress(m_hModule, name), nullptr);
  }
  // The platform's by-number form: a small integer in place of the name.
  EXPECT_EQ(GetProcAddress(m_hModule, reinterpret_cast<LPCSTR>(static_cast<std::uintptr_t>(1))),
            nullptr);
  EXPECT_EQ(GetProcAddress(m_hModule, nullptr), nullptr);
  EXPECT_EQ(GetProcAddress(nullptr, "LoaderAdd"), nullptr);
}

TEST_F(KernelModuleTest, EachLoadIsFreedOnceAndTheLastFreeUnloads) {
  const std::string path = std::string(kernel::ExecutableDirectory()) + "/libqvkt_alpha.so";
  const auto isLoaded = [&path] {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, but that handle
    // counts as a reference. Without the dlclose the check itself would keep the library loaded.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) ::dlclose(handle);
    return handle != nullptr;
  };
  HMODULE hSecond = LoadLibraryA("QVKT_ALPHA.DLL");
  ASSERT_NE(hSecond, nullptr);
  EXPECT_TRUE(FreeLibrary(hSecond));
  // SetUp's load still holds the library, so the first free must not unload it.
  EXPECT_TRUE(isLoaded());
  EXPECT_NE(GetProcAddress(m_hModule, "LoaderAdd"), nullptr);

  EXPECT_TRUE(FreeLibrary(m_hModule));
  EXPECT_FALSE(isLoaded());
  // The handles are gone: calls on them fail instead of reaching the unloaded library.
  EXPECT_EQ(GetProcAddress(m_hModule, "LoaderAdd"), nullptr);
  EXPECT_FALSE(FreeLibrary(m_hModule));
  EXPECT_FALSE(FreeLibrary(hSecond));
  EXPECT_FALSE(FreeLibrary(nullptr));
  // Already freed above; null keeps TearDown from freeing it again.
  m_hModule = nullptr;
}

// ---------------------------------------------------------------------------------
// Files

HANDLE OpenForReading(const fs::path& path) {
  return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

HANDLE OpenForWriting(const fs::path& path, DWORD dwDisposition) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, dwDisposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// Relies on the handle's pointer value being the file descriptor itself, which lets the tests
// query it with fcntl.
int DescriptorOf(HANDLE hFile) { return static_cast<int>(reinterpret_cast<std::intptr_t>(hFile)); }

class KernelFileTest : public ::testing::Test {
 protected:
  TempFolder m_folder;
};

TEST_F(KernelFileTest, ReadsNoMoreThanAskedAndEndsWithAnEmptyRead) {
  const fs::path path = m_folder.Path() / "logic.bin";
  WriteText(path, "hello world");
  HANDLE hFile = OpenForReading(path);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  // Close-on-exec keeps the descriptor from leaking into programs the process starts.
  EXPECT_NE(::fcntl(DescriptorOf(hFile), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(GetFileType(hFile), FILE_TYPE_DISK);
  // Starts nonzero so that the 0 below shows a real write. The counts in later tests are preset
  // for the same reason.
  DWORD dwHigh = 99;
  EXPECT_EQ(GetFileSize(hFile, &dwHigh), 11u);
  EXPECT_EQ(dwHigh, 0u);

  char buffer[32];
  std::memset(buffer, '#', sizeof(buffer));
  DWORD dwRead = 0;
  ASSERT_TRUE(ReadFile(hFile, buffer, 5, &dwRead, nullptr));
  // Compares one byte more than was asked for: the "#" after "hello" shows that the read stopped
  // at five bytes.
  EXPECT_EQ(std::string(buffer, 6), "hello#");
  ASSERT_TRUE(ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr));
  EXPECT_EQ(std::string(buffer, dwRead), " world");
  ASSERT_TRUE(ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr));
  // The end of the file is a successful read of zero bytes, not a failure.
  EXPECT_EQ(dwRead, 0u);
  // The read-only handle takes no writes.
  DWORD dwWritten = 7;
  EXPECT_FALSE(WriteFile(hFile, "x", 1, &dwWritten, nullptr));
  EXPECT_EQ(dwWritten, 0u);
  EXPECT_TRUE(CloseHandle(hFile));
}

TEST_F(KernelFileTest, SizeAbove4GiBPutsTheHighPartAside) {
  const fs::path path = m_folder.Path() / "large.bin";
  WriteText(path, "");
  fs::resize_file(path, (5ull << 30) + 7);  // sparse: takes no room on disk
  HANDLE hFile = OpenForReading(path);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  DWORD dwHigh = 0;
  // 5 GiB + 7 is 1 * 2^32 + 2^30 + 7, so the high part is 1 and the low part is 2^30 + 7.
  EXPECT_EQ(GetFileSize(hFile, &dwHigh), (1u << 30) + 7);
  EXPECT_EQ(dwHigh, 1u);
  EXPECT_EQ(GetFileSize(hFile, nullptr), (1u << 30) + 7);
  CloseHandle(hFile);
}

TEST_F(KernelFileTest, FifoWithoutAWriterOpensAtOnceAndReadsEmpty) {
  const fs::path path = m_folder.Path() / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits until a writer appears, so this call would
  // hang if the layer opened it that way.
  HANDLE hFile = OpenForReading(path);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(hFile), FILE_TYPE_PIPE);
  DWORD dwHigh = 5;
  EXPECT_EQ(GetFileSize(hFile, &dwHigh), 0u);
  EXPECT_EQ(dwHigh, 0u);
  char buffer[8];
  DWORD dwRead = 5;
  EXPECT_TRUE(ReadFile(hFile, buffer, sizeof(buffer), &dwRead, nullptr));
  EXPECT_EQ(dwRead, 0u);
  EXPECT_TRUE(CloseHandle(hFile));
  // Opening it for writing without a reader would wait for one: it fails at once.
  EXPECT_EQ(OpenForWriting(path, OPEN_EXISTING), INVALID_HANDLE_VALUE);
}

TEST_F(KernelFileTest, DeviceHasNoSize) {
  HANDLE hFile = OpenForReading("/dev/null");
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileType(hFile), FILE_TYPE_CHAR);
  EXPECT_EQ(GetFileSize(hFile, nullptr), 0u);
  CloseHandle(hFile);
}

TEST_F(KernelFileTest, FoldersAndMissingFilesDoNotOpen) {
  // On Linux, open succeeds on a folder for reading, so the layer has to refuse it by its own
  // check.
  EXPECT_EQ(OpenForReading(m_folder.Path()), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenForWriting(m_folder.Path(), OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenForReading(m_folder.Path() / "missing.bin"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenForWriting(m_folder.Path() / "missing.bin", OPEN_EXISTING), INVALID_HANDLE_VALUE);
  // The failed open for writing must not have left an empty file behind.
  EXPECT_FALSE(fs::exists(m_folder.Path() / "missing.bin"));
  EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

TEST_F(KernelFileTest, CreateAlwaysTruncatesOrCreates) {
  const fs::path existing = m_folder.Path() / "existing.bin";
  WriteText(existing, "0123456789");
  const fs::path created = m_folder.Path() / "created.bin";
  for (const fs::path& path : {existing, created}) {
    SCOPED_TRACE(path.filename().string());
    HANDLE hFile = OpenForWriting(path, CREATE_ALWAYS);
    ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
    EXPECT_NE(::fcntl(DescriptorOf(hFile), F_GETFD) & FD_CLOEXEC, 0);
    DWORD dwWritten = 0;
    EXPECT_TRUE(WriteFile(hFile, "ab", 2, &dwWritten, nullptr));
    EXPECT_EQ(dwWritten, 2u);
    EXPECT_TRUE(CloseHandle(hFile));
    // The existing file held ten digits. Without truncation it would now read "ab23456789".
    EXPECT_EQ(ReadText(path), "ab");
  }
  // A disposition this layer does not offer refuses, rather than guessing.
  EXPECT_EQ(OpenForWriting(existing, 1), INVALID_HANDLE_VALUE);
  // The refusal comes before the file is touched, so its content is still there.
  EXPECT_EQ(ReadText(existing), "ab");
}

TEST_F(KernelFileTest, ClosedStandardInputDoesNotTurnIntoANullHandle) {
  const fs::path path = m_folder.Path() / "logic.bin";
  WriteText(path, "x");
  // With descriptor 0 free, the next open gets 0, which as a pointer would be a null handle. The
  // copy lets standard input be restored before the assertions, so that a failing one cannot leave
  // it closed.
  const int savedInput = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  HANDLE hFile = OpenForReading(path);
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  // The handle must lie above all three standard descriptors, not merely differ from 0.
  EXPECT_GT(DescriptorOf(hFile), STDERR_FILENO);
  CloseHandle(hFile);
}

TEST(KernelFile, BadHandlesFailSafely) {
  char buffer[4];
  DWORD dwCount = 77;
  // The second value does not fit an int. Cut to its low 32 bits it would be 0 and reach standard
  // input, so the range has to be checked before the conversion.
  for (HANDLE hFile :
       {INVALID_HANDLE_VALUE, reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(1) << 40)}) {
    EXPECT_FALSE(ReadFile(hFile, buffer, sizeof(buffer), &dwCount, nullptr));
    EXPECT_EQ(dwCount, 0u);
    dwCount = 77;
    EXPECT_FALSE(WriteFile(hFile, buffer, sizeof(buffer), &dwCount, nullptr));
    EXPECT_EQ(dwCount, 0u);
    DWORD dwHigh = 77;
    EXPECT_EQ(GetFileSize(hFile, &dwHigh), INVALID_FILE_SIZE);
    EXPECT_EQ(dwHigh, 0u);
    EXPECT_EQ(GetFileType(hFile), FILE_TYPE_UNKNOWN);
    EXPECT_FALSE(CloseHandle(hFile));
  }
}

// The read seam: what a replacement read sees and what ReadFile makes of its answers.
struct ReadScript {
  static inline int interruptions = 0;  // calls to fail with EINTR before reading
  static inline size_t limit = 0;       // most bytes one call hands out (0: as asked)
  static inline bool fail = false;      // every call fails with EIO
  static inline int calls = 0;
  static inline std::vector<size_t> counts;  // what each call was asked for
  // Interruptions are used up first, then the failure switch applies, and only then does the real
  // read run. Each call is counted and its size recorded, whatever its outcome.
  static ssize_t Read(int fd, void* buffer, size_t count) {
    ++calls;
    counts.push_back(count);
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    if (fail) {
      errno = EIO;
      return -1;
    }
    return ::read(fd, buffer, limit != 0 ? std::min(count, limit) : count);
  }
};

class KernelReadSeamTest : public KernelFileTest {
 protected:
  void SetUp() override {
    ReadScript::interruptions = 0;
    ReadScript::limit = 0;
    ReadScript::fail = false;
    ReadScript::calls = 0;
    ReadScript::counts.clear();
    // The script's state is static and outlives a test, so it is reset before the script is
    // installed.
    m_previous = kernel::SetReadFunction(&ReadScript::Read);
    WriteText(m_folder.Path() / "logic.bin", "0123456789");
    m_hFile = OpenForReading(m_folder.Path() / "logic.bin");
    ASSERT_NE(m_hFile, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // SetReadFunction returns the function it replaces. The check fails if a test swapped in
    // another one and did not put the script back.
    EXPECT_EQ(kernel::SetReadFunction(m_previous), &ReadScript::Read);
    CloseHandle(m_hFile);
  }
  kernel::ReadFunction m_previous = nullptr;
  HANDLE m_hFile = INVALID_HANDLE_VALUE;
  char m_buffer[16] = {};
  DWORD m_dwRead = 99;
};

TEST_F(KernelReadSeamTest, InterruptedReadIsRepeated) {
  ReadScript::interruptions = 2;
  ASSERT_TRUE(ReadFile(m_hFile, m_buffer, 10, &m_dwRead, nullptr));
  EXPECT_EQ(m_dwRead, 10u);
  // Two interrupted calls and one that delivers all ten bytes. With the count reached, no further
  // call is made.
  EXPECT_EQ(ReadScript::calls, 3);
  EXPECT_EQ(std::string(m_buffer, 10), "0123456789");
}

TEST_F(KernelReadSeamTest, ShortReadsOfAnOrdinaryFileGoOnToTheCountOrTheEnd) {
  ReadScript::limit = 3;
  ASSERT_TRUE(ReadFile(m_hFile, m_buffer, 8, &m_dwRead, nullptr));
  EXPECT_EQ(m_dwRead, 8u);
  EXPECT_EQ(std::string(m_buffer, 8), "01234567");
  // Each call asks for what is still missing: 8, then 8 - 3 = 5, then 5 - 3 = 2.
  EXPECT_EQ(ReadScript::counts, (std::vector<size_t>{8, 5, 2}));

  // Past the end: what is there, and the empty read that says so.
  ReadScript::counts.clear();
  ASSERT_TRUE(ReadFile(m_hFile, m_buffer, 16, &m_dwRead, nullptr));
  EXPECT_EQ(m_dwRead, 2u);
  EXPECT_EQ(std::string(m_buffer, 2), "89");
  // Two bytes are left, so the first call asks for 16 and gets 2, and the second asks for 14 and
  // gets none, which ends the loop.
  EXPECT_EQ(ReadScript::counts, (std::vector<size_t>{16, 14}));
}

TEST_F(KernelReadSeamTest, APipeGivesWhatOneReadHas) {
  const fs::path path = m_folder.Path() / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  HANDLE hFifo = OpenForReading(path);
  ASSERT_NE(hFifo, INVALID_HANDLE_VALUE);
  // Opened after the reader, because a non-blocking open for writing fails while the FIFO has no
  // reader.
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "0123456789", 10), 10);
  ReadScript::limit = 3;
  ASSERT_TRUE(ReadFile(hFifo, m_buffer, 10, &m_dwRead, nullptr));
  // Seven bytes still wait in the pipe, but ReadFile returns after one call. Asking a pipe for
  // more, as it does with an ordinary file, could block until a writer sends something.
  EXPECT_EQ(m_dwRead, 3u);
  EXPECT_EQ(ReadScript::calls, 1);
  ::close(writer);
  CloseHandle(hFifo);
}

// What read(2) does with a huge count on Linux: it hands out at most 0x7ffff000 bytes.
// The buffer is never touched, so address space stands in for the memory.
ssize_t CappedRead(int fd, void* /*buffer*/, size_t count) {
  ++ReadScript::calls;
  constexpr size_t kMostPerCall = 0x7ffff000;
  struct stat info;
  // The file offset is read here and moved below, as a real read would do, so the next call
  // continues where this one stopped.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || ::fstat(fd, &info) != 0) return -1;
  const size_t left = static_cast<size_t>(info.st_size - at);
  const size_t taken = std::min({count, kMostPerCall, left});
  ::lseek(fd, static_cast<off_t>(taken), SEEK_CUR);
  return static_cast<ssize_t>(taken);
}

TEST_F(KernelReadSeamTest, AReadOf3GiBIsNotCutAtWhatOneCallGives) {
  constexpr DWORD k3GiB = 3u << 30;
  const fs::path path = m_folder.Path() / "huge.bin";
  WriteText(path, "");
  fs::resize_file(path, k3GiB);  // sparse: takes no room on disk
  HANDLE hHuge = OpenForReading(path);
  ASSERT_NE(hHuge, INVALID_HANDLE_VALUE);
  void* buffer =
      ::mmap(nullptr, k3GiB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(buffer, MAP_FAILED);
  // Swapped only around the one read; the script goes back in before the checks because TearDown
  // expects to find it.
  kernel::SetReadFunction(&CappedRead);
  EXPECT_TRUE(ReadFile(hHuge, buffer, k3GiB, &m_dwRead, nullptr));
  kernel::SetReadFunction(&ReadScript::Read);
  EXPECT_EQ(m_dwRead, k3GiB);
  // 3 GiB is 3221225472 bytes. The first call gives 2147479552 and the second the remaining
  // 1073745920, so the full count needs no third call.
  EXPECT_EQ(ReadScript::calls, 2);
  ::munmap(buffer, k3GiB);
  CloseHandle(hHuge);
}

TEST_F(KernelReadSeamTest, FailedReadReportsNothing) {
  ReadScript::fail = true;
  EXPECT_FALSE(ReadFile(m_hFile, m_buffer, 10, &m_dwRead, nullptr));
  EXPECT_EQ(m_dwRead, 0u);

  // Also when a part has come in first.
  struct FailSecond {
    // Delivers up to 4 bytes on the first call and fails on the next. It borrows ReadScript's
    // counter because a local struct cannot have static data members.
    static ssize_t Read(int fd, void* buffer, size_t count) {
      if (++ReadScript::calls > 1) {
        errno = EIO;
        return -1;
      }
      return ::read(fd, buffer, std::min<size_t>(count, 4));
    }
  };
  ReadScript::calls = 0;
  kernel::SetReadFunction(&FailSecond::Read);
  m_dwRead = 99;
  EXPECT_FALSE(ReadFile(m_hFile, m_buffer, 10, &m_dwRead, nullptr));
  kernel::SetReadFunction(&ReadScript::Read);
  // The 4 bytes that did arrive are not reported: a failed read has a count of 0, whatever came
  // before the error.
  EXPECT_EQ(m_dwRead, 0u);
  EXPECT_EQ(ReadScript::calls, 2);
}

TEST(KernelSleep, HookTakesTheWaitAndRestores) {
  // Static, so that the lambda can reach it without a capture.
  static DWORD s_dwAsked = 0;
  const kernel::SleepHook previous =
      kernel::SetSleepHook([](DWORD dwMilliseconds) { s_dwAsked = dwMilliseconds; });
  EXPECT_EQ(previous, nullptr);
  Sleep(250000);  // would be four minutes without the hook
  EXPECT_EQ(s_dwAsked, 250000u);
  EXPECT_NE(kernel::SetSleepHook(previous), nullptr);
  Sleep(0);
  Sleep(1);
  // Once the earlier hook is back, the two short sleeps no longer reach the lambda, so the
  // recorded value is unchanged.
  EXPECT_EQ(s_dwAsked, 250000u);
}

}  // namespace
