// The tool's chip table and the emulator's are written apart on purpose; here they are
// held against each other, and every row's datasheet figures against themselves.
#include "board/flash/chip_table.h"

#include <algorithm>
#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "sim/vorniq_sim.h"

namespace {

using qvflash::ChipInfo;
using qvflash::Duration;

// The two tables hold the same chips: every row of either has its row in the other, with
// the same name, ID, size and sector size. A chip in one table only would be one the
// tool cannot size, or one whose behaviour no test of the tool meets.
TEST(flash_chip_table, holds_the_chips_of_the_emulators_table_and_no_other) {
  std::vector<vsim_chip> emulated;
  vsim_chip row{};
  for (uint32_t index = 0; vsim_chip_info(index, &row) == 0; ++index) emulated.push_back(row);
  for (const ChipInfo& chip : qvflash::known_chips()) {
    SCOPED_TRACE(chip.name);
    const auto same_id = std::find_if(emulated.begin(), emulated.end(), [&](const vsim_chip& e) {
      return e.manufacturer == chip.manufacturer && e.device == chip.device;
    });
    ASSERT_NE(same_id, emulated.end()) << "the emulator has no chip " << std::hex << chip.id();
    EXPECT_STREQ(same_id->name, chip.name);
    EXPECT_EQ(same_id->size, chip.size);
    EXPECT_EQ(same_id->sector_size, chip.sector_size);
  }
  for (const vsim_chip& chip : emulated) {
    SCOPED_TRACE(chip.name);
    const qvflash::ChipInfo* known = qvflash::find_chip(chip.manufacturer * 256u + chip.device);
    ASSERT_NE(known, nullptr) << "the tool's table has no chip " << chip.name;
    EXPECT_STREQ(known->name, chip.name);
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
  // The figures for a chip the tool does not know: the Am29F040B's, but for the sector
  // erase, whose longest is the AT49F040's one sector, the whole chip.
  EXPECT_EQ(slowest.chip_erase_ms.max, 64000u);
  EXPECT_EQ(slowest.sector_erase_ms.max, 10000u);
  EXPECT_EQ(slowest.program_us.typical, 7u);
}

}  // namespace
