// A byte program's time passes in the chip: the wall clock sees it, whichever way the
// emulator waits for it, and only the sleeping way leaves the core free meanwhile.
#include <time.h>

#include <chrono>

#include "sim_fixture.h"

namespace {

using sim_chip_time = SimTest;

uint64_t cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// 2000 programs of 100 us: 200 ms of chip time, far more than the chip may run ahead of
// the clock (2 ms). The wall-clock bounds are lower bounds only, which a busy machine can
// only make easier to meet: time the chip owes is never skipped.
TEST_F(sim_chip_time, programs_take_their_time_on_the_clock_in_either_style) {
  constexpr uint32_t kPrograms = 2000;
  constexpr auto kChipTime = std::chrono::microseconds(100) * kPrograms;
  struct Case {
    const char* name;
    const char* wait;                 // the board's wait key, empty for the default
    std::chrono::microseconds ahead;  // how far the last program may return before its time
    bool sleeps;
  };
  const Case cases[] = {
      {"the default: sleeping", "", std::chrono::milliseconds(2), true},
      {"sleep", "sleep", std::chrono::milliseconds(2), true},
      {"spin: each program spends its own time", "spin", std::chrono::microseconds(0), false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::string board = "[[board]]\nprogram_us = 100\n";
    if (*row.wait != '\0') board += std::string("wait = \"") + row.wait + "\"\n";
    configure(board);
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t cpu_start = cpu_ns();
    for (uint32_t address = 0; address < kPrograms; ++address)
      ASSERT_EQ(program(address, address & 0x7F), 0u);
    const auto programmed = std::chrono::steady_clock::now();
    // Every byte is there at once: the chip's lead on the clock changes no read.
    for (uint32_t address = 0; address < kPrograms; ++address)
      ASSERT_EQ(read(address), address & 0x7F) << "at " << address;
    ASSERT_EQ(VORNIQ_BDClose(0), BD_OK);
    const auto closed = std::chrono::steady_clock::now();
    const uint64_t cpu = cpu_ns() - cpu_start;
    EXPECT_GE(programmed - start, kChipTime - row.ahead);
    EXPECT_GE(closed - start, kChipTime);
    if (row.sleeps) {
      // Sleeping, the process needs the CPU of 2000 full-path calls, a few milliseconds even
      // in the sanitizer build; spinning, it would use the whole 200 ms whenever it has the
      // core.
      EXPECT_LT(cpu, static_cast<uint64_t>(std::chrono::nanoseconds(kChipTime).count()) / 4)
          << "the programs' time was spent on the CPU";
    }
  }
}

// One program that the chip finishes within its lead on the clock: the call returns at
// once, and what comes next waits for the rest of the program's time. A close (the board
// powered down) and an erase (busy from the program's end on) both do.
TEST_F(sim_chip_time, what_follows_a_program_under_way_waits_for_its_end) {
  constexpr auto kProgram = std::chrono::microseconds(1900);  // within the 2 ms lead
  constexpr auto kErase = std::chrono::milliseconds(20);
  struct Case {
    const char* name;
    std::function<void()> next;
    std::chrono::microseconds takes;  // from the program on, at least
  };
  const Case cases[] = {
      {"a close", [] { VORNIQ_BDClose(0); }, kProgram},
      {"an erase, polled until it ends",
       [] {
         chip_erase();
         while (read(0x10) != read(0x10)) {
         }
       },
       kProgram + kErase},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    open_board("SST39SF040", "program_us = 1900\n[board.faults]\nerase_busy_ms = 20\n");
    const auto start = std::chrono::steady_clock::now();
    program(0x10, 0x00);
    row.next();
    EXPECT_GE(std::chrono::steady_clock::now() - start, row.takes);
  }
}

}  // namespace
