// An erase given while the sleeping chip still owes program time starts at its command,
// as on a real chip, which takes no command before its programs are done: the driver's
// clock, started when the command returns, then bounds the erase's whole busy time.
// Both checks are lower bounds on the clock, which a busy machine only makes easier to
// meet; neither can pass on a chip that starts its erase after the programs it owes.
#include <time.h>

#include <chrono>

#include "sim_fixture.h"

namespace {

using sim_erase_start = SimTest;

// The tool's sector erase: the chip erase's cycles, the sixth at the sector.
void sector_erase(uint32_t sector) {
  for (auto [address, data] : {std::pair{0x5555u, 0xAAu},
                               {0x2AAAu, 0x55u},
                               {0x5555u, 0x80u},
                               {0x5555u, 0xAAu},
                               {0x2AAAu, 0x55u},
                               {sector, 0x30u}}) {
    VORNIQ_IO_STATUS(0, IO_WRITE, 0, address, data);
  }
}

void sleep_until(std::chrono::steady_clock::time_point until) {
  // steady_clock is CLOCK_MONOTONIC here, the emulator's own clock.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch());
  timespec at{};
  at.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
  at.tv_nsec = static_cast<long>(ns.count() % 1000000000);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

TEST_F(sim_erase_start, an_erase_after_owed_programs_is_busy_from_its_command) {
  // 99 programs of 20 us: 1.98 ms, within the 2 ms the chip may run ahead, so none of
  // the program calls sleeps and the whole of it is still owed when the erase comes.
  constexpr uint32_t kPrograms = 99;
  constexpr auto kOwed = std::chrono::microseconds(20) * kPrograms;
  constexpr auto kErase = std::chrono::milliseconds(25);
  struct Case {
    const char* name;
    void (*erase)();
    uint32_t polled;
  };
  const Case cases[] = {
      {"sector erase", [] { sector_erase(0x1000); }, 0x1000},
      {"chip erase", [] { chip_erase(); }, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    open_board("SST39SF040", "program_us = 20\n[board.faults]\nerase_busy_ms = 25\n");
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kPrograms; ++i) ASSERT_EQ(program(0x1000 + i, 0x00), 0u);
    row.erase();
    const auto command = std::chrono::steady_clock::now();
    // The command's cycle is taken only once the programs are done.
    EXPECT_GE(command - start, kOwed);
    // The erase's time counts from there: at the command's return plus the erase time
    // the chip reads its array again, and the erase is whole.
    sleep_until(command + kErase);
    const uint32_t first = read(row.polled);
    const uint32_t second = read(row.polled);
    EXPECT_EQ(first, 0xFFu) << "still busy at the erase time after its command";
    EXPECT_EQ(second, 0xFFu);
    EXPECT_EQ(read(0x1000 + kPrograms - 1), 0xFFu);
    ASSERT_EQ(VORNIQ_BDClose(0), BD_OK);
  }
}

}  // namespace
