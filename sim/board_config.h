// What the configuration says about the search answer and each board position.
#ifndef VSIM_BOARD_CONFIG_H
#define VSIM_BOARD_CONFIG_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/chip_table.h"

namespace vsim {

// Bits that a range of cells cannot change: a stuck-at-0 bit never reads 1, not even after
// an erase; a stuck-at-1 bit never reads 0, whatever is programmed.
struct StuckBits {
  uint32_t address = 0;
  uint32_t count = 1;
  uint8_t mask = 0;
};

// Cells whose reads do not repeat: each cell's second read answers it with the mask's bits
// flipped, its third read as it is, and so on, counted per cell.
struct UnstableBits {
  uint32_t address = 0;
  uint32_t count = 1;
  uint8_t mask = 0;
};

// A cell whose first `fails` programs leave it unchanged.
struct WeakByte {
  uint32_t address = 0;
  uint32_t fails = 1;
};

struct BoardFaults {
  bool refuse_open = false;
  std::vector<StuckBits> stuck_at_0;
  std::vector<StuckBits> stuck_at_1;
  std::vector<WeakByte> weak;
  std::vector<UnstableBits> unstable;
  std::optional<uint32_t> write_fails_at;   // the n-th IO_WRITE since open answers non-zero
  std::optional<uint32_t> disappear_after;  // calls served after open before the board goes
  std::optional<uint32_t> kill_at_call;     // the n-th call after open ends the process
  uint32_t erase_busy_ms = 0;               // status polling time after an erase command
};

// How a call spends the chip's time when it has to wait for it.
enum class WaitStyle {
  Sleep,  // the chip's time runs beside the clock; a call sleeps when it runs too far ahead
  Spin,   // every program spends its own time on the clock, as a driver that polls does
};

struct BoardConfig {
  uint32_t position = 0;
  uint32_t type_code = 4;
  uint32_t version = 0;  // answer of IO_VERSION
  const ChipModel* chip = &default_chip();
  // Identification bytes answered in place of the chip's own (manufacturer * 256 +
  // device): a part no table knows, organised as the chip.
  std::optional<uint32_t> id;
  std::string file;             // contents file; empty keeps the contents in memory
  bool create_folders = false;  // make the file's missing parent folders (the default board)
  uint32_t program_us = 0;      // time one byte program takes
  uint32_t call_us = 0;         // time each IO_STATUS spends on the bus, before the chip's own
  WaitStyle wait = WaitStyle::Sleep;
  BoardFaults faults;
};

struct EmulatorConfig {
  uint32_t search_result = 128;          // BD_OK
  std::optional<uint32_t> search_count;  // default: highest position + 1
  std::vector<BoardConfig> boards;       // at distinct positions, 0 to 15
};

}  // namespace vsim

#endif
