// The faults a configuration can give a board, each as the tool would meet it.
#include <fcntl.h>
#include <sys/file.h>

#include <chrono>
#include <thread>

#include "sim_fixture.h"

namespace {

using sim_faults = SimTest;

TEST_F(sim_faults, refuse_open) {
  configure("[[board]]\ntype = 3\n[board.faults]\nrefuse_open = true\n");
  tDalvList list{};
  ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  EXPECT_EQ(list.dwCount, 1u) << "a board that refuses to open is still found";
  EXPECT_EQ(list.dwType[0], 3u);
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_REFUSED);
  EXPECT_EQ(vsim_board_is_open(0), 0);
  EXPECT_NE(write(0x5555, 0xAA), 0u);
}

TEST_F(sim_faults, stuck_bits_win_over_erase_program_and_the_old_contents) {
  configure(
      "[[board]]\n"
      "[board.faults]\n"
      "stuck_at_0 = [{ address = 0x10, count = 2, mask = 0x01 }]\n"
      "stuck_at_1 = [{ address = 0x20, mask = 0x80 }, { address = 0x7FFFF, mask = 0x0F }]\n");
  poke(0x10, 0xFF);
  poke(0x20, 0x00);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(read(0x10), 0xFEu) << "shown as soon as the board opens";
  EXPECT_EQ(read(0x20), 0x80u);

  chip_erase();
  EXPECT_EQ(read(0x10), 0xFEu);
  EXPECT_EQ(read(0x11), 0xFEu);
  EXPECT_EQ(read(0x12), 0xFFu) << "the range ends after count cells";
  EXPECT_EQ(read(0x0F), 0xFFu);

  for (int tries = 0; tries < 3; ++tries) program(0x20, 0x00);
  EXPECT_EQ(read(0x20), 0x80u);
  program(0x7FFFF, 0x00);
  EXPECT_EQ(read(0x7FFFF), 0x0Fu);
  program(0x21, 0x00);
  EXPECT_EQ(read(0x21), 0x00u);

  poke(0x20, 0x00);
  EXPECT_EQ(peek(0x20), 0x80) << "a poke into an open board loses against the stuck bit";
}

// Counted from the configuration on, not from the open: a weak cell stays weak when the
// tool closes and reopens the board between tries.
TEST_F(sim_faults, weak_byte_fails_its_first_programs) {
  configure("[[board]]\n[board.faults]\nweak = [{ address = 5, fails = 2 }, { address = 6 }]\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  program(5, 0x3C);
  EXPECT_EQ(read(5), 0xFFu);
  program(6, 0x3C);
  EXPECT_EQ(read(6), 0xFFu) << "fails defaults to 1";
  program(6, 0x3C);
  EXPECT_EQ(read(6), 0x3Cu);
  VORNIQ_BDClose(0);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  program(5, 0x3C);
  EXPECT_EQ(read(5), 0xFFu);
  program(5, 0x3C);
  EXPECT_EQ(read(5), 0x3Cu) << "the third program takes";
  program(4, 0x00);
  EXPECT_EQ(read(4), 0x00u) << "its neighbour is fine";

  configure("[[board]]\n[board.faults]\nweak = [{ address = 5, fails = 2 }]\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  program(5, 0x00);
  EXPECT_EQ(read(5), 0xFFu) << "a new configuration starts the count again";
}

TEST_F(sim_faults, the_nth_write_since_open_fails_and_is_not_done) {
  configure("[[board]]\n[board.faults]\nwrite_fails_at = 3\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(write(0x5555, 0xAA), 0u);
  EXPECT_EQ(write(0x2AAA, 0x55), 0u);
  EXPECT_EQ(write(0x5555, 0x90), static_cast<uint32_t>(VSIM_WRITE_FAULT));
  EXPECT_EQ(read(0), 0xFFu) << "the failed 0x90 never reached the chip";
  EXPECT_EQ(program(0, 0x12), 0u) << "IO_PROGRAM is no IO_WRITE and does not count";
  EXPECT_EQ(write(0x5555, 0xAA), 0u);
  EXPECT_EQ(write(0x2AAA, 0x55), 0u);
  EXPECT_EQ(write(0x5555, 0x90), 0u) << "only the third fails";
  EXPECT_EQ(read(0), 0xBFu);
  VORNIQ_BDClose(0);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  write(0, 0xF0);
  write(0, 0xF0);
  EXPECT_EQ(write(0, 0xF0), static_cast<uint32_t>(VSIM_WRITE_FAULT))
      << "counted again from the open";
}

// The tool's Erase sees exactly this when the sixth write fails.
TEST_F(sim_faults, a_failed_last_erase_write_erases_nothing) {
  configure("[[board]]\n[board.faults]\nwrite_fails_at = 6\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  program(0, 0x00);
  chip_erase();
  EXPECT_EQ(read(0), 0x00u);
}

TEST_F(sim_faults, a_board_disappears_after_n_calls) {
  std::string file = path("board.bin");
  configure("[[board]]\ntype = 5\nfile = \"" + file + "\"\n[board.faults]\ndisappear_after = 4\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(VORNIQ_IO_STATUS2(0, 3, BD_ACCESS_BEGIN, 0, 0, 0), 0);
  EXPECT_EQ(program(9, 0x09), 0u);
  EXPECT_EQ(read(9), 0x09u);
  EXPECT_EQ(read(9), 0x09u) << "the fourth call is served";
  EXPECT_EQ(read(9), 0xFFFFFFFFu) << "the fifth is not";
  EXPECT_EQ(vsim_board_is_open(0), 0);
  EXPECT_NE(write(0x5555, 0xAA), 0u);
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_NO_BOARD) << "gone for good";

  tDalvList list{};
  ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  EXPECT_EQ(list.dwCount, 1u) << "the search still lists it";
  EXPECT_EQ(list.dwType[0], 5u);

  EXPECT_EQ(file_bytes(file)[9], 0x09) << "what was programmed stays in the file";
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock went with the board";
  ::close(fd);

  configure("[[board]]\nfile = \"" + file + "\"\n[board.faults]\ndisappear_after = 0\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << "back after a new configuration";
  EXPECT_EQ(read(9), 0xFFFFFFFFu) << "disappear_after = 0: no call is served";
}

TEST_F(sim_faults, while_an_erase_is_busy_reads_toggle_and_programs_are_ignored) {
  // Far longer than the test takes; the board is closed before it runs out.
  open_board("SST39SF040", "[board.faults]\nerase_busy_ms = 60000\n");
  poke(3, 0x00);
  chip_erase();
  uint32_t first = read(3);
  uint32_t second = read(3);
  uint32_t third = read(0x1234);
  EXPECT_EQ(first ^ second, 0x40u) << "DQ6 toggles from read to read";
  EXPECT_EQ(second ^ third, 0x40u);
  EXPECT_EQ((first | second | third) & ~0x40u, 0u) << "DQ7 reads 0 while erasing";
  program(3, 0x00);
  EXPECT_EQ(peek(3), 0xFF) << "the erase is done in the cells; the program was ignored";
  write(0x5555, 0xAA);
  write(0x2AAA, 0x55);
  write(0x5555, 0x90);
  EXPECT_EQ(read(0) ^ read(0), 0x40u) << "commands are ignored too";
  VORNIQ_BDClose(0);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(read(3), 0xFFu) << "power-up ends the erase";
}

// The way a driver waits for the end of an erase: read until two reads agree.
TEST_F(sim_faults, a_busy_erase_ends_on_its_own) {
  open_board("SST39SF040", "[board.faults]\nerase_busy_ms = 20\n");
  chip_erase();
  int polls = 0;
  while (read(0) != read(0) && polls < 100000) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    ++polls;
  }
  EXPECT_EQ(read(0), 0xFFu);
  program(0, 0xA5);
  EXPECT_EQ(read(0), 0xA5u);
}

}  // namespace
