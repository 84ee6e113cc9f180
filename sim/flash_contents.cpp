#include "sim/flash_contents.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/mapping_guard.h"

namespace vsim {
namespace {

constexpr uint8_t kErased = 0xFF;

std::string describe(const std::string& file, const char* what) {
  return file + ": " + what + ": " + std::strerror(errno);
}

// mkdir -p for the folders above file. The state folder holds one user's boards, hence 0700
// as the XDG base-directory rules ask.
bool make_parent_folders(const std::string& file, std::string& error) {
  for (size_t slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    std::string folder = file.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      error = describe(folder, "cannot create the folder");
      return false;
    }
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t done = ::write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    data += done;
    size -= static_cast<size_t>(done);
  }
  return true;
}

}  // namespace

FlashContents::FlashContents(const ChipModel& chip, std::string file, bool create_folders)
    : chip_(chip), file_(std::move(file)), create_folders_(create_folders) {
  if (in_memory()) {
    memory_.assign(chip_.size, kErased);
    cells_ = memory_.data();
  }
}

FlashContents::~FlashContents() { release(); }

bool FlashContents::open_existing(int flags, int& fd, std::string& error) {
  fd = ::open(file_.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    error = describe(file_, "cannot open the contents file");
    return false;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    error = file_ + ": the contents file is not a regular file";
  } else if (status.st_size != static_cast<off_t>(chip_.size)) {
    error = file_ + ": the contents file holds " + std::to_string(status.st_size) +
            " bytes, but a " + chip_.name + " holds " + std::to_string(chip_.size) +
            "; the board stays closed and the file is left as it is";
  } else {
    return true;
  }
  ::close(fd);
  fd = -1;
  return false;
}

// The file appears under its name only once it is whole: it is filled under a temporary
// name and then linked into place, so that a process killed halfway leaves no short file
// that would later be refused for its size.
bool FlashContents::create_erased(std::string& error) {
  if (create_folders_ && !make_parent_folders(file_, error)) return false;
  std::string temporary = file_ + ".XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = describe(file_, "cannot create the contents file");
    return false;
  }
  std::vector<uint8_t> erased(chip_.size, kErased);
  bool written = write_all(fd, erased.data(), erased.size());
  if (!written) error = describe(file_, "cannot fill the new contents file");
  ::close(fd);
  if (written && ::link(temporary.c_str(), file_.c_str()) != 0 && errno != EEXIST) {
    // Some file systems have no hard links; a rename does the same minus the race with a
    // second process creating the file at the same moment.
    if (::rename(temporary.c_str(), file_.c_str()) != 0) {
      error = describe(file_, "cannot create the contents file");
      written = false;
    }
  }
  ::unlink(temporary.c_str());
  return written;
}

AcquireResult FlashContents::acquire(std::string& error) {
  if (in_memory() || fd_ >= 0) return AcquireResult::Ok;
  if (::access(file_.c_str(), F_OK) != 0 && errno == ENOENT && !create_erased(error)) {
    return AcquireResult::FileError;
  }
  int fd = -1;
  if (!open_existing(O_RDWR, fd, error)) return AcquireResult::FileError;
  // The lock belongs to this open file description: a second process (or a second board of
  // this one naming the same file) gets its own and is refused.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool busy = errno == EWOULDBLOCK;
    error = busy ? file_ + ": the contents file is in use by another process"
                 : describe(file_, "cannot lock the contents file");
    ::close(fd);
    return busy ? AcquireResult::InUse : AcquireResult::FileError;
  }
  void* map = ::mmap(nullptr, chip_.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    error = describe(file_, "cannot map the contents file");
    ::close(fd);
    return AcquireResult::FileError;
  }
  fd_ = fd;
  cells_ = static_cast<uint8_t*>(map);
  return AcquireResult::Ok;
}

void FlashContents::guard(uint32_t position, FastRead* fast, std::string line) {
  if (in_memory() || fd_ < 0) return;
  if (guarded_position_ >= 0) unwatch_mapping(static_cast<uint32_t>(guarded_position_));
  guard_line_ = std::move(line);
  guarded_position_ = position;
  watch_mapping(position, cells_, chip_.size, fast, guard_line_);
}

bool FlashContents::lost() const {
  return guarded_position_ >= 0 && mapping_lost(static_cast<uint32_t>(guarded_position_));
}

bool FlashContents::size_changed() const {
  if (in_memory() || fd_ < 0) return false;
  struct stat status {};
  return ::fstat(fd_, &status) == 0 && status.st_size != static_cast<off_t>(chip_.size);
}

void FlashContents::release() {
  if (in_memory() || fd_ < 0) return;
  if (guarded_position_ >= 0) {
    // Before the unmap: from here on a fault at these addresses is no longer ours.
    unwatch_mapping(static_cast<uint32_t>(guarded_position_));
    guarded_position_ = -1;
  }
  ::munmap(cells_, chip_.size);
  // No LOCK_UN before the close: a child forked while the board was open shares this open
  // file description, and an explicit unlock there would drop the parent's lock too.
  ::close(fd_);
  fd_ = -1;
  cells_ = nullptr;
}

bool FlashContents::peek(uint32_t address, uint8_t* out, uint32_t count) {
  if (address > chip_.size || count > chip_.size - address) return false;
  if (count == 0) return true;
  if (cells_ != nullptr) {
    std::memcpy(out, cells_ + address, count);
    return true;
  }
  std::string ignored;
  int fd = -1;
  if (!open_existing(O_RDONLY, fd, ignored)) return false;
  bool done = ::pread(fd, out, count, address) == static_cast<ssize_t>(count);
  ::close(fd);
  return done;
}

bool FlashContents::poke(uint32_t address, const uint8_t* data, uint32_t count) {
  if (address > chip_.size || count > chip_.size - address) return false;
  if (count == 0) return true;
  if (cells_ != nullptr) {
    std::memcpy(cells_ + address, data, count);
    return true;
  }
  std::string ignored;
  if (::access(file_.c_str(), F_OK) != 0 && errno == ENOENT && !create_erased(ignored))
    return false;
  int fd = -1;
  if (!open_existing(O_RDWR, fd, ignored)) return false;
  bool done = ::pwrite(fd, data, count, address) == static_cast<ssize_t>(count);
  ::close(fd);
  return done;
}

}  // namespace vsim
