// What the tool's flash operations need of a board: the driver's I/O entry point and
// the driver position of the open board. No window header: the flash layer reaches the
// chip through the driver alone.
#pragma once

#include <cstdint>

#include "board/vorniq.h"

namespace qvflash {

struct BoardBus {
  PFN_VORNIQ_IO_STATUS pfnIo;
  uint32_t dwPosition;
};

}  // namespace qvflash
