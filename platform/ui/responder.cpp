// The test seam and the file dialog's filter, the same on every window system.
#include "platform/ui/responder.h"

#include <algorithm>
#include <utility>

#include "platform/ui/file_filter.h"

namespace ui {

namespace {

Responder* g_pResponder = nullptr;

}  // namespace

Responder* SetResponder(Responder* pResponder) {
  Responder* pPrevious = g_pResponder;
  g_pResponder = pResponder;
  return pPrevious;
}

Responder* CurrentResponder() { return g_pResponder; }

std::vector<std::string> ConvertFilter(const std::string& filter) {
  // Patterns are separated by blanks in Qt, which reads them from the parentheses at the
  // end of the entry; the dialog shows only the name before them (HideNameFilterDetails),
  // the tool's own text.
  std::vector<std::string> result;
  for (const detail::FilterEntry& entry : detail::ParseFilter(filter)) {
    std::string qtPatterns;
    for (const std::string& pattern : entry.patterns) {
      // On the original platform "*.*" matches every file, one without a dot in its
      // name too; for Qt that is "*". Qt cannot say "*." at all: the dialog narrows
      // the "*" it is given for it.
      const bool bEveryFile = pattern == "*.*" || pattern == detail::kNoExtension;
      if (!qtPatterns.empty()) qtPatterns += ' ';
      qtPatterns += bEveryFile ? std::string("*") : pattern;
    }
    result.push_back(entry.name + " (" + qtPatterns + ")");
  }
  return result;
}

}  // namespace ui

namespace ui::detail {

std::vector<FilterEntry> ParseFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= filter.size()) {
    const std::size_t bar = filter.find('|', start);
    const std::size_t end = bar == std::string::npos ? filter.size() : bar;
    parts.push_back(filter.substr(start, end - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::vector<FilterEntry> entries;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    const std::string& name = parts[i];
    const std::string& patterns = parts[i + 1];
    if (name.empty()) break;
    FilterEntry entry{name, {}};
    std::size_t from = 0;
    while (from <= patterns.size()) {
      std::size_t to = patterns.find(';', from);
      if (to == std::string::npos) to = patterns.size();
      if (to > from) entry.patterns.push_back(patterns.substr(from, to - from));
      from = to + 1;
    }
    if (!entry.patterns.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool OffersFilesWithoutExtension(const FilterEntry& entry) {
  return std::find(entry.patterns.begin(), entry.patterns.end(), kNoExtension) !=
         entry.patterns.end();
}

}  // namespace ui::detail
