// The emulator as a whole: the sixteen board positions, the configuration they come from,
// and the call log. The entry points and the control functions are thin layers on this.
#ifndef VSIM_EMULATOR_H
#define VSIM_EMULATOR_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "board/vorniq.h"
#include "sim/board_config.h"
#include "sim/call_log.h"
#include "sim/emulated_board.h"
#include "sim/fast_read.h"

namespace vsim {

class Emulator {
 public:
  Emulator() { load_environment(); }
  ~Emulator();
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // The configuration and trace named by VORNIQ_SIM_CONFIG and VORNIQ_SIM_TRACE.
  void load_environment();
  bool configure_text(std::string_view text, const std::string& source);
  bool configure_file(const std::string& path);

  int32_t search(tDalvList* list);
  int32_t detail_info(uint32_t position, tDtail* detail);
  int32_t open(uint32_t position);
  int32_t close(uint32_t position);
  uint32_t io_status(uint32_t position, uint32_t opcode, uint32_t address, uint32_t data);
  uint32_t io_status2(uint32_t position);

  EmulatedBoard* board(uint32_t position) {
    return position < BD_MAX_POSITIONS ? boards_[position].get() : nullptr;
  }

  CallLog& log() { return log_; }
  void set_recording(bool on);
  bool trace_to(const std::string& path);

  const std::string& last_error() const { return last_error_; }
  // One line on standard error, kept for vsim_last_error.
  void report(const std::string& line);

 private:
  void take(EmulatorConfig config);
  void close_all();
  // The open board at position, with the call counted; null when none is open there.
  // check_file: the call is no per-byte read or program, and looks at the contents file's
  // size as well.
  EmulatedBoard* open_board(uint32_t position, bool check_file);
  void tell(const EmulatedBoard::Notice& notice);
  void refresh_fast_read(uint32_t position);

  EmulatorConfig config_;
  std::array<std::unique_ptr<EmulatedBoard>, BD_MAX_POSITIONS> boards_;
  CallLog log_;
  std::string last_error_;
};

// The one emulator of the process, made on first use.
Emulator& emulator();

}  // namespace vsim

#endif
