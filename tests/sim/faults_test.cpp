// The faults a configuration can give a board, each as the tool would meet it.
#ifndef _WIN32
#include <signal.h>
#endif

#include <algorithm>
#include <chrono>
#include <optional>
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

// What a backup that reads the chip twice and compares must catch: the two passes differ in
// exactly the unstable cells, by their masks, while the cells themselves stay as they are.
TEST_F(sim_faults, unstable_cells_answer_every_second_read_flipped) {
  configure(
      "[[board]]\n[board.faults]\n"
      "unstable = [{ address = 0x1234, mask = 0x01 }, { address = 0x100, count = 2, mask = 0x80 "
      "}]\n");
  poke(0x1234, 0x5A);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  std::vector<uint32_t> first(524288), second(524288);
  for (uint32_t address = 0; address < first.size(); ++address) first[address] = read(address);
  for (uint32_t address = 0; address < second.size(); ++address) second[address] = read(address);
  std::vector<std::pair<uint32_t, uint32_t>> differences;
  for (uint32_t address = 0; address < first.size(); ++address) {
    if (first[address] != second[address])
      differences.emplace_back(address, first[address] ^ second[address]);
  }
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x100, 0x80}, {0x101, 0x80}, {0x1234, 0x01}};
  EXPECT_EQ(differences, expected);
  EXPECT_EQ(first[0x1234], 0x5Au) << "the first read of a cell answers it as it is";
  EXPECT_EQ(second[0x1234], 0x5Bu);
  EXPECT_EQ(peek(0x1234), 0x5A) << "the cell itself never changes";

  EXPECT_EQ(read(0x1234), 0x5Au) << "the third read as it is again";
  write(0x5555, 0xAA);
  write(0x2AAA, 0x55);
  write(0x5555, 0x90);
  EXPECT_EQ(read(0x1234), 0xBFu) << "identification reads are no array reads and do not count";
  write(0, 0xF0);
  VORNIQ_BDClose(0);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(read(0x1234), 0x5Bu) << "counted from the configuration on, across close and open";
  EXPECT_EQ(read(0x80000 + 0x1234), 0x5Au) << "an address that wraps reads the same cell";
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

// The tool identifies the chip right after every open (six writes: the unlock cycles and
// 0x90, then the unlock cycles and 0xF0), so its Erase sends the seventh to twelfth writes.
TEST_F(sim_faults, the_nth_write_counts_the_tools_identification_first) {
  struct Case {
    const char* name;
    uint32_t fails_at;
    uint32_t identified;  // read of address 0 after the identification
    uint32_t erased;      // and after the erase
  };
  const Case cases[] = {
      {"6: identification's 0xF0; the chip stays in identification until the erase", 6, 0xBF, 0xFF},
      {"12: the chip erase's last cycle; nothing is erased", 12, 0x00, 0x00},
      {"13: neither", 13, 0x00, 0xFF},
  };
  const std::pair<uint32_t, uint32_t> identification[] = {{0x5555, 0xAA}, {0x2AAA, 0x55},
                                                          {0x5555, 0x90}, {0x5555, 0xAA},
                                                          {0x2AAA, 0x55}, {0x5555, 0xF0}};
  const std::pair<uint32_t, uint32_t> erase[] = {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80},
                                                 {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x10}};
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    open_board("SST39SF040",
               "[board.faults]\nwrite_fails_at = " + std::to_string(row.fails_at) + "\n");
    program(0, 0x00);
    uint32_t n = 0;
    auto send = [&](const auto& sequence) {
      for (auto [address, data] : sequence) {
        ++n;
        EXPECT_EQ(write(address, data),
                  n == row.fails_at ? static_cast<uint32_t>(VSIM_WRITE_FAULT) : 0u)
            << "write " << n;
      }
    };
    send(identification);
    EXPECT_EQ(read(0), row.identified);
    send(erase);
    EXPECT_EQ(read(0), row.erased);
  }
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
  EXPECT_TRUE(file_is_free(file)) << "the lock went with the board";

  configure("[[board]]\nfile = \"" + file + "\"\n[board.faults]\ndisappear_after = 0\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << "back after a new configuration";
  EXPECT_EQ(read(9), 0xFFFFFFFFu) << "disappear_after = 0: no call is served";
}

// A power cut at the board's n-th call after its open: the process ends by SIGKILL before
// that call reaches the chip, with the calls before it in the trace and their programs in
// the file. Reads and programs count as every other call does.
#ifndef _WIN32  // fork and SIGKILL: win32_contents_test.cpp has the Windows kill
TEST_F(sim_faults, the_nth_call_after_the_open_ends_the_process) {
  // The session of every row: calls 1 to 7 after the open, then a second open and one read.
  const auto session = [] {
    VORNIQ_IO_STATUS2(0, 3, BD_ACCESS_BEGIN, 0, 0, 0);  // 1
    program(0, 0x0F);                                   // 2
    read(0);                                            // 3
    read(0);                                            // 4
    program(1, 0x3C);                                   // 5
    VORNIQ_IO_STATUS(0, IO_MODE, 0, 0, 0);              // 6
    VORNIQ_BDClose(0);                                  // 7
    VORNIQ_BDOpen(0, 3, 1);
    read(1);  // 1 of the second open
  };
  struct Case {
    const char* name;
    uint32_t kill_at_call;
    int status;                    // of the process: -SIGKILL, or 0 when it ran to its end
    std::optional<size_t> traced;  // trace lines; none: no trace, so the fast path is open
    uint8_t cell0, cell1;          // the file afterwards
  };
  const Case cases[] = {
      {"the first call after the open", 1, -SIGKILL, 1, 0xFF, 0xFF},
      {"a read", 4, -SIGKILL, 4, 0x0F, 0xFF},
      {"a read, untraced: the fast path counts too", 4, -SIGKILL, std::nullopt, 0x0F, 0xFF},
      {"a program, which never reaches the chip", 5, -SIGKILL, 5, 0x0F, 0xFF},
      {"the close", 7, -SIGKILL, 7, 0x0F, 0x3C},
      {"the count starts again at the next open", 8, 0, 10, 0x0F, 0x3C},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string file = path(row.name);
    const std::string trace = row.traced ? file + ".trace" : "";
    configure("[[board]]\nfile = \"" + file +
              "\"\n[board.faults]\nkill_at_call = " + std::to_string(row.kill_at_call) + "\n");
    EXPECT_EQ(in_child([&] {
                if (vsim_trace_to(trace.c_str()) != 0 || VORNIQ_BDOpen(0, 3, 1) != BD_OK) return 1;
                session();
                return 0;
              }),
              row.status);
    if (row.traced) {
      const std::string lines = file_text(trace);
      EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), *row.traced)
          << lines;
    }
    const std::vector<uint8_t> cells = file_bytes(file);
    ASSERT_EQ(cells.size(), 524288u);
    EXPECT_EQ(cells[0], row.cell0);
    EXPECT_EQ(cells[1], row.cell1);
  }
}
#endif  // _WIN32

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

// The way a driver waits for the end of an erase: read until two reads agree, DQ6 toggling
// meanwhile. The times are just above the SST39SF040's datasheet maxima (sector 25 ms, chip
// 100 ms).
TEST_F(sim_faults, a_busy_erase_toggles_until_done_then_reads_the_array) {
  struct Case {
    const char* name;
    const char* chip;
    uint32_t busy_ms;
    uint32_t last_address;  // of the erase's last cycle
    uint8_t last_data;
    uint32_t erased_from, erased_to;  // the cells the erase clears
  };
  const Case cases[] = {
      {"chip erase, SST39SF040", "SST39SF040", 101, 0x5555, 0x10, 0, 0x80000},
      {"sector erase, SST39SF040", "SST39SF040", 26, 0x2345, 0x30, 0x2000, 0x3000},
      {"sector erase, Am29F040B", "Am29F040B", 26, 0x2345, 0x30, 0, 0x10000},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    open_board(row.chip, "[board.faults]\nerase_busy_ms = " + std::to_string(row.busy_ms) + "\n");
    for (uint32_t address : {0x0u, 0x1FFFu, 0x2000u, 0x2FFFu, 0x3000u, 0x10000u})
      poke(address, 0x12);
    for (auto [address, data] : {std::pair{0x5555u, 0xAAu},
                                 {0x2AAAu, 0x55u},
                                 {0x5555u, 0x80u},
                                 {0x5555u, 0xAAu},
                                 {0x2AAAu, 0x55u},
                                 {row.last_address, static_cast<uint32_t>(row.last_data)}}) {
      write(address, data);
    }
    // Reads of an erased cell: status bytes, then the erased 0xFF twice.
    const auto start = std::chrono::steady_clock::now();
    std::vector<uint32_t> reads = {read(0x2000)};
    for (reads.push_back(read(0x2000)); reads.back() != reads[reads.size() - 2];
         reads.push_back(read(0x2000))) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_GT(reads.size(), 4u);
    ASSERT_EQ(reads.back(), 0xFFu);
    for (size_t i = 0; reads[i + 1] != 0xFF; ++i) {
      ASSERT_EQ(reads[i] & ~0x40u, 0u) << "read " << i << ": the status byte, DQ7 at 0";
      ASSERT_EQ(reads[i] ^ reads[i + 1], 0x40u) << "read " << i << ": DQ6 toggles";
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(row.busy_ms));
    for (uint32_t address : {0x0u, 0x1FFFu, 0x2000u, 0x2FFFu, 0x3000u, 0x10000u}) {
      const bool erased = address >= row.erased_from && address < row.erased_to;
      EXPECT_EQ(read(address), erased ? 0xFFu : 0x12u) << "at " << address;
    }
    program(0x3000, 0xA5);
    EXPECT_EQ(read(0x3000), 0xA5u & (row.erased_to > 0x3000 ? 0xFFu : 0x12u))
        << "programs are taken again";
  }
}

}  // namespace
