// One board position: its configuration, its flash chip and contents, and what the driver
// answers about it.
#ifndef VSIM_EMULATED_BOARD_H
#define VSIM_EMULATED_BOARD_H

#include <cstdint>
#include <string>

#include "board/vorniq.h"
#include "sim/board_config.h"
#include "sim/flash_chip.h"
#include "sim/flash_contents.h"

namespace vsim {

class EmulatedBoard {
 public:
  explicit EmulatedBoard(const BoardConfig& config);
  ~EmulatedBoard() { close(); }
  EmulatedBoard(const EmulatedBoard&) = delete;
  EmulatedBoard& operator=(const EmulatedBoard&) = delete;

  const BoardConfig& config() const { return config_; }
  bool is_open() const { return open_; }

  // BD_OK, or one of the VSIM_ refusals; error gets a line for stderr when there is one.
  int32_t open(std::string& error);
  void close();

  // Why a board has just gone, for standard error: empty when there is nothing to say (its
  // disappear_after count ran out); written when the fault handler has said it already.
  struct Notice {
    std::string line;
    bool written = false;
  };

  // Every call that names an open board goes through here first; at the kill_at_call-th
  // the process ends. False when the board has just gone: its disappear_after count ran
  // out, or its contents file changed size (found by a fault on the mapping at any time;
  // looked for when check_file is set). It is then closed for good, and the call is
  // answered as for a closed board.
  bool take_call(bool check_file, Notice& notice);
  // After a call that reached the board: false when a fault on the mapping took the board
  // during the call itself, which is then answered as for a closed board as well.
  bool survived_call(Notice& notice);

  // One IO_STATUS operation on the open board.
  uint32_t io_status(uint32_t opcode, uint32_t address, uint32_t data);

  // The cells, when an IO_READ may read them directly (the open board reads its array, no
  // call needs counting, no cell reads unsteadily, the contents file's mapping is whole);
  // null otherwise.
  const uint8_t* fast_read_cells();
  // The cells, when an IO_PROGRAM may clear its byte's zero bits in them directly: the
  // chip is where fast_read_cells needs it, between command sequences, and its byte
  // program has nothing more to it (no weak byte left, no bit stuck at 1, no program
  // time); null otherwise.
  uint8_t* fast_program_cells();
  uint32_t address_mask() const { return config_.chip->size - 1; }

  void fill_detail(tDtail& detail) const;
  // A copy out of a mapping that a fault has just replaced holds nothing of the file.
  bool peek(uint32_t address, uint8_t* out, uint32_t count) {
    return contents_.peek(address, out, count) && !contents_.lost();
  }
  bool poke(uint32_t address, const uint8_t* data, uint32_t count);

 private:
  // Unplugged: closed, and no open succeeds until the next configuration.
  void unplug();
  bool file_lost(Notice& notice);

  BoardConfig config_;
  FlashContents contents_;
  FlashChip chip_;
  bool open_ = false;
  bool gone_ = false;
  std::string file_changed_line_;  // what a contents file that changes size says, line end included
  uint32_t writes_since_open_ = 0;
  uint64_t calls_since_open_ = 0;  // every call that named the open board, as take_call saw it
};

}  // namespace vsim

#endif
