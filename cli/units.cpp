/*
 * Turns raw amounts into short text for people, choosing the unit by size; rate_text() builds on
 * size_text(), so sizes and rates round alike.
 */
#include "cli/units.h"

#include <cmath>
#include <cstdio>

namespace qvcli {

std::string size_text(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  const bool mebi = bytes >= 1024 * 1024;
  const double unit = mebi ? 1024.0 * 1024 : 1024.0;
  // Tenths taken down, so that 8191 bytes read "7.9 KiB", not a full "8 KiB".
  const double tenths = std::floor(static_cast<double>(bytes) * 10 / unit);
  char text[32];
  // Whole amounts drop the decimal. 1536 bytes give 15 tenths, "1.5 KiB"; 1048575 give 10239
  // tenths, "1023.9 KiB", not yet a MiB.
  if (std::fmod(tenths, 10) == 0)
    std::snprintf(text, sizeof(text), "%.0f %s", tenths / 10, mebi ? "MiB" : "KiB");
  else
    std::snprintf(text, sizeof(text), "%.1f %s", tenths / 10, mebi ? "MiB" : "KiB");
  return text;
}

std::string rate_text(double bytes_per_second) {
  // Written as a negation so that NaN, which fails every comparison, also ends here and never
  // reaches the integer cast.
  if (!(bytes_per_second > 0)) return "0 B/s";
  return size_text(static_cast<uint64_t>(bytes_per_second)) + "/s";
}

std::string duration_text(double milliseconds) {
  char text[32];
  if (milliseconds < 0) milliseconds = 0;
  if (milliseconds < 1000) {
    std::snprintf(text, sizeof(text), "%.0f ms", milliseconds);
  } else if (milliseconds < 9950) {
    // The bounds sit where rounding would spill over: 9960 ms reads "10 s", not "10.0 s".
    std::snprintf(text, sizeof(text), "%.1f s", milliseconds / 1000);
  } else if (milliseconds < 59500) {
    std::snprintf(text, sizeof(text), "%.0f s", milliseconds / 1000);
  } else {
    // Rounded before the split, so 119600 ms becomes 120 s and "2:00 min", never "1:60".
    const auto seconds = static_cast<uint64_t>(std::llround(milliseconds / 1000));
    std::snprintf(text, sizeof(text), "%llu:%02llu min",
                  static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

std::string count_text(uint64_t count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

}  // namespace qvcli
