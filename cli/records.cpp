/*
 * Looks up and sums a board's steps, and fills a BoardResult through the field walk of
 * records::read.
 */
#include "cli/records.h"

namespace qvcli {

const StepRecord* BoardResult::step(const std::string& name) const {
  // With a repeated name, the earliest step wins.
  for (const StepRecord& entry : steps)
    if (entry.name == name) return &entry;
  return nullptr;
}

double BoardResult::total_ms() const {
  double ms = 0;
  for (const StepRecord& entry : steps) ms += entry.duration_ms;
  return ms;
}

BoardResult read_board_result(const Json& board) {
  BoardResult result;
  records::read(board, result);
  return result;
}

}  // namespace qvcli
