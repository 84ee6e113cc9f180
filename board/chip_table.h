// The flash chips the tool knows, from their datasheets: identification bytes, size,
// erase sector and the erase and program times. The command line sizes its reads and
// plans its writes from this table, and the window refuses an image that cannot fit.
// The emulator keeps a table of its own; the two are written apart on purpose, so that
// each checks the other.
#pragma once

#include <cstdint>
#include <span>

namespace qvflash {

struct ChipInfo {
  const char* name;
  uint8_t manufacturer;  // first identification byte (address 0)
  uint8_t device;        // second identification byte (address 1)
  uint32_t size;         // bytes
  uint32_t sector_size;  // bytes erased by one sector erase
  // Datasheet figures, typical and maximum. The typical ones estimate and choose
  // between sector and chip erase; the maximum ones are the time-outs.
  uint32_t program_us_typical;
  uint32_t program_us_max;
  uint32_t sector_erase_ms_typical;
  uint32_t sector_erase_ms_max;
  uint32_t chip_erase_ms_typical;
  uint32_t chip_erase_ms_max;

  uint16_t id() const { return static_cast<uint16_t>(manufacturer << 8 | device); }
  uint32_t sectors() const { return size / sector_size; }
};

std::span<const ChipInfo> known_chips();

// The chip with this identification (manufacturer * 256 + device); null when unknown.
const ChipInfo* find_chip(uint32_t chip_id);

}  // namespace qvflash
