#include "sim/flash_chip.h"

#include <time.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vsim {
namespace {

constexpr uint8_t kErased = 0xFF;

uint64_t now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// How far the chip's time may run ahead of the clock before a call sleeps. A byte program
// takes microseconds, below what a sleep can promise, so the programs' time is gathered
// and slept off in pieces: 2 ms hold a hundred programs of 20 us and lie well above the
// tens of microseconds by which a sleep overshoots on an idle machine.
constexpr uint64_t kLeadNs = 2000000;
// A sleep ends this much short of the chip's time, so that a wake-up up to this much late
// (a busy machine) still loses none of it: the next programs start where the chip is, not
// where the clock is. Later than that, the chip stands idle as a real one would while its
// driver waits for a core.
constexpr uint64_t kWakeEarlyNs = kLeadNs / 2;

#ifdef _WIN32
// MinGW's clock_nanosleep returns at once for an absolute time on the monotonic clock:
// Sleep in whole milliseconds, and Sleep(0) (the rest of the time slice) for what is left
// below one, until the clock has passed the deadline.
void sleep_until(uint64_t deadline_ns) {
  for (uint64_t now = now_ns(); now < deadline_ns; now = now_ns())
    ::Sleep(static_cast<DWORD>((deadline_ns - now) / 1000000u));
}
#else
void sleep_until(uint64_t deadline_ns) {
  timespec until{};
  until.tv_sec = static_cast<time_t>(deadline_ns / 1000000000u);
  until.tv_nsec = static_cast<long>(deadline_ns % 1000000000u);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}
#endif

// As a driver that polls the chip in software spends a program's time: on the clock.
void spin_until(uint64_t deadline_ns) {
  while (now_ns() < deadline_ns) {
  }
}

bool overlaps(const StuckBits& stuck, uint32_t address, uint32_t count) {
  return stuck.address < address + count && address < stuck.address + stuck.count;
}

}  // namespace

FlashChip::FlashChip(const ChipModel& model, const BoardConfig& config)
    : model_(model),
      manufacturer_(config.id ? static_cast<uint8_t>(*config.id >> 8) : model.manufacturer),
      device_(config.id ? static_cast<uint8_t>(*config.id) : model.device),
      address_mask_(model.size - 1),
      program_us_(config.program_us),
      call_ns_(uint64_t{config.call_us} * 1000u),
      wait_(config.wait),
      erase_busy_ms_(config.faults.erase_busy_ms),
      stuck_at_0_(config.faults.stuck_at_0),
      stuck_at_1_(config.faults.stuck_at_1),
      weak_(config.faults.weak) {
  for (const UnstableBits& bits : config.faults.unstable)
    unstable_.push_back(Unstable{bits, std::vector<uint8_t>(bits.count, 0)});
}

void FlashChip::power_up(uint8_t* cells) {
  cells_ = cells;
  mode_ = Mode::Array;
  cycle_ = Cycle::Idle;
  busy_until_ns_ = 0;
  done_at_ns_ = 0;
  force_stuck_bits(0, model_.size);
}

void FlashChip::power_down() {
  settle();
  cells_ = nullptr;
}

void FlashChip::settle() {
  if (done_at_ns_ > now_ns()) sleep_until(done_at_ns_);
  done_at_ns_ = 0;
}

void FlashChip::take_time(uint64_t ns) {
  if (ns == 0) return;
  const uint64_t now = now_ns();
  if (wait_ == WaitStyle::Spin) {
    // The bus time still owed comes first: a program starts once its call is over.
    spin_until(std::max(done_at_ns_, now) + ns);
    done_at_ns_ = 0;
    return;
  }
  owe(now, ns);
}

void FlashChip::owe(uint64_t now, uint64_t ns) {
  // A chip starts on a command when it is done with the one before, and never before the
  // command arrives.
  done_at_ns_ = std::max(done_at_ns_, now) + ns;
  if (done_at_ns_ - now > kLeadNs) sleep_until(done_at_ns_ - kWakeEarlyNs);
}

void FlashChip::pass_bus_call() { owe(now_ns(), call_ns_); }

void FlashChip::force_stuck_bits(uint32_t address, uint32_t count) {
  if (cells_ == nullptr) return;
  for (const StuckBits& stuck : stuck_at_0_) {
    if (!overlaps(stuck, address, count)) continue;
    for (uint32_t a = stuck.address; a < stuck.address + stuck.count; ++a) cells_[a] &= ~stuck.mask;
  }
  for (const StuckBits& stuck : stuck_at_1_) {
    if (!overlaps(stuck, address, count)) continue;
    for (uint32_t a = stuck.address; a < stuck.address + stuck.count; ++a) cells_[a] |= stuck.mask;
  }
}

bool FlashChip::busy() {
  if (busy_until_ns_ == 0) return false;
  if (now_ns() < busy_until_ns_) return true;
  busy_until_ns_ = 0;
  return false;
}

uint8_t FlashChip::read(uint32_t address) {
  if (busy()) {
    // Toggle-bit status: DQ6 flips on each read, DQ7 reads 0 (the complement of the erased
    // cell's 1), the other bits 0.
    status_ ^= kToggleBit;
    return status_;
  }
  if (mode_ == Mode::Identification) {
    // Only A0 selects between the two bytes; the emulator ignores the higher lines.
    return (address & 1) != 0 ? device_ : manufacturer_;
  }
  address &= address_mask_;
  if (!unstable_.empty()) return unsteady(address, cells_[address]);
  return cells_[address];
}

uint8_t FlashChip::unsteady(uint32_t address, uint8_t cell) {
  for (Unstable& range : unstable_) {
    if (address < range.bits.address || address - range.bits.address >= range.bits.count) continue;
    uint8_t& flip = range.flip_next[address - range.bits.address];
    if (flip != 0) cell ^= range.bits.mask;
    flip ^= 1;
  }
  return cell;
}

void FlashChip::write(uint32_t address, uint8_t data) {
  // While the embedded erase runs the chip takes no command.
  if (busy()) return;
  address &= address_mask_;
  switch (cycle_) {
    case Cycle::ProgramSetup:
      program_cell(address, data);
      cycle_ = Cycle::Idle;
      mode_ = Mode::Array;
      return;
    case Cycle::Unlock1:
      if (is_command_address(address, kUnlockAddress2) && data == kUnlockData2) {
        cycle_ = Cycle::Unlock2;
        return;
      }
      break;
    case Cycle::Unlock2:
      if (is_command_address(address, kUnlockAddress1)) {
        if (data == kCommandIdentify) {
          mode_ = Mode::Identification;
          cycle_ = Cycle::Idle;
          return;
        }
        if (data == kCommandProgram) {
          cycle_ = Cycle::ProgramSetup;
          return;
        }
        if (data == kCommandEraseSetup) {
          cycle_ = Cycle::EraseSetup;
          return;
        }
      }
      break;  // 0xF0 after the unlock cycles lands below, as the reset it is
    case Cycle::EraseSetup:
      if (is_command_address(address, kUnlockAddress1) && data == kUnlockData1) {
        cycle_ = Cycle::EraseUnlock1;
        return;
      }
      break;
    case Cycle::EraseUnlock1:
      if (is_command_address(address, kUnlockAddress2) && data == kUnlockData2) {
        cycle_ = Cycle::EraseUnlock2;
        return;
      }
      break;
    case Cycle::EraseUnlock2:
      if (is_command_address(address, kUnlockAddress1) && data == kCommandChipErase) {
        erase(0, model_.size);
        return;
      }
      if (data == kCommandSectorErase && model_.erases_sectors()) {
        erase(address & ~(model_.sector_size - 1), model_.sector_size);
        return;
      }
      break;
    case Cycle::Idle:
      break;
  }
  // A cycle that does not continue the sequence under way ends it, and the chip is back to
  // reading the array; the cycle itself may still start a new sequence.
  if (cycle_ != Cycle::Idle) {
    cycle_ = Cycle::Idle;
    mode_ = Mode::Array;
  }
  if (is_command_address(address, kUnlockAddress1) && data == kUnlockData1) {
    cycle_ = Cycle::Unlock1;  // identification mode stays until the sequence says otherwise
    return;
  }
  // 0xF0 alone is the reset; any other cycle that is no command resets just the same.
  mode_ = Mode::Array;
}

bool FlashChip::programs_plainly() {
  if (!reads_array() || cycle_ != Cycle::Idle || program_us_ != 0 || !stuck_at_1_.empty())
    return false;
  for (const WeakByte& weak : weak_) {
    if (weak.fails > 0) return false;
  }
  return true;
}

void FlashChip::program(uint32_t address, uint8_t data) {
  write(kUnlockAddress1, kUnlockData1);
  write(kUnlockAddress2, kUnlockData2);
  write(kUnlockAddress1, kCommandProgram);
  write(address, data);
}

void FlashChip::program_cell(uint32_t address, uint8_t data) {
  bool fails = false;
  for (WeakByte& weak : weak_) {
    if (weak.address == address && weak.fails > 0) {
      --weak.fails;
      fails = true;
      break;
    }
  }
  // A program only turns ones into zeros; turning a zero back into a one takes an erase.
  if (!fails) {
    cells_[address] &= data;
    if (!stuck_at_1_.empty()) force_stuck_bits(address, 1);
  }
  take_time(uint64_t{program_us_} * 1000u);
}

void FlashChip::erase(uint32_t address, uint32_t count) {
  // A real chip takes the erase's last cycle only once it is done with its programs, so its
  // erase is busy from the command on. The sleeping chip may still owe programs here: they
  // are slept off first, so that the erase's busy time, which the driver's clock measures
  // from the command, starts at the command as well.
  settle();
  std::memset(cells_ + address, kErased, count);
  force_stuck_bits(address, count);
  cycle_ = Cycle::Idle;
  mode_ = Mode::Array;
  if (erase_busy_ms_ > 0) {
    // Its time is the driver's to poll through the status reads, so nothing here waits for
    // it, and a close ends it.
    busy_until_ns_ = now_ns() + uint64_t{erase_busy_ms_} * 1000000u;
    status_ = 0;
  }
}

}  // namespace vsim
