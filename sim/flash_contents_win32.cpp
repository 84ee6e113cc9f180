// A board's contents file on Windows: mapped with CreateFileMapping and MapViewOfFile while
// the board is open. The lock is the open itself: the file is opened for reading and
// writing with read sharing only, so a second process (or a second board naming the same
// file) is refused with a sharing violation, and nobody can write or cut the file while it
// is mapped.
#include <windows.h>

#include <cstring>

#include "sim/flash_contents.h"
#include "sim/mapping_guard.h"

namespace vsim {
namespace {

constexpr uint8_t kErased = 0xFF;

std::string system_message(DWORD code) {
  char text[512] = "";
  DWORD length = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, code, 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    text[--length] = '\0';
  std::string message = length > 0 ? text : "error";
  return message + " (error " + std::to_string(code) + ")";
}

std::string describe(const std::string& file, const char* what) {
  return file + ": " + what + ": " + system_message(::GetLastError());
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// mkdir -p for the folders above file ("C:\Users\op\AppData\Local\qvflash\board0.bin").
// The drive ("C:") and a share's server ("\\server\share") are not folders to create.
bool make_parent_folders(const std::string& file, std::string& error) {
  size_t start = 1;
  if (file.size() >= 2 && file[1] == ':') start = 3;
  for (size_t at = start; at < file.size(); ++at) {
    if (!is_separator(file[at])) continue;
    std::string folder = file.substr(0, at);
    if (!::CreateDirectoryA(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      error = describe(folder, "cannot create the folder");
      return false;
    }
  }
  return true;
}

bool write_all(HANDLE file, const uint8_t* data, size_t size) {
  while (size > 0) {
    DWORD done = 0;
    DWORD chunk = size > 0x10000000u ? 0x10000000u : static_cast<DWORD>(size);
    if (!::WriteFile(file, data, chunk, &done, nullptr) || done == 0) return false;
    data += done;
    size -= done;
  }
  return true;
}

// False only when the file (or a folder above it) is not there; true when it is, or when
// it cannot be told, and the open then says why.
bool exists(const std::string& file) {
  if (::GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD code = ::GetLastError();
  return code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND;
}

// One positioned read or write of a file that is not acquired.
bool transfer(HANDLE file, uint32_t address, void* data, uint32_t count, bool writing) {
  OVERLAPPED at{};
  at.Offset = address;
  DWORD done = 0;
  BOOL ok = writing ? ::WriteFile(file, data, count, &done, &at)
                    : ::ReadFile(file, data, count, &done, &at);
  return ok && done == count;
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

bool FlashContents::open_existing(bool for_writing, void*& handle, std::string& error) {
  // A reader lets the holder go on writing; a writer lets others only read.
  HANDLE file =
      ::CreateFileA(file_.c_str(), for_writing ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                    for_writing ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = ::GetLastError() == ERROR_SHARING_VIOLATION
                ? file_ + ": the contents file is in use by another process"
                : describe(file_, "cannot open the contents file");
    return false;
  }
  LARGE_INTEGER size{};
  if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size)) {
    error = file_ + ": the contents file is not a regular file";
  } else if (size.QuadPart != static_cast<LONGLONG>(chip_.size)) {
    error = file_ + ": the contents file holds " + std::to_string(size.QuadPart) +
            " bytes, but a " + chip_.name + " holds " + std::to_string(chip_.size) +
            "; the board stays closed and the file is left as it is";
  } else {
    handle = file;
    return true;
  }
  ::CloseHandle(file);
  return false;
}

// The file appears under its name only once it is whole: it is filled under a temporary
// name and then moved into place (never over a file another process made meanwhile).
bool FlashContents::create_erased(std::string& error) {
  if (create_folders_ && !make_parent_folders(file_, error)) return false;
  std::string temporary = file_ + "." + std::to_string(::GetCurrentProcessId()) + "-" +
                          std::to_string(reinterpret_cast<uintptr_t>(this) & 0xFFFFFF) + ".tmp";
  HANDLE file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = describe(file_, "cannot create the contents file");
    return false;
  }
  std::vector<uint8_t> erased(chip_.size, kErased);
  bool written = write_all(file, erased.data(), erased.size());
  if (!written) error = describe(file_, "cannot fill the new contents file");
  ::CloseHandle(file);
  if (written && !::MoveFileExA(temporary.c_str(), file_.c_str(), MOVEFILE_WRITE_THROUGH) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    error = describe(file_, "cannot create the contents file");
    written = false;
  }
  ::DeleteFileA(temporary.c_str());
  return written;
}

AcquireResult FlashContents::acquire(std::string& error) {
  if (in_memory() || handle_ != nullptr) return AcquireResult::Ok;
  if (!exists(file_) && !create_erased(error)) return AcquireResult::FileError;
  void* file = nullptr;
  if (!open_existing(true, file, error)) {
    return error.ends_with("in use by another process") ? AcquireResult::InUse
                                                        : AcquireResult::FileError;
  }
  HANDLE mapping = ::CreateFileMappingA(file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
  void* view =
      mapping != nullptr ? ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, chip_.size) : nullptr;
  if (view == nullptr) {
    error = describe(file_, "cannot map the contents file");
    if (mapping != nullptr) ::CloseHandle(mapping);
    ::CloseHandle(file);
    return AcquireResult::FileError;
  }
  handle_ = file;
  mapping_ = mapping;
  cells_ = static_cast<uint8_t*>(view);
  return AcquireResult::Ok;
}

// Nobody can cut the file short while it is open here (see the top of this file), so
// there is no fault to catch; the guard keeps its bookkeeping only.
void FlashContents::guard(uint32_t position, FastRead* fast, std::string line) {
  if (in_memory() || handle_ == nullptr) return;
  if (guarded_position_ >= 0) unwatch_mapping(static_cast<uint32_t>(guarded_position_));
  guard_line_ = std::move(line);
  guarded_position_ = position;
  watch_mapping(position, cells_, chip_.size, fast, guard_line_);
}

bool FlashContents::lost() const {
  return guarded_position_ >= 0 && mapping_lost(static_cast<uint32_t>(guarded_position_));
}

bool FlashContents::size_changed() const {
  if (in_memory() || handle_ == nullptr) return false;
  LARGE_INTEGER size{};
  return ::GetFileSizeEx(handle_, &size) && size.QuadPart != static_cast<LONGLONG>(chip_.size);
}

void FlashContents::release() {
  if (in_memory() || handle_ == nullptr) return;
  if (guarded_position_ >= 0) {
    unwatch_mapping(static_cast<uint32_t>(guarded_position_));
    guarded_position_ = -1;
  }
  ::UnmapViewOfFile(cells_);
  ::CloseHandle(mapping_);
  ::CloseHandle(handle_);
  mapping_ = nullptr;
  handle_ = nullptr;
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
  void* file = nullptr;
  if (!open_existing(false, file, ignored)) return false;
  bool done = transfer(file, address, out, count, false);
  ::CloseHandle(file);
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
  if (!exists(file_) && !create_erased(ignored)) return false;
  void* file = nullptr;
  if (!open_existing(true, file, ignored)) return false;
  bool done = transfer(file, address, const_cast<uint8_t*>(data), count, true);
  ::CloseHandle(file);
  return done;
}

}  // namespace vsim
