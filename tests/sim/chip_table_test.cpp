// Every row of the chip table against the datasheets, and against the emulator itself.
#include <cstring>

#include "sim_fixture.h"

namespace {

// The identification bytes and sizes as the datasheets give them, written down apart from
// the table so that a slip in either shows.
struct Datasheet {
  const char* name;
  uint8_t manufacturer;
  uint8_t device;
  uint32_t size;
  uint32_t command_mask;
};

constexpr Datasheet kDatasheets[] = {
    {"SST39SF010A", 0xBF, 0xB5, 131072, 0x7FFF}, {"SST39SF020A", 0xBF, 0xB6, 262144, 0x7FFF},
    {"SST39SF040", 0xBF, 0xB7, 524288, 0x7FFF},  {"Am29F040B", 0x01, 0xA4, 524288, 0x07FF},
    {"MX29F040", 0xC2, 0xA4, 524288, 0x07FF},    {"Am29F010B", 0x01, 0x20, 131072, 0x07FF},
    {"AT49F040", 0x1F, 0x13, 524288, 0x7FFF},
};

using sim_chip_table = SimTest;

TEST_F(sim_chip_table, holds_the_datasheet_parts) {
  for (const Datasheet& part : kDatasheets) {
    SCOPED_TRACE(part.name);
    bool found = false;
    for (uint32_t row = 0; row < vsim_chip_count(); ++row) {
      vsim_chip chip{};
      ASSERT_EQ(vsim_chip_info(row, &chip), 0);
      if (std::strcmp(chip.name, part.name) != 0) continue;
      found = true;
      EXPECT_EQ(chip.manufacturer, part.manufacturer);
      EXPECT_EQ(chip.device, part.device);
      EXPECT_EQ(chip.size, part.size);
      EXPECT_EQ(chip.command_mask, part.command_mask);
    }
    EXPECT_TRUE(found);
  }
  vsim_chip past{};
  EXPECT_NE(vsim_chip_info(vsim_chip_count(), &past), 0);
}

// Each row as a board: it identifies with its own bytes through the tool's sequence, it
// wraps at its size, its erase reaches its last byte, and its sector erase stops at the
// sector's end.
TEST_F(sim_chip_table, every_row_works_as_a_board) {
  for (uint32_t row = 0; row < vsim_chip_count(); ++row) {
    vsim_chip chip{};
    ASSERT_EQ(vsim_chip_info(row, &chip), 0);
    SCOPED_TRACE(chip.name);
    EXPECT_EQ(chip.size & (chip.size - 1), 0u) << "size is no power of two";
    EXPECT_EQ(chip.size % chip.sector_size, 0u);
    EXPECT_NE(0x5555 & chip.command_mask, 0x2AAA & chip.command_mask);
    EXPECT_LT(chip.command_mask, chip.size);
    EXPECT_LT(std::strlen(chip.name), sizeof(vsim_detail::chip_name));

    open_board(chip.name);
    write(0x5555, 0xAA);
    write(0x2AAA, 0x55);
    write(0x5555, 0x90);
    EXPECT_EQ(read(0) * 256 + read(1), chip.manufacturer * 256u + chip.device);
    write(0x5555, 0xAA);
    write(0x2AAA, 0x55);
    write(0x5555, 0xF0);

    program(chip.size - 1, 0x00);
    program(chip.size + 1, 0x00);
    EXPECT_EQ(read(1), 0x00u) << "no wrap at the size";
    EXPECT_EQ(read(chip.size - 1), 0x00u);
    uint8_t beyond = 0;
    EXPECT_NE(vsim_peek(0, chip.size, &beyond, 1), 0) << "peek past the end";

    program(chip.sector_size, 0x00);
    write(0x5555, 0xAA);
    write(0x2AAA, 0x55);
    write(0x5555, 0x80);
    write(0x5555, 0xAA);
    write(0x2AAA, 0x55);
    write(0, 0x30);
    if (chip.sector_size < chip.size) {
      EXPECT_EQ(read(1), 0xFFu);
      EXPECT_EQ(read(chip.sector_size), 0x00u) << "sector erase ran past its sector";
    } else {
      // A chip that erases only as a whole has no sector erase: the cycle ends the sequence.
      EXPECT_EQ(read(1), 0x00u) << "a chip without sector erase erased a sector";
    }

    chip_erase();
    EXPECT_EQ(read(chip.size - 1), 0xFFu);
    EXPECT_EQ(read(chip.sector_size), 0xFFu);

    tDtail detail{};
    ASSERT_EQ(VORNIQ_BDDetailInfo(0, &detail), BD_OK);
    vsim_detail record{};
    std::memcpy(&record, &detail, sizeof record);
    EXPECT_STREQ(record.chip_name, chip.name);
    EXPECT_EQ(record.chip_size, chip.size);
    EXPECT_EQ(record.device, chip.device);
    EXPECT_EQ(record.is_open, 1);
  }
}

}  // namespace
