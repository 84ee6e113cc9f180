// One board as the command line works with it: the driver loaded and the board found,
// opened and identified through the window's own board object, and closed again, the
// window's close sequence included, however the run ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "board/driverboard.h"
#include "board/flash/chip_table.h"
#include "board/flash/flash_ops.h"
#include "cli/status.h"

namespace qvcli {

// Set by SIGINT, SIGTERM and SIGHUP; every flash operation stops after its current byte.
extern std::atomic<bool> g_stop;

struct BoardIdentity {
  int index = 0;          // as the window numbers its board buttons
  uint32_t position = 0;  // the driver's own position
  uint32_t type = 0;      // type code
  std::string label;      // MON1A ... GRB4A
  std::string model;      // logic-file extension: QVGR0220B ...
  uint32_t chip_id = 0;
  const qvflash::ChipInfo* chip = nullptr;  // null: a chip the tool does not know
};

class BoardSession {
 public:
  // Loads the driver: a missing library or entry point throws RunError (status 3).
  BoardSession();
  ~BoardSession();
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;

  CDriverBoard& board() { return *board_; }

  // Finds, opens and identifies board index (RunError 3 when there is none or it
  // refuses: the board is not open then). The identification is the window's cycles
  // with every answer checked, and the board must still answer after it: any fault
  // there is RunError 3 with the board left open for close(), nothing read but the IDs.
  BoardIdentity open(int index, qvflash::IdWaits waits = qvflash::IdWaits::none);
  // What a search leaves out of the board indexes, for a person: the boards of a type
  // the tool does not know, and the positions beyond the ones examined ("1 board of a
  // type the tool does not know (position 1, type 0x00000063); positions 4 to 5 (the
  // driver lists 6; the tool looks at the first 4)"). Empty when nothing is.
  std::string left_out();
  void close();
  bool is_open() { return board_->IsOpen() != 0; }

  qvflash::FlashOps ops(qvflash::ProgressSink* sink) {
    return qvflash::FlashOps(board_->GetBus(), g_stop, sink);
  }

 private:
  std::unique_ptr<CDriverBoard> board_;
};

// Installs the SIGINT/SIGTERM/SIGHUP handlers that set g_stop, and ignores SIGPIPE (a closed
// output is an error to report, never a reason to die with a board open).
void install_signal_handlers();

}  // namespace qvcli
