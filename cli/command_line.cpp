#include "cli/command_line.h"

#include <CLI/CLI.hpp>
#include <cstdio>
#include <set>
#include <type_traits>
#include <variant>

#include "cli/backups.h"
#include "cli/board_run.h"
#include "cli/report.h"
#include "cli/results.h"
#include "cli/status.h"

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

// The commands, in the help's order.
constexpr Command kCommands[] = {
    {.name = "list",
     .summary = "every board the driver reports",
     .run_alone = run_list,
     .print = print_list,
     .answer_when_quiet = true},
    {.name = "id",
     .summary = "open a board, identify its chip, close it",
     .needs = kNeedsBoard,
     .answer_when_quiet = true},
    {.name = "read",
     .summary = "the whole chip into a file (read twice, compared)",
     .needs = kNeedsBoard,
     .on_board = &BoardRun::read,
     .check = check_read},
    {.name = "blank-check",
     .summary = "every byte of the chip reads 0xFF",
     .needs = kNeedsBoard,
     .on_board = &BoardRun::blank_check},
    {.name = "erase",
     .summary = "chip erase, then a blank check",
     .needs = kNeedsBoard | kNeedsBackup,
     .on_board = &BoardRun::erase,
     .check = check_keep},
    {.name = "program",
     .summary = "program every byte of the image, as the window does",
     .needs = kNeedsBoard | kNeedsImage | kNeedsBackup,
     .on_board = &BoardRun::program,
     .check = check_keep},
    {.name = "verify",
     .summary = "compare the chip with the image",
     .needs = kNeedsBoard | kNeedsImage,
     .on_board = &BoardRun::verify},
    {.name = "auto",
     .summary = "compare; only when it differs erase, program, verify",
     .needs = kNeedsBoard | kNeedsImage | kNeedsBackup,
     .on_board = &BoardRun::autorun,
     .check = check_keep},
    {.name = "write",
     .summary = "erase and program only what must change, then verify",
     .needs = kNeedsBoard | kNeedsImage | kNeedsBackup,
     .on_board = &BoardRun::write,
     .check = check_keep},
    {.name = "restore",
     .summary = "write a backup back (the board's newest by default) as write does, verified",
     .needs = kNeedsBoard | kNeedsBackup,
     .on_board = &BoardRun::restore,
     .check = check_keep},
    {.name = "backups",
     .summary = "the backups, newest first; backups prune applies their limit now",
     .run_alone = run_backups,
     .check = check_backups},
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

struct OptionSpec {
  const char* flags;  // CLI11's names: "-o,--output"; a positional's name alone
  const char* help;
  Field field;
  // Where it is accepted: global (before or after the command), or by the commands
  // with all of these needs, or by the commands named (space-separated).
  bool global = false;
  unsigned needs = 0;
  const char* commands = "";
  bool required = false;
  ToWorker to_worker = ToWorker::never;
  void (*customize)(CLI::Option* option) = nullptr;  // checks and transforms
};

void size_value(CLI::Option* option) {
  option->transform(CLI::AsSizeValue(false))->check(CLI::Range(uint64_t{1}, uint64_t{16} << 20));
}
void positive(CLI::Option* option) { option->check(CLI::PositiveNumber); }
void hidden(CLI::Option* option) { option->group(""); }
void color_word(CLI::Option* option) { option->check(CLI::IsMember({"auto", "always", "never"})); }
void progress_word(CLI::Option* option) {
  option->check(CLI::IsMember({"auto", "bar", "plain", "json", "none"}));
}

// Every option, once. The order is the help's.
const OptionSpec kOptions[] = {
    {.flags = "--json",
     .help = "one JSON report on standard output",
     .field = &Options::json,
     .global = true},
    {.flags = "-q,--quiet", .help = "nothing but errors", .field = &Options::quiet, .global = true},
    {.flags = "--log",
     .help = "append one JSON line per board and run to FILE",
     .field = &Options::log_file,
     .global = true},
    {.flags = "--station",
     .help = "the station's name in the log and the report (default: the host's name)",
     .field = &Options::station,
     .global = true},
    {.flags = "--timeout",
     .help = "several boards: end a worker silent for this many seconds (default 60)",
     .field = &Options::worker_timeout_s,
     .global = true,
     .customize = positive},
    {.flags = "--color",
     .help = "colour the results: auto (on a terminal), always, never",
     .field = &Options::color_text,
     .global = true,
     .customize = color_word},
    {.flags = "--progress",
     .help = "auto (a bar on a terminal, lines elsewhere), bar, plain (a line every 10 %), "
             "json (one object a line on standard error), none",
     .field = &Options::progress_text,
     .global = true,
     .customize = progress_word},
    // A worker of a several-board run; worker_arguments puts it first.
    {.flags = "--worker",
     .help = "",
     .field = &Options::worker,
     .global = true,
     .customize = hidden},
    {.flags = "-b,--board",
     .help = "board index 0 to 3, a list (0,2) or all",
     .field = &Options::board_list,
     .needs = kNeedsBoard,
     .required = true,
     .to_worker = ToWorker::board_index},
    {.flags = "FILE",
     .help = "the logic image, a raw file",
     .field = &Options::image,
     .needs = kNeedsImage,
     .required = true,
     .to_worker = ToWorker::last},
    {.flags = "-o,--output",
     .help = "the file (- for standard output; a folder/ for several boards)",
     .field = &Options::output,
     .commands = "read",
     .required = true,
     .to_worker = ToWorker::board_file},
    {.flags = "BACKUP",
     .help = "restore: a backup file, or a backup's SHA-256 or its start (the board's newest "
             "when left out)",
     .field = &Options::backup,
     .commands = "restore",
     .to_worker = ToWorker::last},
    {.flags = "ACTION",
     .help = "prune: apply the backups' limit now (the list when left out)",
     .field = &Options::action,
     .commands = "backups"},
    {.flags = "--force",
     .help = "read: replace an existing file; restore: write a backup of another chip or size",
     .field = &Options::force,
     .commands = "read restore",
     .to_worker = ToWorker::as_given},
    {.flags = "--size",
     .help = "chip size, for a chip the tool does not know (512K)",
     .field = &Options::size,
     .commands = "read blank-check erase program verify auto write restore",
     .to_worker = ToWorker::as_given,
     .customize = size_value},
    {.flags = "--no-backup",
     .help = "no backup of the chip into the state folder first",
     .field = &Options::no_backup,
     .commands = "erase program auto write restore",
     .to_worker = ToWorker::as_given},
    {.flags = "--dry-run",
     .help = "print the plan (prune: what would go), touch nothing",
     .field = &Options::dry_run,
     .commands = "write restore backups",
     .to_worker = ToWorker::as_given},
    // The backups' limit for this run, over the configuration file's.
    {.flags = "--keep-days",
     .help = "keep every backup of the last N days (default 30)",
     .field = &Options::keep_days,
     .commands = "erase program auto write restore backups",
     .to_worker = ToWorker::as_given},
    {.flags = "--keep-last",
     .help = "keep at least the N newest backups of each board and chip (default 10)",
     .field = &Options::keep_last,
     .commands = "erase program auto write restore backups",
     .to_worker = ToWorker::as_given},
    {.flags = "--keep-size",
     .help = "never keep more than SIZE of backups in all, the oldest out first (default 1G)",
     .field = &Options::keep_size,
     .commands = "erase program auto write restore backups",
     .to_worker = ToWorker::as_given},
};

bool accepts(const OptionSpec& spec, const Command& command) {
  if (spec.global) return false;
  if (spec.needs != 0) return (command.needs & spec.needs) == spec.needs;
  const std::string names = std::string(" ") + spec.commands + " ";  // whole words only
  return names.find(std::string(" ") + command.name + " ") != std::string::npos;
}

// The name a worker's argument list uses: the first one ("-o" of "-o,--output").
std::string worker_name(const OptionSpec& spec) {
  const std::string flags = spec.flags;
  return flags.substr(0, flags.find(','));
}

void add_option(CLI::App& app, const OptionSpec& spec, Options& options) {
  CLI::Option* option = std::visit(
      [&](auto member) -> CLI::Option* {
        auto& value = options.*member;
        if constexpr (std::is_same_v<std::decay_t<decltype(value)>, bool>)
          return app.add_flag(spec.flags, value, spec.help);
        else
          return app.add_option(spec.flags, value, spec.help);
      },
      spec.field);
  if (spec.required) option->required();
  if (spec.customize != nullptr) spec.customize(option);
}

// The option's value as a worker's argument; empty when it was not given.
std::vector<std::string> given(const OptionSpec& spec, const Options& options) {
  return std::visit(
      [&](auto member) -> std::vector<std::string> {
        const auto& value = options.*member;
        using Value = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, bool>) {
          if (value) return {worker_name(spec)};
        } else if constexpr (std::is_same_v<Value, std::string>) {
          if (!value.empty()) return {worker_name(spec), value};
        } else {
          if (value != 0) return {worker_name(spec), std::to_string(value)};
        }
        return {};
      },
      spec.field);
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

std::string command_names() {
  std::string names;
  for (const Command& command : kCommands) {
    if (!names.empty()) names += ", ";
    names += command.name;
  }
  return names;
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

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
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("-V,--version", std::string("qvflash-cli ") + kVersion);
  for (const OptionSpec& spec : kOptions) {
    if (spec.global) add_option(app, spec, options);
  }
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(command.name, command.summary);
    for (const OptionSpec& spec : kOptions) {
      if (accepts(spec, command)) add_option(*sub, spec, options);
    }
  }

  try {
    app.parse(argc, argv);
    options.command = app.get_subcommands().front()->get_name();
    parsed.command = find_command(options.command);
    if (!options.board_list.empty()) {
      const std::string problem = parse_boards(options.board_list, options);
      if (!problem.empty()) throw CLI::ValidationError(problem);
    }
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
    // A word that is no command leaves no command parsed: name it rather than say only
    // that one is required.
    const std::vector<std::string> extras = app.remaining();
    if (app.get_subcommands().empty() && !extras.empty())
      message = "\"" + extras.front() + "\" is not a command (" + command_names() +
                "; --help tells more)";
    std::fprintf(stderr, "qvflash-cli: %s\n", message.c_str());
    if (options.json) {
      const Json report = {{"command", options.command},
                           {"result", "failed"},
                           {"error", message},
                           {"error_code", "usage"},
                           {"exit_status", kUsage}};
      std::printf("%s\n", with_header(report, station_name(options.station)).dump(2).c_str());
    }
    parsed.exit_status = kUsage;
  }
  return parsed;
}

std::vector<std::string> worker_arguments(const Options& options, int index) {
  std::vector<std::string> args = {"qvflash-cli", "--worker", options.command};
  std::vector<std::string> last;
  const Command* command = find_command(options.command);
  for (const OptionSpec& spec : kOptions) {
    if (command == nullptr || !accepts(spec, *command)) continue;
    switch (spec.to_worker) {
      case ToWorker::never:
        break;
      case ToWorker::as_given:
        for (std::string& arg : given(spec, options)) args.push_back(std::move(arg));
        break;
      case ToWorker::board_index:
        args.insert(args.end(), {worker_name(spec), std::to_string(index)});
        break;
      case ToWorker::board_file:
        if (std::vector<std::string> value = given(spec, options); !value.empty()) {
          // One file per board in the folder given.
          std::string folder = value.back();
          if (folder.back() != '/') folder += '/';
          args.insert(args.end(),
                      {value.front(), folder + "board" + std::to_string(index) + ".bin"});
        }
        break;
      case ToWorker::last:
        if (std::vector<std::string> value = given(spec, options); !value.empty())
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
