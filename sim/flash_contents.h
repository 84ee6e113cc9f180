// Where a board's flash cells live: in memory, or in a contents file mapped while the board
// is open, so that every program and erase lands in the file as it happens.
#ifndef VSIM_FLASH_CONTENTS_H
#define VSIM_FLASH_CONTENTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip_table.h"
#include "sim/fast_read.h"

namespace vsim {

enum class AcquireResult { Ok, InUse, FileError };

class FlashContents {
 public:
  // An empty file keeps the cells in memory, erased, for as long as this object lives.
  FlashContents(const ChipModel& chip, std::string file, bool create_folders);
  ~FlashContents();
  FlashContents(const FlashContents&) = delete;
  FlashContents& operator=(const FlashContents&) = delete;

  bool in_memory() const { return file_.empty(); }
  const std::string& file() const { return file_; }

  // Maps the contents file and takes its lock; a missing file is first created erased.
  // On failure error holds one line for standard error.
  AcquireResult acquire(std::string& error);
  void release();

  // The cells: always there in memory, and while acquired for a file.
  uint8_t* cells() { return cells_; }

  // From now until release, a fault on the acquired file's mapping (the file cut short by
  // another program) is caught: see mapping_guard.h. Nothing for memory contents.
  void guard(uint32_t position, FastRead* fast, std::string line);
  // True once such a fault has replaced the mapping with memory of no use.
  bool lost() const;
  // True when the acquired file no longer holds the chip's size: another program has made
  // it longer or shorter. One fstat, for the calls that are no per-byte read or program.
  bool size_changed() const;

  // Test access to the cells; for a file not acquired these read and write the file itself.
  bool peek(uint32_t address, uint8_t* out, uint32_t count);
  bool poke(uint32_t address, const uint8_t* data, uint32_t count);

 private:
#ifdef _WIN32
  // The file and its mapping while acquired (flash_contents_win32.cpp).
  bool open_existing(bool for_writing, void*& handle, std::string& error);
#else
  bool open_existing(int flags, int& fd, std::string& error);
#endif
  bool create_erased(std::string& error);

  const ChipModel& chip_;
  std::string file_;
  bool create_folders_;
  std::vector<uint8_t> memory_;
  uint8_t* cells_ = nullptr;
#ifdef _WIN32
  void* handle_ = nullptr;
  void* mapping_ = nullptr;
#else
  int fd_ = -1;
#endif
  int64_t guarded_position_ = -1;
  std::string guard_line_;  // read by the fault handler while guarded
};

}  // namespace vsim

#endif
