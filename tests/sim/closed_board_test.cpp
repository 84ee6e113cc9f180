// Calls that reach no open board: they fail, and change nothing.
#include "sim_fixture.h"

namespace {

struct ClosedCase {
  const char* name;
  uint32_t position;
  bool open_then_close;  // position 0 only: opened, programmed, closed again
};

// Shown by name in test lists and failures instead of as raw bytes.
void PrintTo(const ClosedCase& row, std::ostream* out) { *out << row.name; }

class ClosedBoards : public SimTest, public ::testing::WithParamInterface<ClosedCase> {};

// Each row sends the full set of driver calls to a position with no open board, then checks the
// state they leave behind.
TEST_P(ClosedBoards, fail_harmlessly) {
  const ClosedCase& row = GetParam();
  // The first board takes position 0 and the second asks for 2, which leaves position 1 as a gap
  // between them.
  configure("[[board]]\n[[board]]\nposition = 2\n");
  if (row.open_then_close) {
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
    VORNIQ_BDClose(0);
  }
  uint32_t p = row.position;
  // All ones cannot be mistaken for data, since a byte read is at most 0xFF.
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(p, IO_READ, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_NE(VORNIQ_IO_STATUS(p, IO_WRITE, 0, 0x5555, 0xAA), 0);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(p, IO_PROGRAM, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(p, IO_VERSION, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(p, IO_MODE, 0, 0, 1)), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS2(p, 3, BD_ACCESS_END, 0, 0, 0)), 0xFFFFFFFFu);
  // Closing what is not open, even twice in a row, must leave the position closed.
  VORNIQ_BDClose(p);
  VORNIQ_BDClose(p);
  EXPECT_EQ(vsim_board_is_open(p), 0);
  // The program above sent 0 to address 0, so had it been accepted, this byte would be 0x00
  // instead of the erased 0xFF.
  if (p == 0) {
    EXPECT_EQ(peek(0), 0xFF) << "a closed board took a program";
  }
  // And the board, when there is one, still opens afterwards.
  if (p == 0 || p == 2) {
    EXPECT_EQ(VORNIQ_BDOpen(p, 3, 1), BD_OK);
  }
}

// The positions probe the edges of the range: 15 is the last one, 16 the first beyond it, and
// 0xFFFFFFFF is what -1 becomes as a uint32_t.
INSTANTIATE_TEST_SUITE_P(sim_closed_board, ClosedBoards,
                         ::testing::Values(ClosedCase{"never_opened", 0, false},
                                           ClosedCase{"closed_again", 0, true},
                                           ClosedCase{"other_board_of_two", 2, false},
                                           ClosedCase{"empty_position", 1, false},
                                           ClosedCase{"last_position_empty", 15, false},
                                           ClosedCase{"past_the_positions", 16, false},
                                           ClosedCase{"minus_one", 0xFFFFFFFFu, false}),
                         [](const auto& info) { return std::string(info.param.name); });

using sim_closed_board = SimTest;

TEST_F(sim_closed_board, open_answers_no_board_where_there_is_none) {
  configure("[[board]]\n");
  EXPECT_EQ(VORNIQ_BDOpen(1, 3, 1), VSIM_NO_BOARD);
  EXPECT_EQ(VORNIQ_BDOpen(16, 3, 1), VSIM_NO_BOARD);
  EXPECT_EQ(VORNIQ_BDOpen(0xFFFFFFFFu, 3, 1), VSIM_NO_BOARD);
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  // Opening again is accepted and leaves the board open.
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << "a second open of an open board";
  EXPECT_EQ(vsim_board_is_open(0), 1);
}

TEST_F(sim_closed_board, null_records_are_refused) {
  configure("[[board]]\n");
  EXPECT_EQ(VORNIQ_BDSearch(nullptr), VSIM_BAD_ARGUMENT);
  EXPECT_EQ(VORNIQ_BDDetailInfo(0, nullptr), VSIM_BAD_ARGUMENT);
  tDtail detail{};
  // With a valid record the empty position decides the answer, so the two error codes stay
  // distinct.
  EXPECT_EQ(VORNIQ_BDDetailInfo(3, &detail), VSIM_NO_BOARD);
}

// Two boards are opened so that a reset closing just the first would fail.
TEST_F(sim_closed_board, a_reset_closes_every_board) {
  configure("[[board]]\n[[board]]\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  ASSERT_EQ(VORNIQ_BDOpen(1, 3, 1), BD_OK);
  vsim_reset();
  EXPECT_EQ(vsim_board_is_open(0), 0);
  EXPECT_EQ(vsim_board_is_open(1), 0);
  // The read goes through the driver, so calls must be refused as well as the open state cleared.
  EXPECT_EQ(static_cast<uint32_t>(read(0)), 0xFFFFFFFFu);
}

}  // namespace
