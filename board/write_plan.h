// The smart write's plan: the least erasing and programming that leaves the chip
// holding the image, and everything of the chip beyond the image as it was.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "board/chip_table.h"

namespace qvflash {

struct WritePlan {
  bool equal = false;       // the chip already holds the image: nothing to do
  bool chip_erase = false;  // one chip erase instead of the sector erases below
  uint32_t sector_size = 0;
  std::vector<uint32_t> erase_sectors;  // start addresses of the sectors to erase
  // What the whole chip holds once written: the image, then the chip's own bytes.
  std::vector<uint8_t> target;
  uint32_t image_size = 0;
  uint32_t program_bytes = 0;  // bytes to program in all
  uint32_t restore_bytes = 0;  // of those, bytes beyond the image put back after an erase
  uint64_t estimate_us = 0;    // datasheet typical times of the erases and programs

  uint32_t erased_sector_count() const;
  // Whether the sector starting at this address is erased (by its own erase or the chip's).
  bool erases(uint32_t sector_address) const;
};

// current is the whole chip as read; image must not be longer. timing gives the sector
// size and the datasheet times (for a chip the tool does not know: one sector of the
// whole size and the slowest known times).
WritePlan plan_write(const ChipInfo& timing, std::span<const uint8_t> current,
                     std::span<const uint8_t> image);

}  // namespace qvflash
