// The report of a run and what is made of it: its records (the chip, a file), the log's
// line for a board, the one line a person reads of one board, and the table of a
// several-board run.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/json.h"
#include "cli/session.h"

namespace qvcli {

// value in upper-case hex, at least digits wide.
std::string hex(uint32_t value, int digits);

// The chip as the report, the list and the log describe it: {"id", "known", "name",
// "size", "sector_size"}; of a chip the tool does not know only its ID, and the size
// given with --size (size_given, 0 when none).
Json chip_record(const BoardIdentity& identity, uint64_t size_given);

// A file read or written: {"path", "size", "sha256"}.
Json file_record(const std::string& path, std::span<const uint8_t> data, const std::string& sha256);

// One JSON line of a board's report appended to the log at path, in a single write, so
// that a line is there whole or not at all. A log that cannot be written is said on
// standard error; the run's status stays.
void append_log(const std::string& path, const Json& board);

// The one line a human reads of a finished report (stdout), unless quiet.
void print_summary(const Json& report);

// The table of a several-board run's report (stdout): a row a board.
void print_results(const Json& report);

}  // namespace qvcli
