// The write plan's order on a chip of four 4-byte sectors: which sectors are erased,
// what the chip holds after the erases (what the programs start from), and how far the
// final verify must reach.
#include "board/flash/write_plan.h"

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Sector erases cheap next to a chip erase, unless chip_erase_cheap.
qvflash::ChipTimes times(bool chip_erase_cheap) {
  return {.program_us = {.typical = 10, .max = 20},
          .sector_erase_ms = {.typical = chip_erase_cheap ? 100u : 1u, .max = 200},
          .chip_erase_ms = {.typical = chip_erase_cheap ? 1u : 100u, .max = 200}};
}

struct Case {
  const char* name;
  Bytes image;
  uint32_t sector_size;
  bool chip_erase_cheap;
  std::vector<uint32_t> erase_sectors;
  bool chip_erase;
  Bytes after_erase;
  uint32_t verify_size;
};

const Bytes kChip = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                     0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr uint8_t F = 0xFF;

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class flash_write_plan : public testing::TestWithParam<Case> {};

TEST_P(flash_write_plan, erases_programs_and_verifies_what_it_touched) {
  const Case& c = GetParam();
  const qvflash::WritePlan plan =
      qvflash::plan_write(times(c.chip_erase_cheap), c.sector_size, kChip, c.image);
  EXPECT_EQ(plan.erase_sectors, c.erase_sectors);
  EXPECT_EQ(plan.chip_erase, c.chip_erase);
  EXPECT_EQ(plan.after_erase(kChip), c.after_erase);
  EXPECT_EQ(plan.verify_size, c.verify_size);
  // The target: the image, then the chip's own bytes.
  Bytes target = kChip;
  std::copy(c.image.begin(), c.image.end(), target.begin());
  EXPECT_EQ(plan.target, target);
}

INSTANTIATE_TEST_SUITE_P(
    cases, flash_write_plan,
    testing::Values(
        Case{"equal", {0x00, 0x11}, 4, false, {}, false, kChip, 2},
        // 0x11 -> 0x10 only clears a bit: programmed over, nothing erased.
        Case{"bits_cleared_only", {0x00, 0x10}, 4, false, {}, false, kChip, 2},
        // Byte 5 needs a set bit: sector 1 is erased, and the verify covers all of it,
        // bytes 6 and 7 programmed back included.
        Case{"one_sector_erase",
             {0x00, 0x11, 0x22, 0x33, 0x44, 0x57},
             4,
             false,
             {4},
             false,
             {0x00, 0x11, 0x22, 0x33, F, F, F, F, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
             8},
        // Sector 0 erased; the image ends in sector 1, where it only clears bits.
        Case{"image_beyond_the_erased_sector",
             {0xFF, 0x11, 0x22, 0x33, 0x44, 0x44},
             4,
             false,
             {0},
             false,
             {F, F, F, F, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF},
             6},
        Case{"chip_erase", {0xFF}, 4, true, {}, true, Bytes(16, F), 16},
        // A chip the tool does not know: one sector of the whole chip.
        Case{"one_sector_chip", {0xFF}, 16, false, {}, true, Bytes(16, F), 16}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A write of parts of the chip: a patch in the middle of sector 1 that needs an erase.
// The erase takes the sector; its other bytes are the chip's own, programmed back and
// counted as such, and the verify reads that sector only, not the chip from 0.
TEST(flash_write_plan, a_patch_between_holes_erases_its_sector_and_puts_back_the_rest) {
  Bytes target = kChip;
  Bytes own(kChip.size(), 0);
  target[5] = 0x57;  // 0x55 -> 0x57 sets a bit
  own[5] = 1;
  const qvflash::WritePlan plan = qvflash::plan_changes(times(false), 4, kChip, target, own);
  EXPECT_EQ(plan.erase_sectors, (std::vector<uint32_t>{4}));
  EXPECT_EQ(plan.target, target);
  EXPECT_EQ(plan.program_bytes, 4u);
  EXPECT_EQ(plan.restore_bytes, 3u);  // 0x44, 0x66 and 0x77 of the chip's own
  EXPECT_EQ(plan.verify_start, 4u);
  EXPECT_EQ(plan.verify_size, 8u);
  // The same patch as an image from 0 owns bytes 0 to 5: only 6 and 7 are put back.
  const Bytes image(target.begin(), target.begin() + 6);
  const qvflash::WritePlan from_zero = qvflash::plan_write(times(false), 4, kChip, image);
  EXPECT_EQ(from_zero.restore_bytes, 2u);
  EXPECT_EQ(from_zero.verify_start, 0u);
}

}  // namespace
