// Each driver call's time on the bus (call_us) passes on the clock before the chip's own,
// and is slept off in pieces rather than spent on the CPU. Lower bounds only: a busy
// machine can only make them easier to meet.
#include <time.h>

#include <chrono>

#include "sim_fixture.h"

namespace {

using sim_bus_time = SimTest;
using std::chrono::microseconds;
using std::chrono::steady_clock;

uint64_t cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// M calls at N us each take at least M x N us up to the close, reads (the fast path's
// calls at 0) and command writes alike, in either wait; programs add their own time after
// the bus's. Sleeping, the process does not spend that time on the CPU.
TEST_F(sim_bus_time, every_call_costs_its_time_on_the_clock) {
  constexpr uint32_t kCalls = 4000;
  struct Case {
    const char* name;
    const char* board;
    uint32_t opcode;
    microseconds per_call;  // the bus's and the chip's time of one call
    bool sleeps;
  };
  const Case cases[] = {
      {"reads", "call_us = 50\n", IO_READ, microseconds(50), true},
      {"command writes (resets)", "call_us = 50\n", IO_WRITE, microseconds(50), true},
      {"programs: the bus, then the chip", "call_us = 30\nprogram_us = 20\n", IO_PROGRAM,
       microseconds(50), true},
      {"reads with wait = spin: the bus still sleeps", "call_us = 50\nwait = \"spin\"\n", IO_READ,
       microseconds(50), true},
      {"programs with wait = spin", "call_us = 30\nprogram_us = 20\nwait = \"spin\"\n", IO_PROGRAM,
       microseconds(50), false},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    configure(std::string("[[board]]\n") + row.board);
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
    const auto start = steady_clock::now();
    const uint64_t cpu_start = cpu_ns();
    for (uint32_t n = 0; n < kCalls; ++n) {
      const uint32_t answer = static_cast<uint32_t>(
          VORNIQ_IO_STATUS(0, row.opcode, 0, n, row.opcode == IO_WRITE ? 0xF0 : 0));
      ASSERT_NE(answer, 0xFFFFFFFFu);
    }
    ASSERT_EQ(VORNIQ_BDClose(0), BD_OK);
    const auto elapsed = steady_clock::now() - start;
    const uint64_t cpu = cpu_ns() - cpu_start;
    EXPECT_GE(elapsed, row.per_call * kCalls);
    if (row.sleeps) {
      EXPECT_LT(cpu,
                static_cast<uint64_t>(std::chrono::nanoseconds(row.per_call * kCalls).count() / 4))
          << "the bus's time was spent on the CPU";
    }
  }
}

// The bus's time is charged before the chip sees the call: a program's byte is there at
// once for the next read, and what the calls owe is never lost to an erase, which waits
// for it before it starts.
TEST_F(sim_bus_time, a_costly_bus_changes_no_answer) {
  configure("[[board]]\ncall_us = 1\n[board.faults]\nerase_busy_ms = 5\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(program(0x100, 0x5A), 0u);
  EXPECT_EQ(read(0x100), 0x5Au);
  write(0x5555, 0xAA);
  write(0x2AAA, 0x55);
  write(0x5555, 0x90);
  EXPECT_EQ(read(0) * 256 + read(1), 0xBFB7u);
  write(0, 0xF0);
  chip_erase();
  // Polled as the tool polls: until two reads agree.
  uint32_t before = read(0x100);
  for (uint32_t polls = 0; polls < 100000000u; ++polls) {
    const uint32_t now = read(0x100);
    if (now == before) break;
    before = now;
  }
  EXPECT_EQ(read(0x100), 0xFFu);
}

}  // namespace
