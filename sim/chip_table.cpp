#include "sim/chip_table.h"

namespace vsim {
namespace {

constexpr uint32_t kKiB = 1024;

// SST decodes A14..A0 in a command cycle (the datasheets give the addresses as 5555H and
// 2AAAH with A18..A15 "don't care"); the AMD and Macronix x8 parts decode A10..A0 only
// (555h and 2AAh), so the tool's 0x5555 and 0x2AAA reach them as 0x555 and 0x2AA.
// SST erases 4 KiB sectors, the two 29F040 parts 64 KiB ones, the Am29F010B 16 KiB ones
// (eight sectors of its 128 KiB). The AT49F040 (Atmel; A14..A0 as SST) erases only the
// whole chip: its one "sector" is the chip, and it has no sector-erase command.
constexpr ChipModel kChips[] = {
    // name           manufacturer device  size        command  sector
    {"SST39SF010A", 0xBF, 0xB5, 128 * kKiB, 0x7FFF, 4 * kKiB},
    {"SST39SF020A", 0xBF, 0xB6, 256 * kKiB, 0x7FFF, 4 * kKiB},
    {"SST39SF040", 0xBF, 0xB7, 512 * kKiB, 0x7FFF, 4 * kKiB},
    {"Am29F040B", 0x01, 0xA4, 512 * kKiB, 0x07FF, 64 * kKiB},
    {"MX29F040", 0xC2, 0xA4, 512 * kKiB, 0x07FF, 64 * kKiB},
    {"Am29F010B", 0x01, 0x20, 128 * kKiB, 0x07FF, 16 * kKiB},
    {"AT49F040", 0x1F, 0x13, 512 * kKiB, 0x7FFF, 512 * kKiB},
};

}  // namespace

std::span<const ChipModel> chip_table() { return kChips; }

const ChipModel* find_chip(std::string_view name) {
  for (const ChipModel& chip : kChips) {
    if (name == chip.name) return &chip;
  }
  return nullptr;
}

const ChipModel& default_chip() { return kChips[2]; }

}  // namespace vsim
