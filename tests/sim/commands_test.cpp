// The chip's command set, as the tool and a real driver drive it.
#include <cctype>
#include <sstream>

#include "sim_fixture.h"

namespace {

// Cells set before each sequence, so that reading the array and erasing show.
constexpr std::pair<uint32_t, uint8_t> kPreset[] = {
    {0x0, 0x11}, {0x1, 0x22}, {0xFFF, 0x33}, {0x1000, 0x44}, {0xFFFF, 0x55}, {0x10000, 0x66}};

// One row of the table. The steps run in order on a single open board, so each one sees the
// command state and the cells that the steps before it left. The name also ends up in the test's
// own name, where GoogleTest wants no duplicates, so two rows must not differ only in their
// punctuation.
struct Sequence {
  const char* name;
  const char* chip;
  // Steps, blank-separated, hex numbers: "Waddr:data" is an IO_WRITE (answer 0),
  // "Paddr:data" an IO_PROGRAM, "Raddr:value" an IO_READ and the answer it must give.
  const char* steps;
};

// Shown by name in test lists and failures instead of as raw bytes.
void PrintTo(const Sequence& row, std::ostream* out) { *out << row.name; }

// The rows sit in a function-local static, built on the first call, so they exist whenever the
// instantiation below asks for them, whatever the order in which globals are initialized.
const std::vector<Sequence>& sequences() {
  // Expected answers follow from kPreset. Programming ANDs into the cell: 0x11 & 0x0F leaves 0x01,
  // then & 0xF0 leaves 0x00. Addresses wrap: 0x81000 on a chip of 0x80000 bytes is cell 0x1000,
  // which holds 0x44. Command addresses are masked: 0x75555 & 0x7FFF is 0x5555 on SST, and 0x5555
  // & 0x7FF is 0x555 on Am29F040B. With 0xA0 pending, the first of IO_PROGRAM's own cycles is
  // taken as the data byte, so cell 0 keeps 0x11.
  static const std::vector<Sequence> rows = {
      {"reads answer the cells", "SST39SF040", "R0:11 R1:22 R1000:44"},
      {"unlock and 0x90 enter identification", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 R0:BF R1:B7"},
      {"identification: A0 alone picks the byte", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 R2:BF R1001:B7"},
      {"0xF0 alone returns to reading", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 W1234:F0 R0:11 R1:22"},
      {"unlock and 0xF0 return to reading", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 W5555:AA W2AAA:55 W5555:F0 R0:11"},
      {"identification stays through the exit's unlock cycles", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 W5555:AA R0:BF W2AAA:55 R1:B7 W5555:F0 R1:22"},
      {"a second unlock at the wrong address is no unlock", "SST39SF040",
       "W5555:AA W2AAB:55 W5555:90 R0:11"},
      {"wrong data in the second cycle is no unlock", "SST39SF040",
       "W5555:AA W2AAA:54 W5555:90 R0:11"},
      {"0x90 at the wrong address enters nothing", "SST39SF040",
       "W5555:AA W2AAA:55 W5554:90 R0:11"},
      {"a stray write leaves identification", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 W100:12 R0:11"},
      {"the cycle that breaks a sequence may start the next", "SST39SF040",
       "W5555:AA W5555:AA W2AAA:55 W5555:90 R0:BF"},
      {"SST decodes A14..A0: 0x555 is no command address", "SST39SF040",
       "W555:AA W2AA:55 W555:90 R0:11"},
      {"SST ignores A18..A15 in a command cycle", "SST39SF040",
       "W75555:AA WAAAA:55 W5555:90 R1:B7"},
      {"Am29F040B decodes A10..A0", "Am29F040B", "W555:AA W2AA:55 W555:90 R0:01 R1:A4"},
      {"Am29F040B takes 0x5555 and 0x2AAA as 0x555 and 0x2AA", "Am29F040B",
       "W5555:AA W2AAA:55 W5555:90 R0:01 R1:A4 WFFFF:F0 R0:11"},
      {"MX29F040 identifies", "MX29F040", "W5555:AA W2AAA:55 W5555:90 R0:C2 R1:A4"},
      {"SST39SF010A identifies", "SST39SF010A", "W5555:AA W2AAA:55 W5555:90 R0:BF R1:B5"},
      {"the six-cycle chip erase", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAA:55 W5555:10 R0:FF R1:FF R10000:FF R7FFFF:FF"},
      {"0x10 without the erase setup erases nothing", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:10 R0:11"},
      {"an erase broken at its last cycle erases nothing", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAA:55 W5555:11 R0:11"},
      {"0x10 away from 0x5555 erases nothing", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAA:55 W1234:10 R0:11"},
      {"an erase broken after its setup erases nothing", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAB:55 W5555:10 R0:11"},
      {"0x30 erases the 4 KiB sector of its address on SST", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAA:55 W123:30 R0:FF RFFF:FF R1000:44"},
      {"0x30 erases the 64 KiB sector of its address on Am29F040B", "Am29F040B",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAA:55 W1234:30 R0:FF RFFFF:FF R10000:66"},
      {"0xA0 programs the next write", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:A0 W0:01 R0:01 R1:22"},
      {"0xA0 takes 0xF0 as data", "SST39SF040", "W5555:AA W2AAA:55 W5555:A0 W1:F0 R1:20"},
      {"a plain write programs nothing", "SST39SF040", "W0:00 R0:11"},
      {"IO_PROGRAM only clears bits", "SST39SF040",
       "P0:0F R0:01 P0:F0 R0:00 P1:FF R1:22 P1:DD R1:00"},
      {"IO_PROGRAM leaves identification", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:90 P0:01 R0:01 R1:22"},
      {"IO_PROGRAM programs 0xFF as any byte", "SST39SF040", "PFFF:FF RFFF:33"},
      {"IO_PROGRAM after a pending erase setup programs nothing", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:80 P0:01 R0:11 R1:22"},
      {"IO_PROGRAM after a pending 0xA0 programs its first cycle's 0xAA into 0x5555", "SST39SF040",
       "W5555:AA W2AAA:55 W5555:A0 P0:01 R5555:AA R0:11"},
      {"reads wrap at the chip size", "SST39SF040", "R80000:11 R80001:22 RFFFFFFFF:FF R81000:44"},
      {"programs wrap at the chip size", "SST39SF010A", "P20001:02 R1:02 P80000:01 R0:01"},
      {"command addresses wrap at the chip size", "SST39SF010A",
       "W25555:AA W22AAA:55 W35555:90 R0:BF"},
      {"a busy-free erase is over at once", "MX29F040",
       "W5555:AA W2AAA:55 W5555:80 W5555:AA W2AAA:55 W5555:10 R0:FF P0:5A R0:5A"},
      {"only the low byte of the data reaches the chip", "SST39SF040",
       "W5555:1AA W2AAA:FF55 W5555:90 R0:BF"},
  };
  return rows;
}

// WithParamInterface adds only the parameter, so SimTest itself stays usable as the fixture of the
// plain TEST_F cases further down.
class CommandSequences : public SimTest, public ::testing::WithParamInterface<Sequence> {};

// A small interpreter for the steps. Mismatched answers are reported with EXPECT, so the rest of
// the sequence still runs and shows how far the chip's state has drifted; only a malformed step
// ends the test.
TEST_P(CommandSequences, give_their_answers) {
  const Sequence& row = GetParam();
  open_board(row.chip);
  // Poked once the board is open and before the first step. The highest preset, 0x10000, still
  // fits the smallest chip in the rows, SST39SF010A with 0x20000 bytes; a smaller chip would need
  // other presets.
  for (auto [address, cell] : kPreset) poke(address, cell);
  std::istringstream steps(row.steps);
  std::string step;
  while (steps >> step) {
    SCOPED_TRACE(step);
    size_t colon = step.find(':');
    // Stops here because npos would go on into the arithmetic below: npos + 1 is 0, and the whole
    // step would be parsed as the value.
    ASSERT_NE(colon, std::string::npos);
    // For "W5555:AA" the colon is at index 5, so the address is the four characters from index 1
    // and the value starts at index 6. Both are read in base 16 without a 0x prefix.
    uint32_t address = static_cast<uint32_t>(std::stoul(step.substr(1, colon - 1), nullptr, 16));
    uint32_t value = static_cast<uint32_t>(std::stoul(step.substr(colon + 1), nullptr, 16));
    switch (step[0]) {
      case 'W':
        EXPECT_EQ(write(address, value), 0u);
        break;
      case 'P':
        EXPECT_EQ(program(address, value), 0u);
        break;
      case 'R':
        EXPECT_EQ(read(address), value);
        break;
      default:
        FAIL() << "unknown step";
    }
  }
}

// Every row becomes a test of its own, so one sequence can be picked out with a filter.
INSTANTIATE_TEST_SUITE_P(sim_commands, CommandSequences, ::testing::ValuesIn(sequences()),
                         [](const ::testing::TestParamInfo<Sequence>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c != '\0'; ++c) {
                             // GoogleTest accepts only letters, digits and underscores here: "0xF0
                             // alone returns to reading" becomes "0xF0_alone_returns_to_reading".
                             // The cast matters because isalnum is undefined for a negative char.
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

using sim_commands = SimTest;

// The command line's smart write erases sector by sector: the command must clear exactly
// the sector that holds its address, on every chip of the table, whatever address of the
// sector it names.
TEST_F(sim_commands, sector_erase_clears_exactly_its_sector_on_every_chip) {
  vsim_chip chip{};
  // Walks the chip table by index until vsim_chip_info answers nonzero, so a chip added to the
  // table is tested without a change here.
  for (uint32_t index = 0; vsim_chip_info(index, &chip) == 0; ++index) {
    SCOPED_TRACE(chip.name);
    // On such a chip the sector chosen below, at three times the sector size, would start past the
    // end of the array.
    if (chip.sector_size == chip.size) continue;  // chip erase only (chip_table_test.cpp)
    open_board(chip.name);
    std::vector<uint8_t> pattern(chip.size);
    // The remainder is at most 250, so no cell starts out as 0xFF and an erased cell can't be
    // mistaken for an untouched one. As 251 is odd, the pattern doesn't line up with the sectors,
    // and neighbouring sectors differ.
    for (uint32_t address = 0; address < chip.size; ++address)
      pattern[address] = static_cast<uint8_t>(address % 251);
    ASSERT_EQ(vsim_poke(0, 0, pattern.data(), chip.size), 0);
    // The fourth sector, so there are cells before it that a wrong erase could hit. With 4 KiB
    // sectors it runs from 0x3000 to 0x3FFF. The chip needs at least four sectors.
    const uint32_t sector = 3 * chip.sector_size;
    // The last cycle names the last cell of the sector, 0x3FFF with 4 KiB sectors, not its start,
    // so the chip has to round the address down itself. The explicit std::pair in the first entry
    // gives the whole list its element type.
    for (auto [address, data] : {std::pair{0x5555u, 0xAAu},
                                 {0x2AAAu, 0x55u},
                                 {0x5555u, 0x80u},
                                 {0x5555u, 0xAAu},
                                 {0x2AAAu, 0x55u},
                                 {sector + chip.sector_size - 1, 0x30u}}) {
      ASSERT_EQ(write(address, data), 0u);
    }
    std::vector<uint8_t> cells(chip.size);
    ASSERT_EQ(vsim_peek(0, 0, cells.data(), chip.size), 0);
    for (uint32_t address = 0; address < chip.size; ++address) {
      const bool inside = address >= sector && address < sector + chip.sector_size;
      ASSERT_EQ(cells[address], inside ? 0xFF : pattern[address]) << "at " << address;
    }
    // The comparison above went through vsim_peek. These two go through the driver's read, and so
    // also show that the command state has ended.
    EXPECT_EQ(read(sector), 0xFFu) << "back to reading the array";
    EXPECT_EQ(read(sector - 1), pattern[sector - 1]);
  }
}

// The tool's Program: up to three tries per byte, read back after each.
TEST_F(sim_commands, a_byte_that_needs_a_one_back_fails_its_read_back) {
  open_board();
  program(0x40, 0x0F);
  for (int tries = 0; tries < 3; ++tries) {
    program(0x40, 0xF0);
    EXPECT_NE(read(0x40), 0xF0u);
  }
  EXPECT_EQ(read(0x40), 0x00u);
  chip_erase();
  program(0x40, 0xF0);
  EXPECT_EQ(read(0x40), 0xF0u);
}

// A configured version of -1 comes back as 0xFFFFFFFF, the same answer an unknown opcode gets, so
// a caller can't tell the two apart by the value.
TEST_F(sim_commands, io_version_and_io_mode_answer_on_an_open_board) {
  open_board("SST39SF040", "version = -1\n");
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(0, IO_VERSION, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(VORNIQ_IO_STATUS(0, IO_MODE, 0, 0, 1), 0);
  EXPECT_EQ(VORNIQ_IO_STATUS2(0, 3, BD_ACCESS_BEGIN, 0, 0, 0), 0);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(0, 116, 0, 0, 0)), 0xFFFFFFFFu)
      << "no such opcode";
  configure("[[board]]\n");
  // The new configuration replaced the board that was open, so position 0 has to be opened again
  // before it is asked for its version.
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(VORNIQ_IO_STATUS(0, IO_VERSION, 0, 0, 0), 0) << "new revision by default";
}

// Closing keeps the cells: both the peek at the closed board and the read after reopening find
// 0x42. The second open_board() configures afresh, and the board starts erased.
TEST_F(sim_commands, memory_contents_outlive_a_close_but_not_a_configuration) {
  open_board();
  program(7, 0x42);
  VORNIQ_BDClose(0);
  EXPECT_EQ(peek(7), 0x42);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(read(7), 0x42u);
  open_board();
  EXPECT_EQ(read(7), 0xFFu);
}

}  // namespace
