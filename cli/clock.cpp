/*
 * Formats the system clock's time in UTC, using only local buffers.
 */
#include "cli/clock.h"

#include <ctime>

namespace qvcli {

std::string utc_time(bool compact) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  // The longer form needs 21 bytes, terminator included.
  char text[32];
  std::strftime(text, sizeof(text), compact ? "%Y%m%dT%H%M%SZ" : "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace qvcli
