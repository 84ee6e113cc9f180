#include "cli/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/clock.h"
#include "cli/status.h"

namespace qvcli {
namespace {

std::string reason() { return std::strerror(errno); }

[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw RunError{kFileError, path + ": " + what};
}

void write_all(int fd, const uint8_t* data, size_t size, const std::string& path,
               const std::atomic<bool>* stop = nullptr) {
  while (size > 0) {
    // A reader that takes nothing (a stalled pipe) must not hold Ctrl-C off: the signal
    // ends the blocked write with EINTR, and the stop flag ends the loop.
    if (stop != nullptr && stop->load()) throw Interrupted{};
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot be written (" + reason() + ")");
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// The folder must exist, or be made: every missing part is created.
void make_folders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      fail(part, "the folder cannot be created (" + reason() + ")");
    if (slash == std::string::npos) break;
  }
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) fail(folder, "is not a folder");
}

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  throw RunError{kFileError, "the home folder is not known (HOME is not set)"};
}

}  // namespace

std::vector<uint8_t> read_image(const std::string& path, uint64_t limit, bool* too_large) {
  if (too_large != nullptr) *too_large = false;
  // Non-blocking, so that a FIFO or a device named by mistake never holds the tool up
  // before it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail(path, "cannot be opened (" + reason() + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) fail(path, "cannot be read (" + reason() + ")");
  if (!S_ISREG(info.st_mode)) fail(path, "is not a regular file");

  // The size is read, not believed: a file whose size reads 0 may still have contents
  // (/proc), and one that grows while it is read is still cut at the limit.
  std::vector<uint8_t> data;
  data.reserve(
      static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(info.st_size), limit) + 1));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot be read (" + reason() + ")");
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() > limit) {
      if (too_large != nullptr) *too_large = true;
      fail(path, "is larger than " + std::to_string(limit) + " bytes: no chip is that large");
    }
  }
  if (data.empty()) fail(path, "is empty: no logic image");
  return data;
}

namespace {

// The descriptor a name of one of this process's descriptors stands for (/dev/stdout,
// /dev/fd/1, /proc/self/fd/1), or -1. Such a name is written through the descriptor
// itself, as the shell opened it (a pipe, a terminal, a file appended to), never replaced.
int named_descriptor(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t length = std::strlen(prefix);
    if (path.compare(0, length, prefix) != 0 || path.size() == length || path.size() > length + 6)
      continue;
    int fd = 0;
    for (size_t i = length; i < path.size(); ++i) {
      if (path[i] < '0' || path[i] > '9') return -1;
      fd = fd * 10 + (path[i] - '0');
    }
    return fd;
  }
  return -1;
}

void write_in_place(const std::string& path, std::span<const uint8_t> data,
                    const std::atomic<bool>* stop) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fail(path, "cannot be opened for writing (" + reason() + ")");
  try {
    write_all(fd, data.data(), data.size(), path, stop);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
}

}  // namespace

void write_whole_file(const std::string& path, std::span<const uint8_t> data, bool overwrite,
                      const std::atomic<bool>* stop) {
  if (path == "-") {
    write_all(STDOUT_FILENO, data.data(), data.size(), "standard output", stop);
    return;
  }
  if (const int fd = named_descriptor(path); fd >= 0) {
    if (::fcntl(fd, F_GETFD) < 0) fail(path, "cannot be written (" + reason() + ")");
    write_all(fd, data.data(), data.size(), path, stop);
    return;
  }
  struct stat info;
  if (::lstat(path.c_str(), &info) == 0) {
    // Only a regular file may be replaced by the file written beside it. A device or a
    // FIFO (/dev/null, a pipe to another program) is written where it is: a rename over
    // its name would replace the device itself. A link is never replaced by a file.
    struct stat target = info;
    if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) != 0) target = info;
    if (S_ISDIR(target.st_mode)) fail(path, "is a folder");
    if (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode)) {
      write_in_place(path, data, stop);
      return;
    }
    if (S_ISLNK(info.st_mode)) fail(path, "is a symbolic link (name the file it leads to)");
    if (!S_ISREG(info.st_mode)) fail(path, "is not a regular file, a character device or a FIFO");
    if (!overwrite) fail(path, "exists already (--force replaces it)");
  }
  if (stop != nullptr && stop->load()) throw Interrupted{};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temporary = (slash == std::string::npos ? "" : folder) + ".qvflash-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail(path, "cannot be written in its folder (" + reason() + ")");
  try {
    write_all(fd, data.data(), data.size(), path);
    if (::fsync(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
    // mkostemp makes the file 0600; the file gets what a new file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    if (::close(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  // Without --force the name must still be free: link fails rather than replacing a
  // file that appeared meanwhile.
  const int done = overwrite ? ::rename(temporary.c_str(), path.c_str())
                             : ::link(temporary.c_str(), path.c_str());
  const int error = errno;
  if (!overwrite || done != 0) ::unlink(temporary.c_str());
  if (done != 0) {
    errno = error;
    fail(path, error == EEXIST ? "exists already (--force replaces it)"
                               : "cannot be written (" + reason() + ")");
  }
}

std::string backup_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The XDG base directories: a relative XDG_STATE_HOME is ignored, as if unset.
  std::string base = state != nullptr && state[0] == '/' ? state : home_folder() + "/.local/state";
  std::string folder = base + "/qvflash/backups";
  make_folders(folder);
  return folder;
}

std::string write_backup(int board_index, uint32_t chip_id, std::span<const uint8_t> data) {
  const std::string folder = backup_folder();
  char name[64];
  std::snprintf(name, sizeof(name), "board%d-%04X-%s", board_index, chip_id & 0xFFFF,
                utc_time(true).c_str());
  for (int n = 1; n < 1000; ++n) {
    // Appended in place: GCC 12 at -O3 sees a false overlap in "-" + std::to_string(n).
    std::string path = folder + "/" + name;
    if (n > 1) path.append(1, '-').append(std::to_string(n));
    path += ".bin";
    struct stat info;
    if (::lstat(path.c_str(), &info) == 0) continue;
    write_whole_file(path, data, false);
    return path;
  }
  fail(folder, "no free backup name");
}

}  // namespace qvcli
