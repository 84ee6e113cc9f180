#include "board/flash/flash_ops.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "board/flash/jedec.h"

namespace qvflash {
namespace {

using jedec::is_byte;

// Between two status polls of an erase. A sector erase takes milliseconds, a chip
// erase up to seconds: 50 us keeps the end found within a twentieth of a millisecond
// without keeping a core busy with reads for the whole erase.
constexpr long kPollPauseNs = 50'000;

// The margin of an erase's time-out over the datasheet's maximum. The wait is the one
// place where a late answer turns a good chip into a failed write, with one sector
// exposed and an operator to run it again; waiting longer on a chip that is truly dead
// costs only that wait. So:
// - a quarter of the maximum: the maxima hold for a chip within its rated endurance,
//   supply and temperature; a worn chip, or a board whose supply sits at the edge, erases
//   slower, and nothing in the tool can tell that from a dead one in advance;
// - 10 ms: the wait's clock starts when the call that sends the erase's last cycle
//   returns, the chip's erase when that cycle reaches it. A driver that queues its
//   cycles (a USB board sends them in 1 ms frames) or a driver thread kept off the
//   processor for a time slice delivers it later than the call's return.
// Load on this side needs no margin: the clock is read before each poll (wait_ready).
constexpr uint32_t kEraseMarginPart = 4;  // max_ms / 4: a quarter
constexpr uint32_t kEraseMarginMs = 10;

Outcome no_byte_at(uint32_t address, int32_t answer) {
  Outcome outcome;
  outcome.status = Status::no_byte;
  outcome.address = address;
  outcome.answer = static_cast<uint32_t>(answer);
  return outcome;
}

Outcome failed_at(Status status, uint32_t address, uint8_t expected, uint8_t found) {
  Outcome outcome;
  outcome.status = status;
  outcome.address = address;
  outcome.has_bytes = true;
  outcome.expected = expected;
  outcome.found = found;
  return outcome;
}

Outcome interrupted_at(uint32_t address) {
  Outcome outcome;
  outcome.status = Status::interrupted;
  outcome.address = address;
  return outcome;
}

}  // namespace

uint32_t erase_time_out_ms(uint32_t max_ms) {
  return max_ms + max_ms / kEraseMarginPart + kEraseMarginMs;
}

const char* status_name(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::mismatch:
      return "mismatch";
    case Status::not_blank:
      return "not blank";
    case Status::program_failed:
      return "program failed";
    case Status::erase_failed:
      return "erase failed";
    case Status::command_refused:
      return "command refused";
    case Status::erase_timeout:
      return "erase timed out";
    case Status::no_byte:
      return "no answer from the board";
    case Status::unstable:
      return "reads disagree";
    case Status::interrupted:
      return "interrupted";
  }
  return "unknown";
}

Outcome FlashOps::read(uint32_t start, std::span<uint8_t> out) {
  const PFN_VORNIQ_IO_STATUS io = bus_.pfnIo;
  const uint32_t position = bus_.dwPosition;
  const auto size = static_cast<uint32_t>(out.size());
  for (uint32_t i = 0; i < size; ++i) {
    if (stopping()) [[unlikely]]
      return interrupted_at(start + i);
    const int32_t answer = io(position, IO_READ, 0, start + i, 0);
    if (!is_byte(answer)) [[unlikely]]
      return no_byte_at(start + i, answer);
    out[i] = static_cast<uint8_t>(answer);
    if ((i + 1) % kAliveStride == 0) [[unlikely]] {
      if ((i + 1) % kProgressStride == 0) report(i + 1);
      alive();
    }
  }
  report(size);
  return {};
}

Outcome FlashOps::verify(uint32_t start, std::span<const uint8_t> expected) {
  const PFN_VORNIQ_IO_STATUS io = bus_.pfnIo;
  const uint32_t position = bus_.dwPosition;
  const auto size = static_cast<uint32_t>(expected.size());
  for (uint32_t i = 0; i < size; ++i) {
    if (stopping()) [[unlikely]]
      return interrupted_at(start + i);
    const int32_t answer = io(position, IO_READ, 0, start + i, 0);
    if (!is_byte(answer)) [[unlikely]]
      return no_byte_at(start + i, answer);
    if (static_cast<uint8_t>(answer) != expected[i]) [[unlikely]]
      return failed_at(Status::mismatch, start + i, expected[i], static_cast<uint8_t>(answer));
    if ((i + 1) % kAliveStride == 0) [[unlikely]] {
      if ((i + 1) % kProgressStride == 0) report(i + 1);
      alive();
    }
  }
  report(size);
  return {};
}

Outcome FlashOps::blank_check(uint32_t start, uint32_t size) {
  const PFN_VORNIQ_IO_STATUS io = bus_.pfnIo;
  const uint32_t position = bus_.dwPosition;
  Outcome outcome;
  for (uint32_t i = 0; i < size; ++i) {
    if (stopping()) [[unlikely]]
      return interrupted_at(start + i);
    const int32_t answer = io(position, IO_READ, 0, start + i, 0);
    if (!is_byte(answer)) [[unlikely]]
      return no_byte_at(start + i, answer);
    if (answer != 0xFF) [[unlikely]] {
      if (outcome.count++ == 0) {
        outcome.status = Status::not_blank;
        outcome.address = start + i;
        outcome.has_bytes = true;
        outcome.expected = 0xFF;
        outcome.found = static_cast<uint8_t>(answer);
      }
    }
    if ((i + 1) % kAliveStride == 0) [[unlikely]] {
      if ((i + 1) % kProgressStride == 0) report(i + 1);
      alive();
    }
  }
  report(size);
  return outcome;
}

Outcome FlashOps::program_byte(uint32_t address, uint8_t data) {
  const PFN_VORNIQ_IO_STATUS io = bus_.pfnIo;
  const uint32_t position = bus_.dwPosition;
  int32_t answer = 0;
  alive();
  for (int attempt = 0; attempt < jedec::kProgramTries; ++attempt) {
    io(position, IO_PROGRAM, 0, address, data);
    answer = io(position, IO_READ, 0, address, 0);
    if (!is_byte(answer)) return no_byte_at(address, answer);
    if (static_cast<uint8_t>(answer) == data) return {};
  }
  return failed_at(Status::program_failed, address, data, static_cast<uint8_t>(answer));
}

Outcome FlashOps::program_changes(uint32_t start, std::span<const uint8_t> target,
                                  std::span<const uint8_t> current, uint32_t* programmed) {
  const auto size = static_cast<uint32_t>(target.size());
  uint32_t count = 0;
  Outcome outcome;
  for (uint32_t i = 0; i < size; ++i) {
    if (stopping()) [[unlikely]] {
      outcome = interrupted_at(start + i);
      break;
    }
    if (target[i] != current[i]) {
      outcome = program_byte(start + i, target[i]);
      if (!outcome.ok()) [[unlikely]]
        break;
      if (++count % kProgressStride == 0) [[unlikely]]
        report(count);
    }
  }
  if (outcome.ok()) report(count);
  if (programmed != nullptr) *programmed = count;
  return outcome;
}

Outcome FlashOps::program_all(std::span<const uint8_t> image, uint32_t start) {
  const auto size = static_cast<uint32_t>(image.size());
  for (uint32_t i = 0; i < size; ++i) {
    if (stopping()) [[unlikely]]
      return interrupted_at(start + i);
    const Outcome outcome = program_byte(start + i, image[i]);
    if (!outcome.ok()) [[unlikely]]
      return outcome;
    if ((i + 1) % kAliveStride == 0) [[unlikely]] {
      if ((i + 1) % kProgressStride == 0) report(i + 1);
      alive();
    }
  }
  report(size);
  return {};
}

Outcome FlashOps::identify(IdWaits waits, uint32_t& chip_id) {
  // The window's pause, where the window makes it (its 10 ms, ID_MODE_WAIT_MS).
  const auto pause = [waits] {
    if (waits == IdWaits::none) return;
    timespec pause{0, 10'000'000};
    while (::nanosleep(&pause, &pause) != 0) {
    }
  };
  const auto refused = [](Outcome outcome) {
    outcome.status = Status::command_refused;
    return outcome;
  };
  chip_id = 0;
  // Entries 0-2 enter identification, 3 and 4 are where the IDs are read, 5-7 leave it.
  const std::span<const uint32_t> addresses = jedec::kIdentifyAddresses;
  const std::span<const uint32_t> data = jedec::kIdentifyData;
  if (Outcome o = command(addresses.subspan(0, 3), data.subspan(0, 3)); !o.ok()) return refused(o);
  pause();
  int32_t first[2] = {};
  int32_t second[2] = {};
  for (int32_t* pair : {first, second}) {
    for (int i = 0; i < 2; ++i) {
      const uint32_t address = addresses[3 + i];
      pair[i] = bus_.pfnIo(bus_.dwPosition, IO_READ, 0, address, 0);
      if (!is_byte(pair[i])) return no_byte_at(address, pair[i]);
    }
  }
  pause();
  if (Outcome o = command(addresses.subspan(5, 3), data.subspan(5, 3)); !o.ok()) return refused(o);
  pause();
  for (int i = 0; i < 2; ++i) {
    if (first[i] != second[i])
      return failed_at(Status::unstable, addresses[3 + i], static_cast<uint8_t>(first[i]),
                       static_cast<uint8_t>(second[i]));
  }
  chip_id = static_cast<uint32_t>(first[0]) * 256 + static_cast<uint32_t>(first[1]);
  return {};
}

Outcome FlashOps::confirm_answers() {
  constexpr uint32_t kConfirmedBytes = 256;
  for (uint32_t address = 0; address < kConfirmedBytes; ++address) {
    const int32_t answer = bus_.pfnIo(bus_.dwPosition, IO_READ, 0, address, 0);
    if (!is_byte(answer)) return no_byte_at(address, answer);
  }
  return {};
}

Outcome FlashOps::command(std::span<const uint32_t> addresses, std::span<const uint32_t> data) {
  for (size_t i = 0; i < addresses.size(); ++i) {
    const int32_t answer = bus_.pfnIo(bus_.dwPosition, IO_WRITE, 0, addresses[i], data[i]);
    // -1 is the answer of a board that is closed or gone, as for a read: no refusal.
    if (answer == -1) return no_byte_at(addresses[i], answer);
    if (answer != 0) {
      Outcome outcome;
      outcome.status = Status::erase_failed;
      outcome.address = addresses[i];
      outcome.answer = static_cast<uint32_t>(answer);
      return outcome;
    }
  }
  return {};
}

Outcome FlashOps::wait_ready(uint32_t address, uint32_t max_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(erase_time_out_ms(max_ms));
  const PFN_VORNIQ_IO_STATUS io = bus_.pfnIo;
  const uint32_t position = bus_.dwPosition;
  bool last_poll = false;
  for (;;) {
    // The clock is read before the poll: a chip found done by reads made after the
    // deadline is done, however long this process was kept off the processor between
    // the reads and the clock.
    const Clock::time_point polled = Clock::now();
    const int32_t first = io(position, IO_READ, 0, address, 0);
    const int32_t second = io(position, IO_READ, 0, address, 0);
    if (!is_byte(first)) return no_byte_at(address, first);
    if (!is_byte(second)) return no_byte_at(address, second);
    if (((first ^ second) & jedec::kToggleBit) == 0) return {};
    // Still erasing, and already at the deadline before these reads. The pair may have
    // straddled the erase's end (a status read, then the erased array, whose DQ6 may
    // differ from the status's), so one more poll decides before the erase is failed.
    if (polled >= deadline) {
      if (last_poll) {
        Outcome outcome;
        outcome.status = Status::erase_timeout;
        outcome.address = address;
        return outcome;
      }
      last_poll = true;
    }
    if (stopping()) return interrupted_at(address);
    alive();
    const timespec pause{0, kPollPauseNs};
    nanosleep(&pause, nullptr);
  }
}

Outcome FlashOps::chip_erase(uint32_t max_ms) {
  if (stopping()) return interrupted_at(0);
  Outcome outcome = command(jedec::kEraseAddresses, jedec::kChipEraseData);
  if (!outcome.ok()) return outcome;
  return wait_ready(0, max_ms);
}

Outcome FlashOps::sector_erase(uint32_t sector_address, uint32_t max_ms) {
  // The chip erase's cycles, but the sixth goes to the sector.
  uint32_t addresses[std::size(jedec::kEraseAddresses)];
  std::copy(std::begin(jedec::kEraseAddresses), std::end(jedec::kEraseAddresses), addresses);
  addresses[std::size(addresses) - 1] = sector_address;
  if (stopping()) return interrupted_at(sector_address);
  Outcome outcome = command(addresses, jedec::kSectorEraseData);
  if (!outcome.ok()) return outcome;
  return wait_ready(sector_address, max_ms);
}

}  // namespace qvflash
