#include "board/flash/chip_table.h"

namespace qvflash {
namespace {

constexpr uint32_t kKiB = 1024;

// SST39SF010A/020A/040 (one datasheet for the family): byte program 14 us typical,
// 20 us maximum; sector erase (4 KiB) 18 ms typical, 25 ms maximum; chip erase 70 ms
// typical, 100 ms maximum.
constexpr ChipTimes kSst39sfTimes = {.program_us = {.typical = 14, .max = 20},
                                     .sector_erase_ms = {.typical = 18, .max = 25},
                                     .chip_erase_ms = {.typical = 70, .max = 100}};
// Am29F040B: byte program 7 us typical, 300 us maximum; sector erase (64 KiB) 1 s
// typical, 8 s maximum; chip erase 8 s typical, and no maximum of its own, so eight
// sectors at their maximum, 64 s.
// MX29F040: the same organisation and the same embedded algorithms as the Am29F040B;
// its datasheet's figures lie within the AMD part's, which are taken as the bounds.
constexpr ChipTimes kAm29f040Times = {.program_us = {.typical = 7, .max = 300},
                                      .sector_erase_ms = {.typical = 1000, .max = 8000},
                                      .chip_erase_ms = {.typical = 8000, .max = 64000}};

// Am29F010B: the Am29F040B's embedded algorithms on eight 16 KiB sectors; byte program
// 7 us typical, 300 us maximum; sector erase 1 s typical, 8 s maximum; chip erase 8 s
// typical and, as for the Am29F040B, no maximum of its own: eight sectors at theirs.
constexpr ChipTimes kAm29f010Times = {.program_us = {.typical = 7, .max = 300},
                                      .sector_erase_ms = {.typical = 1000, .max = 8000},
                                      .chip_erase_ms = {.typical = 8000, .max = 64000}};
// AT49F040: no sector erase, the whole chip in one erase cycle of 10 s; byte program
// 50 us. The datasheet gives the one figure of each, taken as typical and maximum. Its
// one sector is the whole chip, so every write that erases plans the chip erase.
constexpr ChipTimes kAt49f040Times = {.program_us = {.typical = 50, .max = 50},
                                      .sector_erase_ms = {.typical = 10000, .max = 10000},
                                      .chip_erase_ms = {.typical = 10000, .max = 10000}};

constexpr ChipInfo kChips[] = {
    {.name = "SST39SF010A",
     .manufacturer = 0xBF,
     .device = 0xB5,
     .size = 128 * kKiB,
     .sector_size = 4 * kKiB,
     .times = kSst39sfTimes},
    {.name = "SST39SF020A",
     .manufacturer = 0xBF,
     .device = 0xB6,
     .size = 256 * kKiB,
     .sector_size = 4 * kKiB,
     .times = kSst39sfTimes},
    {.name = "SST39SF040",
     .manufacturer = 0xBF,
     .device = 0xB7,
     .size = 512 * kKiB,
     .sector_size = 4 * kKiB,
     .times = kSst39sfTimes},
    {.name = "Am29F040B",
     .manufacturer = 0x01,
     .device = 0xA4,
     .size = 512 * kKiB,
     .sector_size = 64 * kKiB,
     .times = kAm29f040Times},
    {.name = "MX29F040",
     .manufacturer = 0xC2,
     .device = 0xA4,
     .size = 512 * kKiB,
     .sector_size = 64 * kKiB,
     .times = kAm29f040Times},
    {.name = "Am29F010B",
     .manufacturer = 0x01,
     .device = 0x20,
     .size = 128 * kKiB,
     .sector_size = 16 * kKiB,
     .times = kAm29f010Times},
    {.name = "AT49F040",
     .manufacturer = 0x1F,
     .device = 0x13,
     .size = 512 * kKiB,
     .sector_size = 512 * kKiB,
     .times = kAt49f040Times},
};

void keep_slower(Duration& slowest, const Duration& figure) {
  if (figure.max > slowest.max) slowest = figure;
}

}  // namespace

std::span<const ChipInfo> known_chips() { return kChips; }

const ChipInfo* find_chip(uint32_t chip_id) {
  for (const ChipInfo& chip : kChips) {
    if (chip.id() == chip_id) return &chip;
  }
  return nullptr;
}

ChipTimes slowest_times() {
  ChipTimes slowest{};
  for (const ChipInfo& chip : kChips) {
    keep_slower(slowest.program_us, chip.times.program_us);
    keep_slower(slowest.sector_erase_ms, chip.times.sector_erase_ms);
    keep_slower(slowest.chip_erase_ms, chip.times.chip_erase_ms);
  }
  return slowest;
}

}  // namespace qvflash
