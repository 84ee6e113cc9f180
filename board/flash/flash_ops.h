// The command line's flash operations, beside the window's Erase, Program and Verify:
// whole-chip reads, blank checks, erases that wait for the chip's own status, and
// programs and verifies of any range. Every one reports where it failed and with
// which bytes, stops after the current byte when asked to, and tells a progress sink
// how far it got.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "board/flash/bus.h"

namespace qvflash {

enum class Status {
  ok,
  mismatch,         // a byte read is not the byte expected
  not_blank,        // a blank check found bytes other than 0xFF
  program_failed,   // a byte did not read back right after its tries
  erase_failed,     // the driver refused a command cycle of an erase
  command_refused,  // the driver refused a command cycle of identification
  erase_timeout,    // the chip still toggled past erase_time_out_ms of the datasheet's maximum
  no_byte,          // a read answered no byte: the board is closed or gone
  unstable,         // two reads of the same chip disagree
  interrupted,      // stopped on request before the operation ended
};

struct Outcome {
  Status status = Status::ok;
  uint32_t address = 0;  // the failing address, or the first one not done when interrupted
  // The byte wanted and the byte the chip gave at that address, when there was one.
  bool has_bytes = false;
  uint8_t expected = 0;
  uint8_t found = 0;
  uint32_t answer = 0;  // the driver's whole answer, for no_byte
  uint32_t count = 0;   // not_blank: how many bytes are not 0xFF

  bool ok() const { return status == Status::ok; }
};

// Whether identification pauses where the window's does: 10 ms after entering
// identification, after reading the IDs and after leaving it. The datasheets answer in
// nanoseconds (SST39SF0x0: 150 ns; the AMD and Macronix parts at read speed), far below
// one driver call, so the command line leaves them out unless a driver needs them.
enum class IdWaits { none, window };

// Told how many bytes of the current operation are done: every kProgressStride bytes
// and once at the end. alive() comes far more often (every byte programmed, every
// kAliveStride bytes read, every status poll of an erase), so that a watcher can tell a
// slow board from a stuck one: a sink that passes it on must keep it cheap.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void progress(uint64_t done) = 0;
  virtual void alive() {}
};

inline constexpr uint32_t kProgressStride = 4096;
inline constexpr uint32_t kAliveStride = 256;

class FlashOps {
 public:
  // stop is checked before every byte (a signal handler sets it).
  FlashOps(BoardBus bus, const std::atomic<bool>& stop, ProgressSink* sink = nullptr)
      : bus_(bus), stop_(stop), sink_(sink) {}

  void set_sink(ProgressSink* sink) { sink_ = sink; }

  // out.size() bytes from address start.
  Outcome read(uint32_t start, std::span<uint8_t> out);
  // Compares the chip from address start with expected; the first difference fails.
  Outcome verify(uint32_t start, std::span<const uint8_t> expected);
  // Every byte of [start, start + size) reads 0xFF; else the first other address and
  // the count. Progress counts from start.
  Outcome blank_check(uint32_t size) { return blank_check(0, size); }
  Outcome blank_check(uint32_t start, uint32_t size);
  // Programs target[i] at start + i wherever it differs from current[i], what the chip
  // holds there now (all 0xFF after an erase): up to three programs and
  // read-backs a byte (jedec::kProgramTries). programmed takes the number of bytes programmed;
  // progress counts bytes programmed, not bytes looked at.
  Outcome program_changes(uint32_t start, std::span<const uint8_t> target,
                          std::span<const uint8_t> current, uint32_t* programmed = nullptr);
  // Every byte of image from address start, 0xFF included, as the window's Program does.
  Outcome program_all(std::span<const uint8_t> image, uint32_t start = 0);
  // The chip-erase and sector-erase command sequences, then the wait for the chip to
  // finish: DQ6 toggles on successive reads while it erases. max_ms is the datasheet's
  // maximum for the erase; the wait gives up at erase_time_out_ms(max_ms), and only when
  // a last poll after that still finds the chip busy.
  Outcome chip_erase(uint32_t max_ms);
  Outcome sector_erase(uint32_t sector_address, uint32_t max_ms);
  // Identification in the window's cycles and order (jedec::kIdentifyAddresses), every
  // command write checked (command_refused: the address and the driver's answer), and the
  // two ID bytes read twice: a read that answers no byte is no_byte, a second pair that
  // differs from the first is unstable (address: the ID byte, expected: the first read,
  // found: the second). chip_id: manufacturer byte * 256 + device byte.
  Outcome identify(IdWaits waits, uint32_t& chip_id);
  // The board still answers: reads of 0 to 255 each give a byte (no_byte otherwise).
  Outcome confirm_answers();

 private:
  // The command's bus writes, cycle by cycle; the first the driver refuses fails.
  Outcome command(std::span<const uint32_t> addresses, std::span<const uint32_t> data);
  Outcome wait_ready(uint32_t address, uint32_t max_ms);
  Outcome program_byte(uint32_t address, uint8_t data);
  bool stopping() const { return stop_.load(std::memory_order_relaxed); }
  void report(uint64_t done) {
    if (sink_ != nullptr) sink_->progress(done);
  }
  void alive() {
    if (sink_ != nullptr) sink_->alive();
  }

  BoardBus bus_;
  const std::atomic<bool>& stop_;
  ProgressSink* sink_;
};

// How long an erase's wait lasts, from the return of the call that sent its last cycle,
// for an erase whose datasheet maximum is max_ms: that maximum, a quarter more, and 10 ms
// (flash_ops.cpp gives the reasons).
uint32_t erase_time_out_ms(uint32_t max_ms);

// A readable name for a status ("mismatch", "program failed", ...).
const char* status_name(Status status);

}  // namespace qvflash
