// On Windows a mapped contents file cannot be cut short: the board holds it open with read
// sharing only, and Windows refuses to truncate a file that has a mapped view. There is no
// fault to catch, so nothing is watched and no mapping is ever lost.
#include "sim/mapping_guard.h"

namespace vsim {

void watch_mapping(uint32_t /*position*/, void* /*begin*/, size_t /*length*/, FastRead* /*fast*/,
                   const std::string& /*line*/) {}

void unwatch_mapping(uint32_t /*position*/) {}

bool mapping_lost(uint32_t /*position*/) { return false; }

}  // namespace vsim
