// The wall-clock time as the command line writes it: in the log's lines and in the
// backups' names.
#pragma once

#include <string>

namespace qvcli {

// The current UTC time as 2026-12-16T15:43:01Z (or compact: 20261216T154301Z).
std::string utc_time(bool compact);

}  // namespace qvcli
