// The command line's identification in process, on the emulator: the window's cycles in
// the window's order with the IDs read twice, and the window's pauses only when asked.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "board/flash/flash_ops.h"
#include "board/vorniq.h"
#include "sim/vorniq_sim.h"
#include "support/portable.h"

namespace {

const std::atomic<bool> kNoStop{false};

class flash_identify : public testing::Test {
 protected:
  void SetUp() override {
    qvtest::UnsetEnv("VORNIQ_SIM_TRACE");
    ASSERT_EQ(vsim_configure("[[board]]\nchip = \"Am29F040B\"\n"), 0) << vsim_last_error();
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  }
  void TearDown() override {
    vsim_record(0);
    vsim_configure("");
  }

  // The calls of one identification, and how long it took.
  std::string identify(qvflash::IdWaits waits, std::chrono::steady_clock::duration& took) {
    qvflash::FlashOps ops({&VORNIQ_IO_STATUS, 0}, kNoStop);
    vsim_clear_calls();
    vsim_record(1);
    uint32_t chip_id = 0;
    const auto start = std::chrono::steady_clock::now();
    const qvflash::Outcome outcome = ops.identify(waits, chip_id);
    took = std::chrono::steady_clock::now() - start;
    vsim_record(0);
    EXPECT_TRUE(outcome.ok()) << qvflash::status_name(outcome.status);
    EXPECT_EQ(chip_id, 0x01A4u);
    return vsim_calls();
  }
};

TEST_F(flash_identify, sends_the_windows_cycles_and_pauses_only_when_asked) {
  std::chrono::steady_clock::duration plain_took{};
  std::chrono::steady_clock::duration waited_took{};
  const std::string plain = identify(qvflash::IdWaits::none, plain_took);
  const std::string waited = identify(qvflash::IdWaits::window, waited_took);
  EXPECT_EQ(plain,
            "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0\n"
            "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0\n"
            "IO_STATUS 0 112 0 0x5555 0x90 -> 0x0\n"
            "IO_STATUS 0 111 0 0x0 0x0 -> 0x1\n"
            "IO_STATUS 0 111 0 0x1 0x0 -> 0xa4\n"
            "IO_STATUS 0 111 0 0x0 0x0 -> 0x1\n"
            "IO_STATUS 0 111 0 0x1 0x0 -> 0xa4\n"
            "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0\n"
            "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0\n"
            "IO_STATUS 0 112 0 0x5555 0xf0 -> 0x0\n");
  EXPECT_EQ(waited, plain) << "the waits change no cycle";
  // The window's three 10 ms; a lower bound, which a busy machine only makes easier.
  EXPECT_GE(waited_took, std::chrono::milliseconds(30));
}

}  // namespace
