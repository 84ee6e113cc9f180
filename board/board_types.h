// The board types the tool knows, by the driver's type code: the label of the board
// button and of the command line's list, and the model name, which is also the logic
// files' extension. One table for the window and the command line alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvflash {

struct BoardType {
  const char* label;  // MON1A ... GRB4A
  const char* model;  // QVM7101 ... QVGR0240K; QVGR0220 takes its revision's letter
};

// The row of a type code; null for a code the tool does not know.
const BoardType* board_type(uint32_t type);

// The label of a type code; empty for an unknown type.
const char* type_label(uint32_t type);

// The model name without a revision letter; "UNKNOWNHW" for an unknown type.
const char* base_model(uint32_t type);

// The full model name: the GRB2A's QVGR0220 takes "A" on the old revision, "B" on the
// new one.
std::string model_name(uint32_t type, bool old_revision);

// Whether name is the full model name of a type the tool knows (QVGR0220B, QVM7101 ...),
// exactly as model_name gives it.
bool is_model_name(std::string_view name);

}  // namespace qvflash
