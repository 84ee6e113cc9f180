// The commands of qvflash-cli on one board, each filling in its JSON report and
// answering its exit status.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/console.h"
#include "cli/terminal.h"

namespace qvcli {

struct Options {
  std::string command;      // list, id, read, blank-check, erase, program, verify, auto, write
  std::vector<int> boards;  // -b: board indexes; empty with all_boards
  bool all_boards = false;  // -b all
  std::string image;        // program, verify, auto, write
  std::string output;       // read -o
  uint64_t size = 0;        // --size: chip size for a chip the tool does not know
  bool no_backup = false;
  bool force = false;
  bool json = false;
  bool quiet = false;
  bool dry_run = false;
  bool all_mismatches = false;  // verify --all: count every mismatch
  std::string log_file;         // --log
  std::string station;          // --station: the name in the log (default: the host's)
  double worker_timeout_s = 0;  // -b all: a worker silent this long is ended
  ProgressChoice progress = ProgressChoice::automatic;  // --progress
  bool color = false;                                   // --color, decided for this terminal
};

using Json = nlohmann::ordered_json;

// The command of options on the board index given; fills report. Never throws.
int run_on_board(const Options& options, int index, Console& console, Json& report);

// list: every board the driver reports.
int run_list(const Options& options, Console& console, Json& report);

}  // namespace qvcli
