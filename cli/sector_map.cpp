#include "cli/sector_map.h"

#include <algorithm>
#include <cstdio>

#include "cli/terminal.h"
#include "cli/units.h"

namespace qvcli {
namespace {

constexpr uint32_t kBlock = 64 * 1024;  // a row's unit: the erase block of the larger parts
constexpr int kLabelWidth = 9;          // "0x00000  "

}  // namespace

std::string SectorMap::text() const {
  std::string out;
  out.reserve(sectors.size());
  for (SectorFate fate : sectors) out += static_cast<char>(fate);
  return out;
}

size_t SectorMap::count(SectorFate fate) const {
  return static_cast<size_t>(std::count(sectors.begin(), sectors.end(), fate));
}

std::vector<std::string> map_lines(const SectorMap& map, int width) {
  std::vector<std::string> lines;
  if (map.sectors.empty() || map.sector_size == 0) return lines;
  // Sectors of a 64 KiB block; a sector larger than that is a block of its own.
  const size_t per_block = std::max<size_t>(1, kBlock / map.sector_size);
  // Blocks a row: as many as fit beside the label, a blank between two.
  size_t blocks = 1;
  if (width > 0) {
    const size_t room = static_cast<size_t>(std::max(width - kLabelWidth, 1));
    blocks = std::max<size_t>(1, (room + 1) / (per_block + 1));
    // A row of more than a few blocks is no easier to read.
    blocks = std::min<size_t>(blocks, 4);
  }
  const size_t per_row = per_block * blocks;
  const std::string text = map.text();
  for (size_t first = 0; first < text.size(); first += per_row) {
    char label[16];
    std::snprintf(label, sizeof(label), "0x%05zX  ", first * map.sector_size);
    std::string row = label;
    for (size_t i = first; i < std::min(text.size(), first + per_row); ++i) {
      if (i != first && (i - first) % per_block == 0) row += ' ';
      row += text[i];
    }
    lines.push_back(row);
  }
  const std::string sector = size_text(map.sector_size) + " sector";
  lines.push_back(". unchanged  p programmed only  E erased and programmed (one character a " +
                  sector + ")");
  lines.push_back(count_text(map.sectors.size(), "sector") + ": " +
                  std::to_string(map.count(SectorFate::unchanged)) + " unchanged, " +
                  std::to_string(map.count(SectorFate::programmed)) + " programmed only, " +
                  std::to_string(map.count(SectorFate::erased)) + " erased and programmed");
  // The rows fit by their make; the legend and the counts are broken at blanks.
  if (width > 0)
    for (size_t i = lines.size() - 2; i < lines.size(); ++i)
      lines[i] = wrap_words(lines[i], width, "  ");
  return lines;
}

}  // namespace qvcli
