// The chip as a map of its sectors, one character each: what a write leaves unchanged,
// programs only (bits cleared, no erase), or erases and programs. A dry run and diff
// print it; a row holds 64 KiB, or as many 64 KiB blocks as the terminal's width takes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qvcli {

enum class SectorFate : char { unchanged = '.', programmed = 'p', erased = 'E' };

struct SectorMap {
  uint32_t sector_size = 0;
  std::vector<SectorFate> sectors;  // in address order

  // "....pE..": one character a sector, for the JSON report.
  std::string text() const;
  size_t count(SectorFate fate) const;
};

// current: the chip as read; target: what it holds once written (the whole chip);
// erased(address) tells whether the plan erases the sector at that address.
template <class Erases>
SectorMap map_sectors(uint32_t sector_size, std::span<const uint8_t> current,
                      std::span<const uint8_t> target, Erases&& erased) {
  SectorMap map;
  map.sector_size = sector_size;
  for (size_t start = 0; start < current.size(); start += sector_size) {
    const size_t end = std::min(current.size(), start + sector_size);
    if (erased(static_cast<uint32_t>(start))) {
      map.sectors.push_back(SectorFate::erased);
      continue;
    }
    bool same = true;
    for (size_t i = start; i < end && same; ++i)
      same = i >= target.size() || current[i] == target[i];
    map.sectors.push_back(same ? SectorFate::unchanged : SectorFate::programmed);
  }
  return map;
}

// The map's rows ("0x00000  ................"), the legend and the counts, each line
// within width columns (0: no limit, one 64 KiB block a row).
std::vector<std::string> map_lines(const SectorMap& map, int width);

}  // namespace qvcli
