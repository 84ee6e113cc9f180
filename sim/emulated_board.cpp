#include "sim/emulated_board.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cstring>

#include "sim/fast_read.h"
#include "sim/vorniq_sim.h"

namespace vsim {

#ifdef _WIN32
// The exit status of a process the kill_at_call fault ended on Windows: a shell's number
// for a SIGKILL, 128 + 9.
constexpr UINT kKilledStatus = 137;
#endif

EmulatedBoard::EmulatedBoard(const BoardConfig& config)
    : config_(config),
      contents_(*config.chip, config.file, config.create_folders),
      chip_(*config.chip, config) {}

int32_t EmulatedBoard::open(std::string& error) {
  if (gone_) return VSIM_NO_BOARD;
  if (open_) return BD_OK;
  if (config_.faults.refuse_open) return VSIM_REFUSED;
  switch (contents_.acquire(error)) {
    case AcquireResult::Ok:
      break;
    case AcquireResult::InUse:
      return VSIM_IN_USE;
    case AcquireResult::FileError:
      return VSIM_FILE_ERROR;
  }
  if (!contents_.in_memory()) {
    file_changed_line_ = "libvorniq: board " + std::to_string(config_.position) + ": " +
                         contents_.file() +
                         ": the contents file changed size while the board was open; the board "
                         "is gone, as if unplugged, and the file is left as it is\n";
    contents_.guard(config_.position, &g_fast_read[config_.position], file_changed_line_);
  }
  chip_.power_up(contents_.cells());
  open_ = true;
  writes_since_open_ = 0;
  calls_since_open_ = 0;
  return BD_OK;
}

void EmulatedBoard::close() {
  if (!open_) return;
  chip_.power_down();
  contents_.release();
  open_ = false;
}

void EmulatedBoard::unplug() {
  // The contents stay where they are (the file keeps them), the lock goes with the
  // process's hold on the file, and the board does not come back until the emulator is
  // configured again.
  close();
  gone_ = true;
}

bool EmulatedBoard::file_lost(Notice& notice) {
  if (!contents_.lost()) return false;
  notice.line = file_changed_line_.substr(0, file_changed_line_.size() - 1);
  notice.written = true;
  unplug();
  return true;
}

bool EmulatedBoard::take_call(bool check_file, Notice& notice) {
  if (!open_) return false;
  if (file_lost(notice)) return false;
  if (check_file && contents_.size_changed()) {
    notice.line = file_changed_line_.substr(0, file_changed_line_.size() - 1);
    unplug();
    return false;
  }
  ++calls_since_open_;
  if (config_.faults.kill_at_call && calls_since_open_ == *config_.faults.kill_at_call) {
    // A power cut: the process ends where it stands, with no close and no handler run,
    // before this call reaches the chip. What has been programmed is in the file already.
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), kKilledStatus);
#else
    ::kill(::getpid(), SIGKILL);
#endif
  }
  if (!config_.faults.disappear_after || calls_since_open_ <= *config_.faults.disappear_after)
    return true;
  unplug();
  return false;
}

bool EmulatedBoard::survived_call(Notice& notice) { return !file_lost(notice); }

uint32_t EmulatedBoard::io_status(uint32_t opcode, uint32_t address, uint32_t data) {
  if (config_.call_us != 0) chip_.pass_bus_call();
  switch (opcode) {
    case IO_READ:
      return chip_.read(address);
    case IO_WRITE:
      if (config_.faults.write_fails_at && writes_since_open_ < *config_.faults.write_fails_at) {
        if (++writes_since_open_ == *config_.faults.write_fails_at) return VSIM_WRITE_FAULT;
      }
      // The data bus is eight bits wide; higher bits of the argument never reach the chip.
      chip_.write(address, static_cast<uint8_t>(data));
      return 0;
    case IO_MODE:
      return 0;
    case IO_PROGRAM:
      chip_.program(address, static_cast<uint8_t>(data));
      return 0;
    case IO_VERSION:
      return config_.version;
    default:
      return 0xFFFFFFFFu;  // no such operation: the same -1 as from a board not open
  }
}

const uint8_t* EmulatedBoard::fast_read_cells() {
  // A call that costs bus time goes where the time is taken.
  if (!open_ || config_.call_us != 0 || config_.faults.disappear_after ||
      config_.faults.kill_at_call || !chip_.reads_plainly() || contents_.lost())
    return nullptr;
  return contents_.cells();
}

uint8_t* EmulatedBoard::fast_program_cells() {
  if (fast_read_cells() == nullptr || !chip_.programs_plainly()) return nullptr;
  return contents_.cells();
}

void EmulatedBoard::fill_detail(tDtail& detail) const {
  vsim_detail record{};
  record.position = config_.position;
  record.type_code = config_.type_code;
  record.chip_size = config_.chip->size;
  record.manufacturer =
      config_.id ? static_cast<uint8_t>(*config_.id >> 8) : config_.chip->manufacturer;
  record.device = config_.id ? static_cast<uint8_t>(*config_.id) : config_.chip->device;
  record.is_open = open_ ? 1 : 0;
  std::strncpy(record.chip_name, config_.chip->name, sizeof record.chip_name - 1);
  static_assert(sizeof record == sizeof detail);
  std::memcpy(&detail, &record, sizeof detail);
}

bool EmulatedBoard::poke(uint32_t address, const uint8_t* data, uint32_t count) {
  if (!contents_.poke(address, data, count)) return false;
  if (open_) chip_.force_stuck_bits(address, count);
  return true;
}

}  // namespace vsim
