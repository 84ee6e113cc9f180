/*
 * Finds the choice a mistyped word most likely meant: nearest() measures the word against each
 * choice with edit_distance(), and only when none is close enough looks for a choice that begins
 * with it.
 */
#include "cli/suggest.h"

#include <algorithm>

namespace qvcli {

size_t edit_distance(const std::string& from, const std::string& to) {
  // Optimal string alignment: Levenshtein with the swap of neighbours, the commonest
  // typo of all ("wirte").
  const size_t rows = from.size() + 1;
  const size_t columns = to.size() + 1;
  std::vector<size_t> d(rows * columns);
  // at(i, j) is the cost of turning the first i letters of from into the first j of to, kept row
  // by row in one flat vector.
  auto at = [&](size_t i, size_t j) -> size_t& { return d[i * columns + j]; };
  for (size_t i = 0; i < rows; ++i) at(i, 0) = i;
  for (size_t j = 0; j < columns; ++j) at(0, j) = j;
  for (size_t i = 1; i < rows; ++i) {
    for (size_t j = 1; j < columns; ++j) {
      const size_t change = from[i - 1] == to[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + change});
      if (i > 1 && j > 1 && from[i - 1] == to[j - 2] && from[i - 2] == to[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(rows - 1, columns - 1);
}

std::string nearest(const std::string& word, const std::vector<std::string>& choices) {
  if (word.empty()) return {};
  const size_t limit = word.size() <= 4 ? 1 : 2;
  std::string best;
  // One above the limit, so the strict comparison below admits distances up to the limit and keeps
  // the earlier choice on a tie.
  size_t best_distance = limit + 1;
  for (const std::string& choice : choices) {
    const size_t distance = edit_distance(word, choice);
    if (distance < best_distance) {
      best = choice;
      best_distance = distance;
    }
  }
  if (!best.empty()) return best;
  // A beginning that names one choice only ("blank" for blank-check).
  std::string begun;
  for (const std::string& choice : choices) {
    if (choice.compare(0, word.size(), word) != 0) continue;
    // A second match makes the beginning ambiguous, so nothing is suggested.
    if (!begun.empty()) return {};
    begun = choice;
  }
  return begun;
}

}  // namespace qvcli
