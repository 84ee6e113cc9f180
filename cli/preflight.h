// The checks of a run that need no board, made before any board is opened or worker
// started: a whole chip is not read only to find that its file exists, and four
// workers are not started only to fail four times on an image that is not there.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace qvcli {

// The file of board index in a read -o FOLDER/: FOLDER/board2.bin.
std::string board_file(const std::string& folder, int index);

// Refuses (RunError, with the texts and status a board's run gives) an image that
// cannot be opened, and an output read -o could not write: an existing file without
// --force, a folder, a missing folder. -o FOLDER/ is made as mkdir -p makes it and,
// for a run on one board, becomes that board's file in it, as each board of a
// several-board run gets its own. indexes: the boards of the run.
void check_before_boards(Options& options, const Command& command, const std::vector<int>& indexes);

}  // namespace qvcli
