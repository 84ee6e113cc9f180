// The report of a run and its records: the header every report and log line starts
// with, the chip and file records, and the log's line for a board. What a person reads
// of a report (the summary, the tables) is cli/results.h.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "cli/json.h"
#include "cli/session.h"

namespace qvcli {

// The report's first fields, for the programs that read it: "schema" changes when a
// field changes meaning or goes away (new fields may come at any time).
inline constexpr int kReportSchema = 2;
inline constexpr const char* kVersion = "1.1";  // the tool's, as --version says it

// --station, or the host's name.
std::string station_name(const std::string& given);

// The report with the header in front: schema, version, station.
Json with_header(const Json& report, const std::string& station);

// value in upper-case hex, at least digits wide.
std::string hex(uint32_t value, int digits);

// The chip as the report, the list and the log describe it: {"id", "known", "name",
// "size", "sector_size"}; of a chip the tool does not know only its ID, and the size
// given with --size (size_given, 0 when none).
Json chip_record(const BoardIdentity& identity, uint64_t size_given);

// A file read or written: {"path", "size", "sha256"}.
Json file_record(const std::string& path, std::span<const uint8_t> data, const std::string& sha256);

// The --log file, opened before any board is touched, so that a name that is no regular
// file (a folder, /dev/full, a FIFO that would hold the tool once the work is done) or a
// file that cannot be opened is refused first: the descriptor, or -1 with problem set.
int open_log(const std::string& path, std::string& problem);

// One JSON line of a board's report (or of a command of no board, such as list's search)
// appended to the log open at fd (path names it in messages). A line is there whole or
// not at all: under a lock on the file, what a short write left is cut off again. Each
// line names its station, so that the logs of a line of stations can be put together;
// the chip has the report's shape (null: the board never opened). False, said on
// standard error with the real reason, when the line could not be written.
bool append_log(int fd, const std::string& path, const std::string& station, const Json& board);

}  // namespace qvcli
