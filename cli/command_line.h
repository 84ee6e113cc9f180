// The command line of qvflash-cli: its Options, the command table, and the options'
// one description, from which both the parser (CLI11) is set up and a worker of a
// several-board run gets its arguments back. A new command is one row of the command
// table and one member of the board run (cli/board_run.h); a new option is one row of
// the option table in command_line.cpp and reaches the workers by itself.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/json.h"
#include "cli/records.h"
#include "cli/terminal.h"

namespace qvcli {

class BoardRun;
class Console;
struct ResultStyle;

struct Options {
  std::string command;            // the command table's name
  std::string board_list;         // -b as given: 2, 0,2 or all
  std::string board_list_before;  // -b given before the command (the command's own wins)
  std::vector<int> boards;        // -b: board indexes; empty with all_boards
  bool all_boards = false;        // -b all
  std::string image;              // program, verify, auto, write
  std::string output;             // read -o
  uint64_t size = 0;              // --size: chip size for a chip the tool does not know
  bool no_backup = false;
  bool force = false;
  bool json = false;
  bool quiet = false;
  bool dry_run = false;
  bool all_mismatches = false;         // verify --all: count every mismatch
  bool id_waits = false;               // identification pauses where the window's does
  std::string format;                  // --format: raw, ihex or srec; empty: told from the content
  std::string offset;                  // --offset: where a raw image starts
  std::string region;                  // --region START:END or START+LENGTH
  bool any_model = false;              // --any-model: no check of the image's model extension
  std::string log_file;                // --log
  std::string station;                 // --station: the name in the log (default: the host's)
  double worker_timeout_s = 0;         // -b all: a worker silent this long is ended
  std::string progress_text = "auto";  // --progress as given
  std::string color_text = "auto";     // --color as given
  ProgressChoice progress = ProgressChoice::automatic;  // --progress
  bool color = false;                                   // --color, decided for this terminal
  bool worker = false;  // this process is a worker of a several-board run
  std::string backup;   // restore: a backup file or digest; empty: the newest
  std::string action;   // backups: empty (the list) or prune
  // --keep-days, --keep-last, --keep-size: this run's backup limits, as given (empty:
  // the configuration file's).
  std::string keep_days;
  std::string keep_last;
  std::string keep_size;
  bool search_only = false;  // list: the driver's search alone, no board opened
  std::string completion;    // --completion: the shell whose completion is printed
  // A worker's image is its standard input, read once by the parent; image still names
  // the file in the report and the messages.
  bool image_on_stdin = false;
};

// What a command needs before it can run; the parser requires each.
enum Needs : unsigned {
  kNeedsNothing = 0,
  kNeedsBoard = 1u << 0,   // -b
  kNeedsImage = 1u << 1,   // the image FILE
  kNeedsBackup = 1u << 2,  // a backup first (unless --no-backup): the backups' limit is read
};

struct Command {
  const char* name;
  const char* summary;             // the help's one line
  unsigned needs = kNeedsNothing;  // Needs
  const char* example = "";        // the help's one example of its main use
  // The board run's member that carries the command out on one board, after the board
  // is opened and identified (null: the identification is the whole command). Unused
  // when run_alone is set.
  void (BoardRun::*on_board)() = nullptr;
  // A command of no board in particular (list): it runs once, in this process.
  int (*run_alone)(const Options& options, Console& console, Json& report) = nullptr;
  // A refusal of options that each parse alone but not together: the problem, or empty.
  std::string (*check)(const Options& options) = nullptr;
  // What a person reads of the report (null: the summary of one board, the table of
  // several), and whether -q keeps it: quiet silences the chatter, never the answer
  // asked for.
  void (*print)(const Json& report, const ResultStyle& style) = nullptr;
  bool answer_when_quiet = false;
  // What a finished board's run did, in a few words (" in 1.2 s" or nothing for in_time),
  // and the verb of the several-board outcome line ("3 of 4 boards written").
  std::string (*what)(const BoardResult& board, const std::string& in_time) = nullptr;
  const char* done = "done";
};

std::span<const Command> commands();
// The row of a command name; null for a name that is none.
const Command* find_command(const std::string& name);

// What the parse gave: the options and the command's row, or the status to exit with
// at once (usage errors, --help, --version; their text is already written).
struct ParsedLine {
  Options options;
  const Command* command = nullptr;
  bool exit_now = false;
  int exit_status = 0;
};

ParsedLine parse_command_line(int argc, char** argv);

// What a shell's completion offers for a value.
enum class Offer : uint8_t {
  nothing,  // a flag: there is no value
  own,      // a value of the user's own (a name, a number, a size): nothing to offer
  choices,  // the words in choices
  file,     // a file name
  board,    // a board index from the driver's search, or all
};

// An option as a shell's completion offers it, from the same table as the parser.
struct OptionFacts {
  std::vector<std::string> names;  // "-o", "--output"; a positional's name alone
  std::string help;
  std::string value;                 // the value's word (FILE, N); empty for a flag
  std::vector<std::string> choices;  // the words offered, where they are fixed
  Offer offer = Offer::nothing;
};
// The options taken before or after any command, and a command's own; options that are
// not for people (a worker's) are left out, and so are positionals.
std::vector<OptionFacts> global_options();
std::vector<OptionFacts> command_options(const Command& command);
// The positional a command takes (the image, a backup, backups' action); none where it
// takes none.
std::optional<OptionFacts> command_positional(const Command& command);

// A worker's arguments for one board of a several-board run, from the same description
// as the parser: every option given that a worker needs, "-b INDEX", the output file of
// that board, and the image after "--", so that an image named "-x.bin" stays an image.
std::vector<std::string> worker_arguments(const Options& options, int index);

}  // namespace qvcli
