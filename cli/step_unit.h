// What a step of a board's run counts, for the progress a person sees and the lines a
// worker sends its parent.
#pragma once

namespace qvcli {

// bytes, or sectors (an erase sector by sector). A chip erase counts nothing: it is one
// command, and only its time can be shown.
enum class StepUnit { bytes, sectors, none };

}  // namespace qvcli
