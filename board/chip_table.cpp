#include "board/chip_table.h"

namespace qvflash {
namespace {

constexpr uint32_t kKiB = 1024;

// SST39SF010A/020A/040 (one datasheet for the family): byte program 14 us typical,
// 20 us maximum; sector erase (4 KiB) 18 ms typical, 25 ms maximum; chip erase 70 ms
// typical, 100 ms maximum.
// Am29F040B: byte program 7 us typical, 300 us maximum; sector erase (64 KiB) 1 s
// typical, 8 s maximum; chip erase 8 s typical, and no maximum of its own, so eight
// sectors at their maximum, 64 s.
// MX29F040: the same organisation and the same embedded algorithms as the Am29F040B;
// its datasheet's figures lie within the AMD part's, which are taken as the bounds.
constexpr ChipInfo kChips[] = {
    // name         maker device  size        sector    program_us  sector_ms    chip_ms
    {"SST39SF010A", 0xBF, 0xB5, 128 * kKiB, 4 * kKiB, 14, 20, 18, 25, 70, 100},
    {"SST39SF020A", 0xBF, 0xB6, 256 * kKiB, 4 * kKiB, 14, 20, 18, 25, 70, 100},
    {"SST39SF040", 0xBF, 0xB7, 512 * kKiB, 4 * kKiB, 14, 20, 18, 25, 70, 100},
    {"Am29F040B", 0x01, 0xA4, 512 * kKiB, 64 * kKiB, 7, 300, 1000, 8000, 8000, 64000},
    {"MX29F040", 0xC2, 0xA4, 512 * kKiB, 64 * kKiB, 7, 300, 1000, 8000, 8000, 64000},
};

}  // namespace

std::span<const ChipInfo> known_chips() { return kChips; }

const ChipInfo* find_chip(uint32_t chip_id) {
  for (const ChipInfo& chip : kChips) {
    if (chip.id() == chip_id) return &chip;
  }
  return nullptr;
}

}  // namespace qvflash
