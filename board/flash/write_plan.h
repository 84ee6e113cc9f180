// The smart write's plan: the least erasing and programming that leaves the chip
// holding the image, and everything of the chip beyond the image as it was; and the
// order it is carried out in: the erases, then the programs of every byte the erased
// chip does not already hold, then a verify of all that was touched.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "board/flash/chip_table.h"

namespace qvflash {

struct WritePlan {
  bool equal = false;       // the chip already holds the image: nothing to do
  bool chip_erase = false;  // one chip erase instead of the sector erases below
  uint32_t sector_size = 0;
  std::vector<uint32_t> erase_sectors;  // start addresses of the sectors to erase
  // What the whole chip holds once written: the image's bytes, and the chip's own bytes
  // around and between them.
  std::vector<uint8_t> target;
  // One byte an address: 1 where target holds the write's own byte (the image's, or an
  // erased region's 0xFF), 0 where it holds the chip's own.
  std::vector<uint8_t> own;
  uint32_t image_size = 0;     // one past the last byte of the write's own
  uint32_t program_bytes = 0;  // bytes to program in all
  uint32_t restore_bytes = 0;  // of those, the chip's own bytes put back after an erase
  uint64_t estimate_us = 0;    // datasheet typical times of the erases and programs
  // The bytes [verify_start, verify_size) that the final verify compares with target:
  // the image, and every erased sector, whose bytes of the chip's own were programmed
  // back.
  uint32_t verify_start = 0;
  uint32_t verify_size = 0;

  uint32_t erased_sector_count() const;
  // Whether the sector starting at this address is erased (by its own erase or the chip's).
  bool erases(uint32_t sector_address) const;
  // What the chip holds once the erases are done: current, with 0xFF in every erased
  // sector. The programs then write each byte where target differs from it.
  std::vector<uint8_t> after_erase(std::span<const uint8_t> current) const;
};

// current is the whole chip as read; image must not be longer. sector_size and times
// come from the chip table (for a chip the tool does not know: one sector of the whole
// size and slowest_times()).
WritePlan plan_write(const ChipTimes& times, uint32_t sector_size, std::span<const uint8_t> current,
                     std::span<const uint8_t> image);

// The same for a write of parts of the chip (an image of address ranges, a region):
// target is the whole chip as it must end, own (one byte an address) marks the bytes
// that are the write's own; every other byte of target is the chip's own, as current
// holds it, or as it was before a write that did not finish (its journal's bytes, which
// the chip may no longer hold): it is programmed where an erase takes it or where
// current differs, and verified.
WritePlan plan_changes(const ChipTimes& times, uint32_t sector_size,
                       std::span<const uint8_t> current, std::vector<uint8_t> target,
                       std::vector<uint8_t> own);

}  // namespace qvflash
