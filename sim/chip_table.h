// The flash chip models the emulator knows, one const row per part.
#ifndef VSIM_CHIP_TABLE_H
#define VSIM_CHIP_TABLE_H

#include <cstdint>
#include <span>
#include <string_view>

namespace vsim {

// One byte-wide flash part as its datasheet describes it. Every size is a power of two,
// so an address wraps at the chip's size with a mask, as the chip's address lines do.
struct ChipModel {
  const char* name;
  uint8_t manufacturer;   // read at address 0 in identification mode
  uint8_t device;         // read at address 1 in identification mode
  uint32_t size;          // bytes
  uint32_t command_mask;  // address lines the chip decodes in a command cycle
  uint32_t sector_size;   // bytes erased by the sector-erase command; the size: no such command

  bool erases_sectors() const { return sector_size < size; }
};

std::span<const ChipModel> chip_table();

// The row named name (exact spelling), or null.
const ChipModel* find_chip(std::string_view name);

// The chip a board has when its configuration names none.
const ChipModel& default_chip();

}  // namespace vsim

#endif
