#include "cli/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  throw RunError{kFileError, path + ": " + what, "file_error"};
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

std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  throw RunError{kFileError, "the home folder is not known (HOME is not set)", "file_error"};
}

// The image opened for reading, a regular file; the caller closes it. Non-blocking, so
// that a FIFO or a device named by mistake never holds the tool up before it is refused.
int open_image(const std::string& path, struct stat& info) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail(path, "cannot be opened (" + reason() + ")");
  if (::fstat(fd, &info) != 0) {
    const std::string why = reason();
    ::close(fd);
    fail(path, "cannot be read (" + why + ")");
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    fail(path, "is not a regular file");
  }
  return fd;
}

}  // namespace

namespace {

// What is left of fd, at most limit bytes; an empty or a longer one is refused. name is
// what messages call it.
std::vector<uint8_t> read_to_end(int fd, const std::string& name, uint64_t reserve, uint64_t limit,
                                 bool* too_large) {
  std::vector<uint8_t> data;
  data.reserve(static_cast<size_t>(std::min(reserve, limit) + 1));
  uint8_t chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail(name, "cannot be read (" + reason() + ")");
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
    if (data.size() > limit) {
      if (too_large != nullptr) *too_large = true;
      fail(name, "is larger than " + std::to_string(limit) + " bytes: no chip is that large");
    }
  }
  if (data.empty()) fail(name, "is empty: no logic image");
  return data;
}

// Refuses a standard input that can hold no image, without reading from it.
struct stat check_standard_input() {
  const std::string name = image_name("-");
  struct stat info;
  if (::fstat(STDIN_FILENO, &info) != 0) fail(name, "cannot be read (" + reason() + ")");
  // Nobody types an image: a terminal here is a forgotten pipe, not a wait for input.
  if (::isatty(STDIN_FILENO) != 0)
    fail(name, "is a terminal: pipe the image in (cat FILE | qvflash-cli ... -)");
  if (S_ISDIR(info.st_mode)) fail(name, "is a folder");
  return info;
}

std::vector<uint8_t> read_standard_input(uint64_t limit, bool* too_large) {
  const struct stat info = check_standard_input();
  const uint64_t reserve = S_ISREG(info.st_mode) ? static_cast<uint64_t>(info.st_size) : 0;
  return read_to_end(STDIN_FILENO, image_name("-"), reserve, limit, too_large);
}

}  // namespace

std::string image_name(const std::string& path) { return path == "-" ? "standard input" : path; }

void check_image_readable(const std::string& path) {
  if (path == "-") {
    check_standard_input();
    return;
  }
  struct stat info;
  ::close(open_image(path, info));
}

std::vector<uint8_t> read_image(const std::string& path, uint64_t limit, bool* too_large) {
  if (too_large != nullptr) *too_large = false;
  if (path == "-") return read_standard_input(limit, too_large);
  struct stat info;
  const int fd = open_image(path, info);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The size is read, not believed: a file whose size reads 0 may still have contents
  // (/proc), and one that grows while it is read is still cut at the limit.
  return read_to_end(fd, path, static_cast<uint64_t>(info.st_size), limit, too_large);
}

void hand_on_standard_input(std::span<const uint8_t> data) {
  const std::string name = "standard input for the workers";
  const int fd = ::memfd_create("qvflash-image", MFD_CLOEXEC);
  if (fd < 0) fail(name, "cannot be made (" + reason() + ")");
  try {
    write_all(fd, data.data(), data.size(), name);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (fd == STDIN_FILENO) {  // no standard input was open: the file took its place
    if (::fcntl(fd, F_SETFD, 0) != 0) fail(name, "cannot be made (" + reason() + ")");
    return;
  }
  const bool moved = ::dup2(fd, STDIN_FILENO) == STDIN_FILENO;
  ::close(fd);
  if (!moved) fail(name, "cannot be made (" + reason() + ")");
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
  // A FIFO's open waits for its reader; a stop signal ends that wait as it ends a write.
  int fd = -1;
  while ((fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR)
    if (stop != nullptr && stop->load()) throw Interrupted{};
  if (fd < 0) fail(path, "cannot be opened for writing (" + reason() + ")");
  try {
    write_all(fd, data.data(), data.size(), path, stop);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
}

// How an output is written: a new file beside it renamed over the name, or in place (a
// device or a FIFO). Refuses what write_whole_file would refuse, with its texts.
enum class OutputWay { new_file, in_place };

OutputWay output_way(const std::string& path, bool overwrite) {
  if (path.empty()) throw RunError{kFileError, "the output's name is empty"};
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return OutputWay::new_file;
  // Only a regular file may be replaced by the file written beside it. A device or a
  // FIFO (/dev/null, a pipe to another program) is written where it is: a rename over
  // its name would replace the device itself. A link is never replaced by a file.
  struct stat target = info;
  if (S_ISLNK(info.st_mode) && ::stat(path.c_str(), &target) != 0) target = info;
  if (S_ISDIR(target.st_mode)) fail(path, "is a folder");
  if (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode)) return OutputWay::in_place;
  if (S_ISLNK(info.st_mode)) fail(path, "is a symbolic link (name the file it leads to)");
  if (!S_ISREG(info.st_mode)) fail(path, "is not a regular file, a character device or a FIFO");
  if (!overwrite) fail(path, "exists already (--force replaces it)");
  return OutputWay::new_file;
}

// The folder a new file of path is made in, with a slash at its end ("" for the
// working folder).
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

void make_folder(const std::string& folder, mode_t mode) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
      fail(part, "the folder cannot be created (" + reason() + ")");
    if (slash == std::string::npos) break;
  }
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) fail(folder, "is not a folder");
}

void check_output(const std::string& path, bool overwrite) {
  // Standard output and this process's own descriptors are written as they are.
  if (path == "-" || named_descriptor(path) >= 0) return;
  if (output_way(path, overwrite) == OutputWay::in_place) return;
  // The new file is made in the name's folder, which must be there and writable.
  const std::string folder = folder_of(path);
  const std::string where = folder.empty() ? "." : folder;
  if (::access(where.c_str(), W_OK | X_OK) != 0)
    fail(path, "cannot be written in its folder (" + reason() + ")");
}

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
  if (output_way(path, overwrite) == OutputWay::in_place) {
    write_in_place(path, data, stop);
    return;
  }
  if (stop != nullptr && stop->load()) throw Interrupted{};
  const std::string folder = folder_of(path);
  std::string temporary = folder + ".qvflash-XXXXXX";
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

std::string backup_folder(bool create) {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The XDG base directories: a relative XDG_STATE_HOME is ignored, as if unset.
  std::string base = state != nullptr && state[0] == '/' ? state : home_folder() + "/.local/state";
  std::string folder = base + "/qvflash/backups";
  if (create) make_folder(folder, 0700);
  return folder;
}

}  // namespace qvcli
