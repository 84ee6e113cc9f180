/*
 * Turns a driver type code into its label and model name through one table indexed by that code;
 * the lookups share board_type's bounds check, so an unknown code gets fallback text.
 */
#include "board/board_types.h"

#include <iterator>

#include "board/vorniq.h"

namespace qvflash {
namespace {

// Indexed by type code (vorniq.h's BD_TYPE_*).
constexpr BoardType kTypes[] = {
    {"MON1A", "QVM7101"},  {"MON2A", "QVM7102"},  {"MON4A", "QVM7104"},
    {"GRB1A", "QVGR0210"}, {"GRB2A", "QVGR0220"}, {"GRB4A", "QVGR0240K"},
};
// Catches a missing or extra row but not swapped ones: rows must stay in type code order.
static_assert(std::size(kTypes) == BD_TYPE_GRB4A + 1, "one row for every type code");

}  // namespace

const BoardType* board_type(uint32_t type) {
  return type < std::size(kTypes) ? &kTypes[type] : nullptr;
}

const char* type_label(uint32_t type) {
  const BoardType* row = board_type(type);
  return row != nullptr ? row->label : "";
}

const char* base_model(uint32_t type) {
  const BoardType* row = board_type(type);
  return row != nullptr ? row->model : "UNKNOWNHW";
}

std::string model_name(uint32_t type, bool old_revision) {
  std::string name = base_model(type);
  if (type == BD_TYPE_GRB2A) name += old_revision ? "A" : "B";
  return name;
}

bool is_model_name(std::string_view name) {
  // Codes stay inside the table, so UNKNOWNHW never matches; bare QVGR0220 fails too, since
  // model_name always adds its letter.
  for (uint32_t type = 0; type < std::size(kTypes); ++type) {
    for (bool old_revision : {false, true}) {
      if (name == model_name(type, old_revision)) return true;
    }
  }
  return false;
}

}  // namespace qvflash
