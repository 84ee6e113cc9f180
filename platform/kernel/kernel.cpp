// The kernel calls of the flash writer on POSIX: libraries through dlopen, files through
// open(2) and read(2), waits through nanosleep.
#include "platform/kernel/kernel.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A loaded library: the dlopen handle, kept behind a record of our own so that a call on
// a module that has been freed can be recognised and refused instead of reaching dlsym.
struct KernelModule {
  void* library;
};

namespace {

// Every module that LoadLibraryA handed out and FreeLibrary has not yet taken back.
std::mutex g_moduleLock;
std::vector<std::unique_ptr<KernelModule>> g_modules;

// Call with g_moduleLock held.
std::vector<std::unique_ptr<KernelModule>>::iterator FindModule(HMODULE hModule) {
  return std::find_if(
      g_modules.begin(), g_modules.end(),
      [hModule](const std::unique_ptr<KernelModule>& module) { return module.get() == hModule; });
}

std::atomic<kernel::SleepHook> g_sleepHook{nullptr};
thread_local std::string t_loadError;

// dlopen that keeps the loader's reason for a failure; dlerror already names the path.
void* OpenLibrary(const std::string& path) {
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    t_loadError = reason != nullptr ? reason : path + ": cannot be loaded";
  }
  return library;
}
std::atomic<kernel::ReadFunction> g_readFunction{nullptr};

// "VORNIQ.DLL" -> "libvorniq.so". Empty when the name cannot be a bare module name.
std::string LocalLibraryName(LPCSTR lpLibFileName) {
  if (lpLibFileName == nullptr || *lpLibFileName == '\0') return {};
  std::string base(lpLibFileName);
  // A backslash is the original platform's folder separator: such a name was meant as a
  // path, and paths are never followed.
  if (base.find_first_of("/\\") != std::string::npos) return {};
  std::transform(base.begin(), base.end(), base.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  constexpr std::string_view kDllExtension = ".dll";
  if (base.size() > kDllExtension.size() && base.ends_with(kDllExtension))
    base.resize(base.size() - kDllExtension.size());
  return "lib" + base + ".so";
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

bool FileExists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The folders the dynamic linker searches for a bare name loaded by the executable, as
// it parsed them at start-up (LD_LIBRARY_PATH, run path, system folders; its cache is
// not a folder and is not listed). False when the linker cannot tell. The kernel layer
// is linked into the executable, so the executable's run path is the one that applies
// to our dlopen.
bool LinkerSearchFolders(std::vector<std::string>& folders) {
  void* program = ::dlopen(nullptr, RTLD_NOW);
  if (program == nullptr) return false;
  Dl_serinfo size;
  bool known = ::dlinfo(program, RTLD_DI_SERINFOSIZE, &size) == 0;
  if (known) {
    // The size query fills in the size of the whole record, strings included; the
    // record must be allocated at that size and primed with it before the real query.
    std::vector<unsigned char> storage(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    *info = size;
    known = ::dlinfo(program, RTLD_DI_SERINFOSIZE, info) == 0 &&
            ::dlinfo(program, RTLD_DI_SERINFO, info) == 0;
    for (unsigned int i = 0; known && i < info->dls_cnt; ++i)
      folders.emplace_back(info->dls_serpath[i].dls_name);
  }
  ::dlclose(program);
  return known;
}

// The system step: the linker's own search when it cannot reach the working directory,
// otherwise the absolute folders of its list one by one.
void* OpenFromSystemPath(const std::string& name) {
  std::vector<std::string> folders;
  if (!LinkerSearchFolders(folders)) {
    t_loadError = name + ": the library search path cannot be read";
    return nullptr;
  }
  const bool onlyAbsolute =
      std::all_of(folders.begin(), folders.end(),
                  [](const std::string& folder) { return folder.starts_with('/'); });
  // Folder by folder, each by its full path, in the linker's order. A dlopen of the bare
  // name would be resolved against the run path of whichever object calls dlopen, and a
  // sanitizer's interceptor makes that its own library rather than the executable.
  for (const std::string& folder : folders) {
    if (!folder.starts_with('/')) continue;
    const std::string path = JoinPath(folder, name);
    if (FileExists(path)) return OpenLibrary(path);
  }
  // The linker's cache (ld.so.cache), only when no element could mean the working
  // directory.
  if (onlyAbsolute) return OpenLibrary(name);
  t_loadError = name + ": not found on the library search path";
  return nullptr;
}

// A handle is a descriptor in disguise; anything that cannot be one is refused.
bool DescriptorOf(HANDLE hFile, int& fd) {
  const auto value = reinterpret_cast<std::intptr_t>(hFile);
  if (value < 0 || value > INT_MAX) return false;
  fd = static_cast<int>(value);
  return true;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

}  // namespace

HMODULE LoadLibraryA(LPCSTR lpLibFileName) {
  t_loadError.clear();
  const std::string name = LocalLibraryName(lpLibFileName);
  if (name.empty()) {
    t_loadError = "not a bare library name";
    return nullptr;
  }

  const std::string folder = kernel::ExecutableDirectory();
  const std::string besideExecutable = folder.empty() ? std::string() : JoinPath(folder, name);
  void* const library = !besideExecutable.empty() && FileExists(besideExecutable)
                            ? OpenLibrary(besideExecutable)
                            : OpenFromSystemPath(name);
  if (library == nullptr) return nullptr;

  std::lock_guard<std::mutex> lock(g_moduleLock);
  g_modules.push_back(std::make_unique<KernelModule>(KernelModule{library}));
  return g_modules.back().get();
}

FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (reinterpret_cast<std::uintptr_t>(lpProcName) < 0x10000) return nullptr;
  std::lock_guard<std::mutex> lock(g_moduleLock);
  if (FindModule(hModule) == g_modules.end()) return nullptr;

  void* symbol = ::dlsym(hModule->library, lpProcName);
  if (symbol == nullptr) {
    // A standard-call name is decorated as _name@bytes, the bytes being the size of the
    // arguments; an ELF library exports the plain name.
    const std::string_view decorated(lpProcName);
    const std::size_t at = decorated.rfind('@');
    const bool isDecorated =
        decorated.front() == '_' && at != std::string_view::npos && at > 1 &&
        at + 1 < decorated.size() &&
        decorated.find_first_not_of("0123456789", at + 1) == std::string_view::npos;
    if (isDecorated)
      symbol = ::dlsym(hModule->library, std::string(decorated.substr(1, at - 1)).c_str());
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE hLibModule) {
  std::unique_ptr<KernelModule> module;
  {
    std::lock_guard<std::mutex> lock(g_moduleLock);
    const auto found = FindModule(hLibModule);
    if (found == g_modules.end()) return FALSE;
    module = std::move(*found);
    g_modules.erase(found);
  }
  return ::dlclose(module->library) == 0 ? TRUE : FALSE;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD /*dwShareMode*/,
                   LPSECURITY_ATTRIBUTES /*lpSecurityAttributes*/, DWORD dwCreationDisposition,
                   DWORD /*dwFlagsAndAttributes*/, HANDLE /*hTemplateFile*/) {
  if (lpFileName == nullptr) return INVALID_HANDLE_VALUE;
  // Opening never waits: not for a FIFO's other end, not for a device. O_NONBLOCK stays
  // on the descriptor, so that reading a FIFO or a terminal never waits either.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (dwDesiredAccess == GENERIC_READ) {
    flags |= O_RDONLY;
  } else {
    flags |= (dwDesiredAccess & GENERIC_READ) != 0 ? O_RDWR : O_WRONLY;
  }
  if (dwCreationDisposition == CREATE_ALWAYS) {
    flags |= O_CREAT | O_TRUNC;
  } else if (dwCreationDisposition != OPEN_EXISTING) {
    return INVALID_HANDLE_VALUE;
  }

  int fd;
  do {
    fd = ::open(lpFileName, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return INVALID_HANDLE_VALUE;

  struct stat info;
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    ::close(fd);
    return INVALID_HANDLE_VALUE;
  }
  // With standard input closed, open(2) hands out descriptor 0, which would look like a
  // null handle; and a descriptor 1 or 2 would catch what others print. Move it up.
  if (fd <= STDERR_FILENO) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    if (moved < 0) return INVALID_HANDLE_VALUE;
    fd = moved;
  }
  return HandleOf(fd);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED /*lpOverlapped*/) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  int fd;
  if (!DescriptorOf(hFile, fd)) return FALSE;
  const kernel::ReadFunction readFunction = g_readFunction.load();
  // An ordinary file gives the whole count, as on the original platform, up to its end:
  // read(2) may stop short of it (Linux hands out at most 0x7ffff000 bytes a call, so
  // a 3 GiB read would stop at 2 GiB). A pipe or a device gives what one read has.
  struct stat info;
  const bool ordinaryFile = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  auto* const pBytes = static_cast<unsigned char*>(lpBuffer);
  DWORD dwDone = 0;
  for (;;) {
    const size_t wanted = nNumberOfBytesToRead - dwDone;
    const ssize_t count = readFunction != nullptr ? readFunction(fd, pBytes + dwDone, wanted)
                                                  : ::read(fd, pBytes + dwDone, wanted);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return FALSE;
    dwDone += static_cast<DWORD>(count);
    if (count == 0 || !ordinaryFile || dwDone >= nNumberOfBytesToRead) break;
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = dwDone;
  return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED /*lpOverlapped*/) {
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = 0;
  int fd;
  if (!DescriptorOf(hFile, fd)) return FALSE;
  ssize_t count;
  do {
    count = ::write(fd, lpBuffer, nNumberOfBytesToWrite);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return FALSE;
  if (lpNumberOfBytesWritten != nullptr) *lpNumberOfBytesWritten = static_cast<DWORD>(count);
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = 0;
  int fd;
  struct stat info;
  if (!DescriptorOf(hFile, fd) || ::fstat(fd, &info) != 0) return INVALID_FILE_SIZE;
  if (!S_ISREG(info.st_mode)) return 0;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (lpFileSizeHigh != nullptr) *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
  return static_cast<DWORD>(size);
}

DWORD GetFileType(HANDLE hFile) {
  int fd;
  struct stat info;
  if (!DescriptorOf(hFile, fd) || ::fstat(fd, &info) != 0) return FILE_TYPE_UNKNOWN;
  if (S_ISREG(info.st_mode)) return FILE_TYPE_DISK;
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return FILE_TYPE_CHAR;
  if (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_UNKNOWN;
}

BOOL CloseHandle(HANDLE hObject) {
  int fd;
  if (!DescriptorOf(hObject, fd)) return FALSE;
  // Not repeated on EINTR: Linux has released the descriptor by then, and a second
  // close could hit one that another thread has just opened.
  return ::close(fd) == 0 || errno == EINTR ? TRUE : FALSE;
}

void Sleep(DWORD dwMilliseconds) {
  if (const kernel::SleepHook hook = g_sleepHook.load(); hook != nullptr) {
    hook(dwMilliseconds);
    return;
  }
  if (dwMilliseconds == 0) {
    ::sched_yield();
    return;
  }
  timespec remaining{static_cast<time_t>(dwMilliseconds / 1000),
                     static_cast<long>(dwMilliseconds % 1000) * 1000000L};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

namespace kernel {

SleepHook SetSleepHook(SleepHook hook) { return g_sleepHook.exchange(hook); }

ReadFunction SetReadFunction(ReadFunction function) { return g_readFunction.exchange(function); }

const char* LastLoadError() { return t_loadError.c_str(); }

namespace {

std::string SearchPlaces() {
  std::string places;
  auto add = [&](const std::string& place) {
    if (!places.empty()) places += ", ";
    places += place;
  };
  if (*ExecutableDirectory() != '\0') {
    add(ExecutableDirectory());
    places += " (beside the program)";
  }
  std::vector<std::string> folders;
  if (!LinkerSearchFolders(folders)) {
    add("the library search path, which cannot be read");
    return places;
  }
  bool onlyAbsolute = true;
  std::vector<std::string> named;
  for (const std::string& folder : folders) {
    if (!folder.starts_with('/')) {
      onlyAbsolute = false;
      continue;
    }
    // A folder the list holds twice is searched once.
    if (std::find(named.begin(), named.end(), folder) != named.end()) continue;
    named.push_back(folder);
    add(folder);
  }
  if (onlyAbsolute) add("the linker's cache (ld.so.cache)");
  return places;
}

}  // namespace

const char* LibrarySearchPlaces() {
  thread_local std::string t_places;
  t_places = SearchPlaces();
  // The pointer is taken after the assignment and stays valid until the next call, as
  // the header says; the analyzer takes the assignment for a use of an older pointer.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.InnerPointer)
  return t_places.c_str();
}

const char* ExecutableDirectory() {
  static const std::string folder = [] {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return std::string();
    path.resize(static_cast<std::size_t>(length));
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
  }();
  return folder.c_str();
}

}  // namespace kernel
