// The fast paths of IO_READ and IO_PROGRAM: for each position, the cells an IO_READ may
// read directly, the cells an IO_PROGRAM may AND its byte into directly, and the mask that
// wraps the address; null cells when the call must take the full path. Kept apart from
// everything else so that the call touches one small record.
#ifndef VSIM_FAST_READ_H
#define VSIM_FAST_READ_H

#include <cstdint>

#include "board/vorniq.h"

namespace vsim {

struct FastRead {
  const uint8_t* cells;
  uint8_t* program_cells;
  uint32_t mask;
};
// Hidden in so many words: -fvisibility does not reach extern declarations, and without it
// every read would first fetch the table's address from the GOT. A DLL has no GOT and
// exports only what its module definition names.
#ifdef _WIN32
extern FastRead g_fast_read[BD_MAX_POSITIONS];
#else
extern FastRead g_fast_read[BD_MAX_POSITIONS] __attribute__((visibility("hidden")));
#endif

}  // namespace vsim

#endif
