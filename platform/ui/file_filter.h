// Private to platform/ui: the pipe-separated filter of the file dialog, read the same
// way on every window system.
#pragma once

#include <string>
#include <vector>

namespace ui::detail {

// "*." matches, on the original platform, the files without an extension.
constexpr char kNoExtension[] = "*.";

// One entry of a pipe-separated filter: its name and its patterns, in order.
struct FilterEntry {
  std::string name;
  std::vector<std::string> patterns;
};

// Pairs of name and patterns, each closed by '|'; the list ends at an empty name (the
// "||" at its end). Patterns are separated by ';'. Entries without patterns are left out.
std::vector<FilterEntry> ParseFilter(const std::string& filter);

bool OffersFilesWithoutExtension(const FilterEntry& entry);

}  // namespace ui::detail
