#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <type_traits>
#include <variant>

#include "board/flash/image.h"
#include "cli/backups.h"
#include "cli/board_run.h"
#include "cli/completion.h"
#include "cli/preflight.h"
#include "cli/report.h"
#include "cli/results.h"
#include "cli/status.h"
#include "cli/suggest.h"

namespace qvcli {
namespace {

constexpr const char* kFooter =
    "Exit status: 0 success; 1 the board said no (mismatch, program or erase failed, not\n"
    "blank, reads disagree); 2 wrong usage; 3 no driver, a missing entry point, no such\n"
    "board, the board refused or is in use; 4 a file cannot be read or written, or the\n"
    "image does not fit; 130 interrupted.\n"
    "Examples:\n"
    "  qvflash-cli list\n"
    "  qvflash-cli read -b 0 -o backup.bin\n"
    "  qvflash-cli write -b all logic.QVGR0220B --json";

std::string check_read(const Options& options) {
  if (options.output.empty()) return "read -o needs a file name (- for standard output)";
  if (options.output != "-") return {};
  if (options.all_boards || options.boards.size() > 1)
    return "read: several boards need a folder (-o DIR/), not -";
  if (options.json) return "read -o - and --json would both use standard output";
  return {};
}

// The --keep-* values are checked with the parse; the file's are read when a run needs them.
std::string check_keep(const Options& options) {
  try {
    BackupLimits limits;
    apply_limit_overrides(limits, options.keep_days, options.keep_last, options.keep_size);
  } catch (const RunError& error) {
    return error.message;
  }
  return {};
}

std::string check_backups(const Options& options) {
  if (!options.action.empty() && options.action != "prune")
    return "backups: \"" + options.action + "\" is not what backups does (the list, or prune)";
  if (options.dry_run && options.action.empty()) return "backups: --dry-run goes with prune";
  return check_keep(options);
}

std::string check_journal(const Options& options) {
  if (!options.action.empty() && options.action != "discard")
    return "journal: \"" + options.action + "\" is not what journal does (shown, or discard)";
  return {};
}

// The commands, in the help's order.
constexpr Command kCommands[] = {
    {.name = "list",
     .summary = "every board the driver reports",
     .example = "qvflash-cli list",
     .run_alone = run_list,
     .print = print_list,
     .answer_when_quiet = true},
    {.name = "id",
     .summary = "open a board, identify its chip, close it",
     .needs = kNeedsBoard,
     .example = "qvflash-cli id -b 0",
     .answer_when_quiet = true,
     .what = what::id,
     .done = "identified"},
    {.name = "read",
     .summary = "the whole chip into a file (read twice, compared)",
     .needs = kNeedsBoard,
     .example = "qvflash-cli read -b 0 -o before.bin",
     .on_board = &BoardRun::read,
     .check = check_read,
     .what = what::read,
     .done = "read"},
    {.name = "blank-check",
     .summary = "every byte of the chip reads 0xFF",
     .needs = kNeedsBoard,
     .example = "qvflash-cli blank-check -b 0",
     .on_board = &BoardRun::blank_check,
     .what = what::blank_check,
     .done = "blank"},
    {.name = "erase",
     .summary = "chip erase, then a blank check",
     .needs = kNeedsBoard | kNeedsBackup,
     .example = "qvflash-cli erase -b 0",
     .on_board = &BoardRun::erase,
     .check = check_keep,
     .what = what::erase,
     .done = "erased"},
    {.name = "program",
     .summary = "program every byte onto a blank chip, as the window's Program (else: write)",
     .needs = kNeedsBoard | kNeedsImage | kNeedsBackup,
     .example = "qvflash-cli program -b 0 logic.QVGR0220B",
     .on_board = &BoardRun::program,
     .check = check_keep,
     .what = what::program,
     .done = "programmed"},
    {.name = "verify",
     .summary = "compare the chip with the image",
     .needs = kNeedsBoard | kNeedsImage,
     .example = "qvflash-cli verify -b all --all logic.QVGR0220B",
     .on_board = &BoardRun::verify,
     .what = what::verify,
     .done = "verified"},
    {.name = "auto",
     .summary = "the window's Auto Run: compare; if it differs chip erase, program, verify",
     .needs = kNeedsBoard | kNeedsImage | kNeedsBackup,
     .example = "qvflash-cli auto -b 0 logic.QVGR0220B",
     .on_board = &BoardRun::autorun,
     .check = check_keep,
     .what = what::autorun,
     .done = "written"},
    {.name = "write",
     .summary = "the usual choice: erase and program only what must change, then verify",
     .needs = kNeedsBoard | kNeedsImage | kNeedsBackup,
     .example = "qvflash-cli write -b all logic.QVGR0220B",
     .on_board = &BoardRun::write,
     .check = check_keep,
     .what = what::write,
     .done = "written"},
    {.name = "diff",
     .summary = "where the chip differs from the image: the ranges and the map of a write",
     .needs = kNeedsBoard | kNeedsImage,
     .example = "qvflash-cli diff -b 0 logic.QVGR0220B",
     .on_board = &BoardRun::diff,
     .what = what::diff,
     .done = "equal"},
    {.name = "restore",
     .summary = "write a backup back (the board's newest by default) as write does, verified",
     .needs = kNeedsBoard | kNeedsBackup,
     .example = "qvflash-cli restore -b 0",
     .on_board = &BoardRun::restore,
     .check = check_keep,
     .what = what::restore,
     .done = "restored"},
    {.name = "journal",
     .summary = "the board's unfinished write, if any; journal discard drops it (a backup kept)",
     .needs = kNeedsBoard | kNeedsBackup,
     .example = "qvflash-cli journal -b 0",
     .on_board = &BoardRun::show_journal,
     .check = check_journal,
     .print = print_journal,
     .answer_when_quiet = true,
     .what = what::journal,
     .done = "looked at"},
    {.name = "backups",
     .summary = "the backups, newest first; backups prune applies their limit now",
     .example = "qvflash-cli backups prune --dry-run",
     .run_alone = run_backups,
     .check = check_backups,
     .print = print_backups,
     .answer_when_quiet = true},
};

// How an option given to the parent reaches a worker of a several-board run.
enum class ToWorker {
  as_given,     // the same option and value
  never,        // the parent's alone (what it prints, its log, its time-out)
  board_index,  // -b with the worker's one board
  board_file,   // -o FOLDER/ becomes that board's own file in the folder
  last,         // the positional image, after "--"
};

using Field =
    std::variant<bool Options::*, std::string Options::*, uint64_t Options::*, double Options::*>;

struct OptionRow {
  const char* flags;  // CLI11's names: "-o,--output"; a positional's name alone
  const char* help;
  Field field;
  // Where it is accepted: global (before or after the command), or by the commands
  // with all of these needs, or by the commands named (space-separated).
  bool global = false;
  unsigned needs = 0;
  const char* commands = "";
  bool required = false;
  // What a shell completes the value with (a flag has none). Choices offers the choices,
  // or the type_name's words where the command's own check refuses any other.
  Offer offer = Offer::own;
  ToWorker to_worker = ToWorker::never;
  void (*customize)(CLI::Option* option) = nullptr;  // checks and transforms
  const char* type_name = "";  // the help's word for the value (FILE); none for a flag
  const char* choices = "";    // the only values taken, space-separated; none: any
};

// The checks and transforms; their descriptions stay out of the help, which is written
// for people.
// Sizes and addresses as qvflash::parse_size takes them (4096, 0x1000, 4K, 4KiB, 1M),
// turned into the decimal number the field holds.
CLI::Validator size_text() {
  return CLI::Validator(
      [](std::string& text) {
        const std::optional<uint64_t> value = qvflash::parse_size(text);
        if (!value) return "\"" + text + "\" is no size or address (4096, 0x1000, 64K, 1MiB)";
        text = std::to_string(*value);
        return std::string();
      },
      "");
}
void size_value(CLI::Option* option) {
  option->transform(size_text())
      ->check(CLI::Range(uint64_t{1}, uint64_t{16} << 20).description(""));
}
// --timeout's range, in seconds.
constexpr double kShortestTimeout = 2;
constexpr double kLongestTimeout = 86400;

// Finite and sane: a worker signs its life four times a second, and a time-out beyond a
// day (or nan, inf, 1e300) would overflow the clock or mean none at all.
void timeout_seconds(CLI::Option* option) {
  option->check(CLI::Validator(
      [](const std::string& text) -> std::string {
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) ||
            seconds < kShortestTimeout || seconds > kLongestTimeout)
          return "a number of seconds from 2 to 86400";
        return {};
      },
      ""));
}
// Kept as given (the worker gets the same text), checked here.
void address_value(CLI::Option* option) {
  option->check(CLI::Validator(
      [](const std::string& text) {
        const std::optional<uint64_t> value = qvflash::parse_size(text);
        if (!value || *value >= uint64_t{1} << 32)
          return "\"" + text + "\" is no address (4096, 0x1000, 64K)";
        return std::string();
      },
      ""));
}
void region_value(CLI::Option* option) {
  option->check(CLI::Validator(
      [](const std::string& text) {
        qvflash::AddressRange region;
        return qvflash::parse_region(text, region);
      },
      ""));
}
void hidden(CLI::Option* option) { option->group(""); }

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(' ', start), text.size());
    if (end > start) words.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// Every option, once. The order is the help's.
const OptionRow kOptions[] = {
    {.flags = "--json",
     .help = "one JSON report on standard output",
     .field = &Options::json,
     .global = true},
    {.flags = "-q,--quiet",
     .help = "no progress and no notes: errors and the answer only",
     .field = &Options::quiet,
     .global = true},
    {.flags = "--log",
     .help = "append one JSON line per board and run to FILE",
     .field = &Options::log_file,
     .global = true,
     .offer = Offer::file,
     .type_name = "FILE"},
    {.flags = "--station",
     .help = "the station's name in the log and the report (default: the host's name)",
     .field = &Options::station,
     .global = true,
     .type_name = "NAME"},
    {.flags = "--timeout",
     .help = "several boards: end a worker silent for this many seconds (default 60)",
     .field = &Options::worker_timeout_s,
     .global = true,
     .customize = timeout_seconds,
     .type_name = "S"},
    {.flags = "--color",
     .help = "colour the results: auto (on a terminal), always, never",
     .field = &Options::color_text,
     .global = true,
     .type_name = "WHEN",
     .choices = "auto always never"},
    {.flags = "--progress",
     .help = "auto (a bar on a terminal, lines elsewhere), bar, plain (a line every 10 %), "
             "json (one object a line on standard error), none",
     .field = &Options::progress_text,
     .global = true,
     .type_name = "STYLE",
     .choices = "auto bar plain json none"},
    {.flags = "--id-waits",
     .help = "identify with the window's three 10 ms waits, for a driver that needs them",
     .field = &Options::id_waits,
     .global = true,
     .to_worker = ToWorker::as_given},
    // The shell completion generated from these tables, for packaging and for people.
    {.flags = "--completion",
     .help = "",
     .field = &Options::completion,
     .global = true,
     .customize = hidden,
     .choices = "bash zsh fish"},
    // A worker of a several-board run; worker_arguments puts it first.
    {.flags = "--worker",
     .help = "",
     .field = &Options::worker,
     .global = true,
     .customize = hidden},
    // Set by the parent of a several-board run for its workers.
    {.flags = "--image-on-stdin",
     .help = "",
     .field = &Options::image_on_stdin,
     .global = true,
     .to_worker = ToWorker::as_given,
     .customize = hidden},
    // -b before the command too (--board=0 id), as the other global options are taken;
    // the command's own -b wins when both are given.
    {.flags = "-b,--board",
     .help = "",
     .field = &Options::board_list_before,
     .global = true,
     .customize = hidden},
    // Not required: -b may be left out where exactly one usable board is there.
    {.flags = "-b,--board",
     .help = "board index 0 to 3, a list (0,2) or all; may be left out when exactly one "
             "board is there",
     .field = &Options::board_list,
     .needs = kNeedsBoard,
     .offer = Offer::board,
     .to_worker = ToWorker::board_index,
     .type_name = "N"},
    {.flags = "FILE",
     .help = "the logic image: raw, Intel HEX or S-record (- reads it from standard input)",
     .field = &Options::image,
     .needs = kNeedsImage,
     .required = true,
     .offer = Offer::file,
     .to_worker = ToWorker::last},
    {.flags = "-o,--output",
     .help = "the file (- for standard output; a folder/ for several boards)",
     .field = &Options::output,
     .commands = "read",
     .required = true,
     .offer = Offer::file,
     .to_worker = ToWorker::board_file,
     .type_name = "FILE"},
    {.flags = "BACKUP",
     .help = "a backup file, or a backup's SHA-256 or its first digits (default: the board's "
             "newest)",
     .field = &Options::backup,
     .commands = "restore",
     .offer = Offer::file,
     .to_worker = ToWorker::last,
     .type_name = "FILE|DIGEST"},
    {.flags = "ACTION",
     .help = "prune: apply the backups' limit now (the list when left out)",
     .field = &Options::action,
     .commands = "backups",
     .offer = Offer::choices,
     .type_name = "prune"},
    {.flags = "ACTION",
     .help = "discard: drop the journal, the chip backed up first (shown when left out)",
     .field = &Options::action,
     .commands = "journal",
     .offer = Offer::choices,
     .to_worker = ToWorker::last,
     .type_name = "discard"},
    {.flags = "--search-only",
     .help = "only the driver's search: no board opened, no chip shown (quick)",
     .field = &Options::search_only,
     .commands = "list"},
    {.flags = "--force",
     .help = "read: replace an existing file; restore: write a backup of another chip or size",
     .field = &Options::force,
     .commands = "read restore",
     .to_worker = ToWorker::as_given},
    {.flags = "--force",
     .help = "go on although an unfinished write of the chip is pending",
     .field = &Options::force,
     .commands = "erase program auto write",
     .to_worker = ToWorker::as_given},
    {.flags = "--size",
     .help = "chip size, for a chip the tool does not know (512K)",
     .field = &Options::size,
     .commands = "read blank-check erase program verify auto write diff restore",
     .to_worker = ToWorker::as_given,
     .customize = size_value,
     .type_name = "SIZE"},
    {.flags = "--format",
     .help = "the image's format, raw, ihex or srec (default: told from its content)",
     .field = &Options::format,
     .needs = kNeedsImage,
     .to_worker = ToWorker::as_given,
     .type_name = "FORMAT",
     .choices = "raw ihex srec"},
    {.flags = "--offset",
     .help = "where a raw image starts on the chip (0x1000, 64K)",
     .field = &Options::offset,
     .commands = "program verify write diff",
     .to_worker = ToWorker::as_given,
     .customize = address_value,
     .type_name = "ADDR"},
    {.flags = "--region",
     .help = "only this part of the chip: START:END (END excluded) or START+LENGTH",
     .field = &Options::region,
     .commands = "read blank-check erase verify write diff",
     .to_worker = ToWorker::as_given,
     .customize = region_value,
     .type_name = "RANGE"},
    {.flags = "--any-model",
     .help = "write an image whose extension names another model than the board's",
     .field = &Options::any_model,
     .commands = "program auto write",
     .to_worker = ToWorker::as_given},
    {.flags = "--no-backup",
     .help = "no backup of the chip into the state folder first",
     .field = &Options::no_backup,
     .commands = "erase program auto write restore journal",
     .to_worker = ToWorker::as_given},
    {.flags = "--dry-run",
     .help = "print the plan and the map of sectors, touch nothing (prune: what would go)",
     .field = &Options::dry_run,
     .commands = "write restore backups",
     .to_worker = ToWorker::as_given},
    // The backups' limit for this run, over the configuration file's.
    {.flags = "--keep-days",
     .help = "keep every backup of the last N days (default 30)",
     .field = &Options::keep_days,
     .commands = "erase program auto write restore backups",
     .to_worker = ToWorker::as_given,
     .type_name = "N"},
    {.flags = "--keep-last",
     .help = "keep at least the N newest backups of each board and chip (default 10)",
     .field = &Options::keep_last,
     .commands = "erase program auto write restore backups",
     .to_worker = ToWorker::as_given,
     .type_name = "N"},
    {.flags = "--keep-size",
     .help = "never keep more than SIZE of backups in all, the oldest out first (default 1G)",
     .field = &Options::keep_size,
     .commands = "erase program auto write restore backups",
     .to_worker = ToWorker::as_given,
     .type_name = "SIZE"},
    {.flags = "--all",
     .help = "compare every byte and count every mismatch, not stop at the first",
     .field = &Options::all_mismatches,
     .commands = "verify",
     .to_worker = ToWorker::as_given},
};

bool accepts(const OptionRow& row, const Command& command) {
  if (row.global) return false;
  if (row.needs != 0) return (command.needs & row.needs) == row.needs;
  const std::string names = std::string(" ") + row.commands + " ";  // whole words only
  return names.find(std::string(" ") + command.name + " ") != std::string::npos;
}

// The name a worker's argument list uses: the first one ("-o" of "-o,--output").
std::string worker_name(const OptionRow& row) {
  const std::string flags = row.flags;
  return flags.substr(0, flags.find(','));
}

void add_option(CLI::App& app, const OptionRow& row, Options& options) {
  CLI::Option* option = std::visit(
      [&](auto member) -> CLI::Option* {
        auto& value = options.*member;
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
          return app.add_flag(row.flags, value, row.help);
        else
          return app.add_option(row.flags, value, row.help)->type_name(row.type_name);
      },
      row.field);
  if (row.required) option->required();
  if (*row.choices != '\0') option->check(CLI::IsMember(split_words(row.choices)).description(""));
  if (row.customize != nullptr) row.customize(option);
}

OptionFacts facts_of(const OptionRow& row) {
  OptionFacts facts;
  std::string flags = row.flags;
  for (size_t start = 0; start <= flags.size();) {
    const size_t comma = std::min(flags.find(',', start), flags.size());
    facts.names.push_back(flags.substr(start, comma - start));
    start = comma + 1;
  }
  facts.help = row.help;
  facts.value = row.type_name;
  facts.choices = split_words(row.choices);
  if (std::holds_alternative<bool Options::*>(row.field))
    facts.offer = Offer::nothing;
  else if (!facts.choices.empty())
    facts.offer = Offer::choices;
  else
    facts.offer = row.offer;
  if (facts.offer == Offer::choices && facts.choices.empty())
    facts.choices = split_words(row.type_name);
  return facts;
}

// An option of people's, named as one.
bool offered(const OptionRow& row) { return *row.help != '\0' && row.flags[0] == '-'; }

// The option's value as a worker's argument; empty when it was not given.
std::vector<std::string> given(const OptionRow& row, const Options& options) {
  return std::visit(
      [&](auto member) -> std::vector<std::string> {
        const auto& value = options.*member;
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, bool>) {
          if (value) return {worker_name(row)};
        } else if constexpr (std::is_same_v<Value, std::string>) {
          if (!value.empty()) return {worker_name(row), value};
        } else {
          if (value != 0) return {worker_name(row), std::to_string(value)};
        }
        return {};
      },
      row.field);
}

// -b N, -b 0,2 or -b all.
std::string parse_boards(const std::string& text, Options& options) {
  if (text == "all") {
    options.all_boards = true;
    return {};
  }
  std::set<int> seen;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string part = text.substr(start, comma == std::string::npos ? comma : comma - start);
    if (part.size() != 1 || part[0] < '0' || part[0] > '3')
      return "-b: \"" + part + "\" is not a board index (0 to 3, a list such as 0,2, or all)";
    const int index = part[0] - '0';
    if (!seen.insert(index).second) return "-b: board " + part + " is named twice";
    options.boards.push_back(index);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return {};
}

// The long options a command takes, for what a typo was meant to be.
std::vector<std::string> long_options(const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command->get_options({}))
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

// The message for a word the parser could not place: an option it does not know,
// named with the nearest option of the command; a word that is no command, with the
// nearest command. Empty when neither is the case.
std::string unplaced_word(const CLI::App& app, const std::vector<std::string>& command_names) {
  const std::vector<std::string> extras = app.remaining();
  const CLI::App* command = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
  const auto unknown = std::find_if(extras.begin(), extras.end(), [](const std::string& word) {
    return word.size() > 1 && word[0] == '-';
  });
  if (unknown != extras.end()) {
    std::vector<std::string> names = long_options(command);
    if (command != &app) {
      const std::vector<std::string> global = long_options(&app);
      names.insert(names.end(), global.begin(), global.end());
    }
    const std::string word = unknown->substr(0, unknown->find('='));
    const std::string near = nearest(word, names);
    return "unknown option \"" + word + "\"" +
           (command != &app ? " for " + command->get_name() : "") +
           (near.empty() ? "" : ": did you mean " + near + "?") + " (" +
           (command != &app ? "qvflash-cli help " + command->get_name() : "qvflash-cli help") +
           " lists the options)";
  }
  if (app.get_subcommands().empty() && !extras.empty()) {
    const std::string near = nearest(extras.front(), command_names);
    return "\"" + extras.front() + "\" is not a command" +
           (near.empty() ? "" : ": did you mean " + near + "?") +
           " (qvflash-cli help lists the commands)";
  }
  return {};
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

std::vector<OptionFacts> global_options() {
  std::vector<OptionFacts> options;
  for (const OptionRow& row : kOptions)
    if (row.global && offered(row)) options.push_back(facts_of(row));
  return options;
}

std::vector<OptionFacts> command_options(const Command& command) {
  std::vector<OptionFacts> options;
  for (const OptionRow& row : kOptions)
    if (accepts(row, command) && offered(row)) options.push_back(facts_of(row));
  return options;
}

std::optional<OptionFacts> command_positional(const Command& command) {
  for (const OptionRow& row : kOptions)
    if (accepts(row, command) && *row.help != '\0' && row.flags[0] != '-') return facts_of(row);
  return std::nullopt;
}

const Command* find_command(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

ParsedLine parse_command_line(int argc, char** argv) {
  ParsedLine parsed;
  Options& options = parsed.options;

  CLI::App app{"qvflash-cli: writes the logic image of Qv boards, for scripts and test jigs",
               "qvflash-cli"};
  app.footer(kFooter);
  app.require_subcommand(0, 1);  // none: the help, below
  app.fallthrough();
  app.set_version_flag("-V,--version", std::string("qvflash-cli ") + kVersion);
  for (const OptionRow& row : kOptions) {
    if (row.global) add_option(app, row, options);
  }
  // Help for people: no parser types or flags beside the options.
  app.get_formatter()->label("REQUIRED", "(required)");
  app.get_formatter()->column_width(28);
  std::vector<std::string> command_names;
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    for (const OptionRow& row : kOptions) {
      if (accepts(row, command)) add_option(*sub, row, options);
    }
    // The command's own example, and where the global options are; the exit statuses
    // stay in the top-level help alone.
    sub->footer(std::string("Example:\n  ") + command.example +
                "\nGlobal options, before or after the command: --json, -q/--quiet, --log "
                "FILE, --station NAME, --progress STYLE, --color WHEN, --timeout S "
                "(qvflash-cli --help tells more).");
    command_names.emplace_back(command.name);
  }
  // help [COMMAND]: the help of the tool, or of one command, as --help gives it.
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "this help, or a command's: help write");
  help->add_option("COMMAND", help_topic, "the command")->type_name("");
  help->footer("Example:\n  qvflash-cli help write");
  command_names.emplace_back("help");

  try {
    app.parse(argc, argv);
    if (!options.completion.empty()) {
      std::printf("%s", completion_script(options.completion).c_str());
      parsed.exit_now = true;
      return parsed;
    }
    if (app.get_subcommands().empty()) {
      // No command at all: what there is to do, rather than only that a command is needed.
      std::fprintf(
          stderr, "%s",
          app.get_formatter()->make_help(&app, "qvflash-cli", CLI::AppFormatMode::Normal).c_str());
      parsed.exit_now = true;
      parsed.exit_status = kUsage;
      return parsed;
    }
    options.command = app.get_subcommands().front()->get_name();
    if (options.board_list.empty()) options.board_list = options.board_list_before;
    if (options.command == "help") {
      parsed.exit_now = true;
      if (help_topic.empty()) {
        std::printf("%s", app.get_formatter()
                              ->make_help(&app, "qvflash-cli", CLI::AppFormatMode::Normal)
                              .c_str());
        return parsed;
      }
      if (help_topic != "help" && find_command(help_topic) != nullptr) {
        std::printf("%s", app.get_subcommand(help_topic)->help().c_str());
        return parsed;
      }
      const std::string near = nearest(help_topic, command_names);
      throw CLI::ValidationError("help: \"" + help_topic + "\" is not a command" +
                                 (near.empty() ? "" : ": did you mean " + near + "?"));
    }
    parsed.command = find_command(options.command);
    // -b "" (a script's unset variable) is given all the same, and refused as any other
    // index that is none.
    const CLI::Option* own_board = app.get_subcommands().front()->get_option_no_throw("--board");
    const bool board_given =
        app.count("--board") > 0 || (own_board != nullptr && own_board->count() > 0);
    if ((parsed.command->needs & kNeedsBoard) == 0 && board_given)
      throw CLI::ValidationError(options.command + " shows every board: it takes no -b");
    if (board_given) {
      const std::string problem = parse_boards(options.board_list, options);
      if (!problem.empty()) throw CLI::ValidationError(problem);
    }
    // --log "" (a script's unset variable) would be taken for no log and the run go
    // unrecorded: refused as the empty name it is.
    const CLI::Option* own_log = app.get_subcommands().front()->get_option_no_throw("--log");
    if ((app.count("--log") > 0 || (own_log != nullptr && own_log->count() > 0)) &&
        options.log_file.empty())
      throw CLI::ValidationError("--log: the log file's name is empty");
    if (parsed.command->check != nullptr) {
      const std::string problem = parsed.command->check(options);
      if (!problem.empty()) throw CLI::ValidationError(problem);
    }
  } catch (const CLI::ParseError& error) {
    parsed.exit_now = true;
    if (error.get_exit_code() == 0) {  // --help, --version
      parsed.exit_status = app.exit(error);
      return parsed;
    }
    std::string message = error.what();
    if (std::string unplaced = unplaced_word(app, command_names); !unplaced.empty())
      message = std::move(unplaced);
    std::fprintf(stderr, "qvflash-cli: %s\n", message.c_str());
    // A parse that failed may not have stored --json yet (a value missing after -b):
    // the words themselves say whether a report is wanted.
    bool json = options.json;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
      json = json || std::strcmp(argv[i], "--json") == 0;
    if (json) {
      const Json report = {{"command", options.command},
                           {"result", "failed"},
                           {"error", message},
                           {"error_code", "usage"},
                           {"exit_status", kUsage}};
      std::printf("%s\n", json_text(with_header(report, station_name(options.station)), 2).c_str());
    }
    parsed.exit_status = kUsage;
  }
  return parsed;
}

std::vector<std::string> worker_arguments(const Options& options, int index) {
  std::vector<std::string> args = {"qvflash-cli", "--worker", options.command};
  std::vector<std::string> last;
  const Command* command = find_command(options.command);
  for (const OptionRow& row : kOptions) {
    // A global option reaches the workers when its row says so; the others when their
    // command takes them.
    if (command == nullptr || (!row.global && !accepts(row, *command))) continue;
    switch (row.to_worker) {
      case ToWorker::never:
        break;
      case ToWorker::as_given:
        for (std::string& arg : given(row, options)) args.push_back(std::move(arg));
        break;
      case ToWorker::board_index:
        args.insert(args.end(), {worker_name(row), std::to_string(index)});
        break;
      case ToWorker::board_file:
        if (std::vector<std::string> value = given(row, options); !value.empty()) {
          // One file per board in the folder given.
          args.insert(args.end(), {value.front(), board_file(value.back(), index)});
        }
        break;
      case ToWorker::last:
        if (std::vector<std::string> value = given(row, options); !value.empty())
          last.push_back(value.back());
        break;
    }
  }
  if (!last.empty()) {
    args.emplace_back("--");
    args.insert(args.end(), last.begin(), last.end());
  }
  return args;
}

}  // namespace qvcli
