// The quantities qvflash-cli shows people, in words that mean what they say: sizes in
// B, KiB and MiB, sectors as sectors, times in seconds or minutes and seconds, and
// counts with their noun in the right number.
#pragma once

#include <cstdint>
#include <string>

namespace qvcli {

// "300 B", "8 KiB", "7.9 KiB", "1.5 MiB": at most one decimal, none when whole, and
// never rounded up to a unit the amount has not reached.
std::string size_text(uint64_t bytes);
// A rate: size_text of bytes per second, with "/s".
std::string rate_text(double bytes_per_second);
// "450 ms" below a second, "4.2 s" below ten, "17 s" below a minute, "1:25 min" beyond.
std::string duration_text(double milliseconds);
// "1 sector", "0 sectors", "2 boards": noun taken as the singular, with "s" for others.
std::string count_text(uint64_t count, const std::string& noun);

}  // namespace qvcli
