// Keeps a contents file that another program cuts short from killing the tool.
//
// An open board's contents file is mapped shared, so that every program lands in the file
// as it happens. When another program truncates the file, the next access to a page past
// the new end raises SIGBUS. The guard's handler, installed once, takes exactly the faults
// inside a watched mapping: it puts anonymous memory in the mapping's place, so that the
// faulting access completes, empties the position's fast-path record, so that the next call
// takes the full path, and writes the board's line to standard error. The full path then
// finds the mapping lost and unplugs the board. Every other SIGBUS goes on to the handler
// that was there before (a sanitizer's, say), or ends the process as it would have.
#ifndef VSIM_MAPPING_GUARD_H
#define VSIM_MAPPING_GUARD_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/fast_read.h"

namespace vsim {

// Watches [begin, begin + length) for the board at position until unwatch_mapping. line
// (with its line end) is what a fault writes; it must stay as it is while watched.
void watch_mapping(uint32_t position, void* begin, size_t length, FastRead* fast,
                   const std::string& line);
void unwatch_mapping(uint32_t position);

// True once a fault has replaced the position's watched mapping.
bool mapping_lost(uint32_t position);

}  // namespace vsim

#endif
