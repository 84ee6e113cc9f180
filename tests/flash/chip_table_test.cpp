// The tool's chip table and the emulator's are written apart on purpose; here they are
// held against each other, and every row's datasheet figures against themselves.
#include "board/flash/chip_table.h"

#include <array>

#include <gtest/gtest.h>

#include "sim/vorniq_sim.h"

namespace {

using qvflash::ChipInfo;
using qvflash::Duration;

// Every row the tool knows must be a chip the emulator models with the same ID, size and
// sector size. Rows only the emulator has (a test-only part) are allowed.
TEST(flash_chip_table, agrees_with_the_emulators_table) {
  for (const ChipInfo& chip : qvflash::known_chips()) {
    SCOPED_TRACE(chip.name);
    const vsim_chip* same_id = nullptr;
    vsim_chip row{};
    for (uint32_t index = 0; vsim_chip_info(index, &row) == 0; ++index) {
      if (row.manufacturer == chip.manufacturer && row.device == chip.device) {
        same_id = &row;
        break;
      }
    }
    ASSERT_NE(same_id, nullptr) << "the emulator has no chip " << std::hex << chip.id();
    EXPECT_STREQ(same_id->name, chip.name);
    EXPECT_EQ(same_id->size, chip.size);
    EXPECT_EQ(same_id->sector_size, chip.sector_size);
  }
}

TEST(flash_chip_table, every_row_is_sound) {
  for (const ChipInfo& chip : qvflash::known_chips()) {
    SCOPED_TRACE(chip.name);
    for (const Duration& figure :
         {chip.times.program_us, chip.times.sector_erase_ms, chip.times.chip_erase_ms}) {
      EXPECT_GT(figure.typical, 0u);
      EXPECT_LE(figure.typical, figure.max);
    }
    EXPECT_GT(chip.sector_size, 0u);
    EXPECT_EQ(chip.size % chip.sector_size, 0u);
    EXPECT_EQ(qvflash::find_chip(chip.id()), &chip);
  }
}

// The times for a chip the tool does not know: no time-out shorter than any known chip
// needs, and each typical the one its maximum belongs to.
TEST(flash_chip_table, slowest_times_cover_every_known_chip) {
  const qvflash::ChipTimes slowest = qvflash::slowest_times();
  const auto pairs = [](const qvflash::ChipTimes& times) {
    return std::array<Duration, 3>{times.program_us, times.sector_erase_ms, times.chip_erase_ms};
  };
  const std::array<Duration, 3> mine = pairs(slowest);
  for (size_t figure = 0; figure < mine.size(); ++figure) {
    SCOPED_TRACE(figure);
    bool from_a_row = false;
    for (const ChipInfo& chip : qvflash::known_chips()) {
      const Duration theirs = pairs(chip.times)[figure];
      EXPECT_GE(mine[figure].max, theirs.max) << chip.name;
      if (theirs.max == mine[figure].max && theirs.typical == mine[figure].typical)
        from_a_row = true;
    }
    EXPECT_TRUE(from_a_row);
  }
  // The figures the command line has always used for a chip it does not know.
  EXPECT_EQ(slowest.chip_erase_ms.max, 64000u);
  EXPECT_EQ(slowest.sector_erase_ms.max, 8000u);
  EXPECT_EQ(slowest.program_us.typical, 7u);
}

}  // namespace
