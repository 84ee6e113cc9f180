// The flash chips the tool knows, from their datasheets: identification bytes, size,
// erase sector and the erase and program times. The command line sizes its reads and
// plans its writes from this table, and the window refuses an image that cannot fit.
// The emulator keeps a table of its own; the two are written apart on purpose, so that
// each checks the other (a test compares them row by row).
#pragma once

#include <cstdint>
#include <span>

namespace qvflash {

// A datasheet figure: the typical time estimates and chooses between sector and chip
// erase; the maximum is the time-out.
struct Duration {
  uint32_t typical;
  uint32_t max;
};

struct ChipTimes {
  Duration program_us;       // one byte
  Duration sector_erase_ms;  // one sector
  Duration chip_erase_ms;    // the whole chip
};

struct ChipInfo {
  const char* name;
  uint8_t manufacturer;  // first identification byte (address 0)
  uint8_t device;        // second identification byte (address 1)
  uint32_t size;         // bytes
  uint32_t sector_size;  // bytes erased by one sector erase
  ChipTimes times;

  uint16_t id() const { return static_cast<uint16_t>(manufacturer << 8 | device); }
};

// Every row, for whoever walks the table (slowest_times, the tests).
std::span<const ChipInfo> known_chips();

// The chip with this identification (manufacturer * 256 + device); null when unknown.
const ChipInfo* find_chip(uint32_t chip_id);

// The times for a chip the tool does not know: of each figure, the known chips' pair
// with the longest maximum, so that no time-out is shorter than any known chip needs
// and the typical time stays that datasheet's own.
ChipTimes slowest_times();

}  // namespace qvflash
