// qvflash-cli: the flash writer for scripts, test jigs and machines without a display.
// The same driver, found the same way, and the same board conversation as the window.
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/files.h"
#include "cli/results.h"
#include "cli/session.h"
#include "cli/suggest.h"
#include "cli/terminal.h"
#include "cli/workers.h"

namespace {

using qvcli::Json;
using qvcli::Options;

constexpr const char* kFooter =
    "Exit status: 0 success; 1 the board said no (mismatch, program or erase failed, not\n"
    "blank, reads disagree); 2 wrong usage; 3 no driver, a missing entry point, no such\n"
    "board, the board refused or is in use; 4 a file cannot be read or written, or the\n"
    "image does not fit; 130 interrupted.\n"
    "Examples:\n"
    "  qvflash-cli list\n"
    "  qvflash-cli read -b 0 -o backup.bin\n"
    "  qvflash-cli write -b all logic.QVGR0220B --json";

// --station, or the host's name.
std::string station_name(const std::string& given) {
  if (!given.empty()) return given;
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

// The report's first fields, for the programs that read it: "schema" changes when a
// field changes meaning or goes away (new fields may come at any time).
constexpr int kReportSchema = 2;
constexpr const char* kVersion = "1.1";

Json with_header(const Json& report, const std::string& station) {
  Json out = {{"schema", kReportSchema}, {"version", kVersion}, {"station", station}};
  for (const auto& [key, value] : report.items()) out[key] = value;
  return out;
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

// One JSON line a board and run, appended in a single write, so that a line is there
// whole or not at all.
// Each line names its station (--station, or the host's name), so that the logs of a
// line of stations can be put together; the chip has the report's shape (null: the board
// never opened).
void append_log(const std::string& path, const std::string& station, const Json& board) {
  const bool has_chip = board.contains("chip") && board["chip"].is_object();
  Json line = {{"schema", kReportSchema},
               {"version", kVersion},
               {"time", qvcli::utc_time(false)},
               {"station", station},
               {"command", board.value("command", "")},
               {"board", board.value("board", Json::object())},
               {"chip", has_chip ? board["chip"] : Json(nullptr)},
               {"image", board.contains("image") ? board["image"] : Json(nullptr)},
               {"backup", board.contains("backup") ? board["backup"] : Json(nullptr)},
               {"steps", board.value("steps", Json::array())},
               {"result", board.value("result", "failed")},
               {"exit_status", board.value("exit_status", 0)}};
  if (line["command"] == "list") line["boards"] = board.value("boards", Json::array());
  if (board.contains("error")) {
    line["error"] = board["error"];
    line["error_code"] = board.value("error_code", "failed");
  }
  const std::string text = line.dump() + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::fprintf(stderr, "qvflash-cli: %s: the log cannot be written (%s)\n", path.c_str(),
                 std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

// -b left out: the one usable board, as the window opens its board by itself when it
// finds exactly one; with several, the error lists them. Opens no board.
int pick_only_board(Options& options, qvcli::Console& console) {
  try {
    qvcli::BoardSession session;
    const DWORD count = session.board().Search() ? session.board().GetCount() : 0;
    if (count == 1) {
      options.boards = {0};
      return qvcli::kSuccess;
    }
    if (count == 0) {
      console.error("no boards found");
      return qvcli::kNoBoard;
    }
    std::string names;
    for (DWORD i = 0; i < count; ++i)
      names += (i == 0 ? "" : ", ") + std::to_string(i) + " " + session.board().GetName(i);
    console.error("-b is needed: " + std::to_string(count) + " boards are there (" + names +
                  "); -b all works on every one");
    return qvcli::kUsage;
  } catch (const qvcli::RunError& error) {
    console.error(error.message);
    return error.status;
  }
}

// The board indexes of -b all: every board of a known type the driver lists.
std::vector<int> all_boards(qvcli::Console& console, int& status) {
  std::vector<int> indexes;
  try {
    qvcli::BoardSession session;
    if (session.board().Search()) {
      for (DWORD i = 0; i < session.board().GetCount(); ++i) indexes.push_back(static_cast<int>(i));
    }
  } catch (const qvcli::RunError& error) {
    console.error(error.message);
    status = error.status;
    return {};
  }
  if (indexes.empty()) {
    console.error("no boards found");
    status = qvcli::kNoBoard;
  }
  return indexes;
}

int run(int argc, char** argv) {
  Options options;
  bool worker = false;
  std::string boards_text;

  CLI::App app{"qvflash-cli: writes the logic image of Qv boards, for scripts and test jigs",
               "qvflash-cli"};
  app.footer(kFooter);
  app.require_subcommand(0, 1);  // none: the help, below
  app.fallthrough();
  app.set_version_flag("-V,--version", std::string("qvflash-cli ") + kVersion);
  app.add_flag("--json", options.json, "one JSON report on standard output");
  app.add_flag("-q,--quiet", options.quiet, "no progress and no notes: errors and the answer only");
  app.add_option("--log", options.log_file, "append one JSON line per board and run to FILE")
      ->type_name("FILE");
  app.add_option("--station", options.station,
                 "the station's name in the log and the report (default: the host's name)")
      ->type_name("NAME");
  app.add_option("--timeout", options.worker_timeout_s,
                 "several boards: end a worker silent for this many seconds (default 60)")
      ->check(CLI::Validator(CLI::PositiveNumber).description(""))
      ->type_name("S");
  std::string color_text = "auto";
  std::string progress_text = "auto";
  app.add_option("--color", color_text, "colour the results: auto (on a terminal), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}).description(""))
      ->type_name("WHEN");
  app.add_option("--progress", progress_text,
                 "auto (a bar on a terminal, lines elsewhere), bar, plain (a line every 10 %), "
                 "json (one object a line on standard error), none")
      ->check(CLI::IsMember({"auto", "bar", "plain", "json", "none"}).description(""))
      ->type_name("STYLE");
  app.add_flag("--worker", worker, "")->group("");  // a worker of a several-board run
  // -b before the command too (--board=0 id), as the other global options are taken; the
  // command's own -b wins when both are given.
  std::string global_boards_text;
  app.add_option("-b,--board", global_boards_text, "")->group("");
  // Help for people: no parser types or flags beside the options.
  app.get_formatter()->label("REQUIRED", "(required)");
  app.get_formatter()->column_width(28);

  // -b may be left out where exactly one usable board is there (checked once parsed).
  auto add_board = [&](CLI::App* command, bool /*board command*/) {
    command
        ->add_option("-b,--board", boards_text,
                     "board index 0 to 3, a list (0,2) or all; may be left out when "
                     "exactly one board is there")
        ->type_name("N");
  };
  auto add_size = [&](CLI::App* command) {
    command
        ->add_option("--size", options.size, "chip size, for a chip the tool does not know (512K)")
        ->transform(CLI::AsSizeValue(false).description(""))
        ->check(CLI::Range(uint64_t{1}, uint64_t{16} << 20).description(""))
        ->type_name("SIZE");
  };
  auto add_image = [&](CLI::App* command) {
    command->add_option("FILE", options.image, "the logic image, a raw file")
        ->required()
        ->type_name("");
  };
  auto add_backup = [&](CLI::App* command) {
    command->add_flag("--no-backup", options.no_backup,
                      "no backup of the chip into the state folder first");
  };

  CLI::App* list = app.add_subcommand("list", "every board the driver reports");
  CLI::App* id = app.add_subcommand("id", "open a board, identify its chip, close it");
  add_board(id, true);
  CLI::App* read = app.add_subcommand("read", "the whole chip into a file (read twice, compared)");
  add_board(read, true);
  read->add_option("-o,--output", options.output,
                   "the file (- for standard output; a folder/ for several boards)")
      ->required()
      ->type_name("FILE");
  read->add_flag("--force", options.force, "replace an existing file");
  add_size(read);
  CLI::App* blank = app.add_subcommand("blank-check", "every byte of the chip reads 0xFF");
  add_board(blank, true);
  add_size(blank);
  CLI::App* erase = app.add_subcommand("erase", "chip erase, then a blank check");
  add_board(erase, true);
  add_size(erase);
  add_backup(erase);
  CLI::App* program = app.add_subcommand(
      "program", "program every byte onto a blank chip, as the window's Program (else: write)");
  add_board(program, true);
  add_image(program);
  add_size(program);
  add_backup(program);
  CLI::App* verify = app.add_subcommand("verify", "compare the chip with the image");
  add_board(verify, true);
  add_image(verify);
  add_size(verify);
  CLI::App* autorun = app.add_subcommand(
      "auto", "the window's Auto Run: compare; if it differs chip erase, program, verify");
  add_board(autorun, true);
  add_image(autorun);
  add_size(autorun);
  add_backup(autorun);
  CLI::App* write = app.add_subcommand(
      "write", "the usual choice: erase and program only what must change, then verify");
  add_board(write, true);
  add_image(write);
  add_size(write);
  add_backup(write);
  write->add_flag("--dry-run", options.dry_run,
                  "print the plan and the map of sectors, touch nothing");
  verify->add_flag("--all", options.all_mismatches,
                   "compare every byte and count every mismatch, not stop at the first");
  CLI::App* diff = app.add_subcommand(
      "diff", "where the chip differs from the image: the ranges and the map of a write");
  add_board(diff, true);
  add_image(diff);
  add_size(diff);
  // Each command's own example, and where the global options are; the exit statuses
  // stay in the top-level help alone.
  const std::pair<CLI::App*, const char*> examples[] = {
      {list, "qvflash-cli list"},
      {id, "qvflash-cli id -b 0"},
      {read, "qvflash-cli read -b 0 -o before.bin"},
      {blank, "qvflash-cli blank-check -b 0"},
      {erase, "qvflash-cli erase -b 0"},
      {program, "qvflash-cli program -b 0 logic.QVGR0220B"},
      {verify, "qvflash-cli verify -b all --all logic.QVGR0220B"},
      {autorun, "qvflash-cli auto -b 0 logic.QVGR0220B"},
      {write, "qvflash-cli write -b all logic.QVGR0220B"},
      {diff, "qvflash-cli diff -b 0 logic.QVGR0220B"},
  };
  for (const auto& [command, example] : examples)
    command->footer(std::string("Example:\n  ") + example +
                    "\nGlobal options, before or after the command: --json, -q/--quiet, --log "
                    "FILE, --station NAME, --progress STYLE, --color WHEN, --timeout S "
                    "(qvflash-cli --help tells more).");

  // help [COMMAND]: the help of the tool, or of one command, as --help gives it.
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "this help, or a command's: help write");
  help->add_option("COMMAND", help_topic, "the command")->type_name("");
  help->footer("Example:\n  qvflash-cli help write");

  // The commands and their long options, for what a typo was meant to be.
  std::vector<std::string> command_names;
  for (const CLI::App* command : app.get_subcommands({}))
    command_names.push_back(command->get_name());
  auto long_options = [](const CLI::App* command) {
    std::vector<std::string> names;
    for (const CLI::Option* option : command->get_options({}))
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    return names;
  };

  try {
    app.parse(argc, argv);
    if (app.get_subcommands().empty()) {
      // No command at all: what there is to do, rather than only that a command is needed.
      std::fprintf(
          stderr, "%s",
          app.get_formatter()->make_help(&app, "qvflash-cli", CLI::AppFormatMode::Normal).c_str());
      return qvcli::kUsage;
    }
    options.command = app.get_subcommands().front()->get_name();
    if (boards_text.empty()) boards_text = global_boards_text;
    if (options.command == "list" && !boards_text.empty())
      throw CLI::ValidationError("list shows every board: it takes no -b");
    if (options.command == "help") {
      if (help_topic.empty()) {
        std::printf("%s", app.get_formatter()
                              ->make_help(&app, "qvflash-cli", CLI::AppFormatMode::Normal)
                              .c_str());
        return qvcli::kSuccess;
      }
      for (const CLI::App* command : app.get_subcommands({}))
        if (command->get_name() == help_topic && help_topic != "help") {
          std::printf("%s", command->help().c_str());
          return qvcli::kSuccess;
        }
      const std::string near = qvcli::nearest(help_topic, command_names);
      throw CLI::ValidationError("help: \"" + help_topic + "\" is not a command" +
                                 (near.empty() ? "" : ": did you mean " + near + "?"));
    }
    if (!boards_text.empty()) {
      const std::string problem = parse_boards(boards_text, options);
      if (!problem.empty()) throw CLI::ValidationError(problem);
    }
    if (options.command == "read" && options.output == "-" &&
        (options.all_boards || options.boards.size() > 1))
      throw CLI::ValidationError("read: several boards need a folder (-o DIR/), not -");
    if (options.command == "read" && options.output == "-" && options.json)
      throw CLI::ValidationError("read -o - and --json would both use standard output");
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);  // --help, --version
    std::string message = error.what();
    const std::string code = "usage";
    // A word that is no command leaves no command parsed: name it rather than say only
    // that one is required.
    const std::vector<std::string> extras = app.remaining();
    const CLI::App* command = app.get_subcommands().empty() ? &app : app.get_subcommands().front();
    // An option the parser does not know is named as such, not as a word not expected
    // beside a file name; the nearest option of the command is offered.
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
      const std::string near = qvcli::nearest(word, names);
      message = "unknown option \"" + word + "\"" +
                (command != &app ? " for " + command->get_name() : "") +
                (near.empty() ? "" : ": did you mean " + near + "?") + " (" +
                (command != &app ? "qvflash-cli help " + command->get_name() : "qvflash-cli help") +
                " lists the options)";
    } else if (app.get_subcommands().empty() && !extras.empty()) {
      const std::string near = qvcli::nearest(extras.front(), command_names);
      message = "\"" + extras.front() + "\" is not a command" +
                (near.empty() ? "" : ": did you mean " + near + "?") +
                " (qvflash-cli help lists the commands)";
    }
    std::fprintf(stderr, "qvflash-cli: %s\n", message.c_str());
    if (options.json) {
      const Json report = {{"command", options.command},
                           {"result", "failed"},
                           {"error", message},
                           {"error_code", code},
                           {"exit_status", qvcli::kUsage}};
      std::printf("%s\n", with_header(report, station_name(options.station)).dump(2).c_str());
    }
    return qvcli::kUsage;
  }

  qvcli::install_signal_handlers();

  if (worker) {
    if (options.boards.size() != 1) return qvcli::kUsage;
    return qvcli::run_worker(options, options.boards.front());
  }

  const qvcli::TerminalFacts facts = qvcli::terminal_facts();
  options.progress = *qvcli::parse_progress_choice(progress_text);
  options.color = qvcli::use_color(*qvcli::parse_color_choice(color_text), facts);
  qvcli::watch_terminal_width();
  qvcli::Console console(qvcli::console_mode(options.progress, facts, options.quiet));
  console.set_color(options.color);
  Json report;
  int status = qvcli::kSuccess;
  if (options.command != "list" && options.boards.empty() && !options.all_boards) {
    status = pick_only_board(options, console);
    if (status != qvcli::kSuccess) {
      if (options.json) {
        const Json failed = {{"command", options.command},
                             {"result", "failed"},
                             {"error", status == qvcli::kUsage ? "-b is needed" : "no board"},
                             {"error_code", status == qvcli::kUsage ? "usage" : "no_board"},
                             {"exit_status", status}};
        std::printf("%s\n", with_header(failed, station_name(options.station)).dump(2).c_str());
      }
      return status;
    }
  }
  const bool several =
      options.command != "list" && (options.all_boards || options.boards.size() > 1);
  if (options.command == "list") {
    status = qvcli::run_list(options, console, report);
  } else if (several) {
    std::vector<int> indexes = options.boards;
    if (options.all_boards) indexes = all_boards(console, status);
    if (!indexes.empty()) {
      report["command"] = options.command;
      status = qvcli::run_workers(options, indexes, console, report);
    } else {
      report = {{"command", options.command},
                {"boards", Json::array()},
                {"result", "failed"},
                {"exit_status", status}};
    }
  } else {
    status = qvcli::run_on_board(options, options.boards.front(), console, report);
  }

  if (!options.log_file.empty()) {
    const std::string station = station_name(options.station);
    // One line a board; list leaves one for the search, as every command leaves one.
    if (options.command != "list" && report.contains("boards")) {
      for (const Json& board : report["boards"]) append_log(options.log_file, station, board);
    } else {
      append_log(options.log_file, station, report);
    }
  }
  if (options.json) {
    std::printf("%s\n", with_header(report, station_name(options.station)).dump(2).c_str());
  } else if ((!options.quiet || options.command == "list" || options.command == "id") &&
             !(options.command == "read" && options.output == "-")) {
    // Quiet silences the chatter, never the answer asked for: the boards of list and the
    // chip of id are printed with -q too.
    // Standard output of read -o - is the chip's bytes and nothing else.
    const qvcli::ResultStyle style = {
        .color = options.color,
        .width = ::isatty(STDOUT_FILENO) != 0 ? qvcli::terminal_width() - 1 : 0};
    if (options.command == "list")
      qvcli::print_list(report, style);
    else if (several && report.contains("boards"))
      qvcli::print_results(report, style);
    else
      qvcli::print_summary(report, style);
  }
  if (std::fflush(stdout) != 0 && status == qvcli::kSuccess) {
    std::fprintf(stderr, "qvflash-cli: standard output cannot be written (%s)\n",
                 std::strerror(errno));
    return qvcli::kFileError;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    // Every board is closed by then (the sessions unwind first); say it in one line.
    std::fprintf(stderr, "qvflash-cli: internal error: %s\n", error.what());
    return qvcli::kBoardSaidNo;
  }
}
