// qvflash-cli: the flash writer for scripts, test jigs and machines without a display.
// The same driver, found the same way, and the same board conversation as the window.
// Here only the run's outline: parse the command line, carry the command out (on one
// board here, on several through workers), then emit the report, the log and the
// summary.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "cli/board_run.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/report.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/workers.h"

namespace {

using qvcli::Json;
using qvcli::Options;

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

// The command carried out: alone, on one board, or on several through workers.
// several tells the last.
int execute(const Options& options, const qvcli::Command& command, bool terminal,
            qvcli::Console& console, Json& report, bool& several) {
  if (command.run_alone != nullptr) return command.run_alone(options, console, report);
  several = options.all_boards || options.boards.size() > 1;
  if (!several) return qvcli::run_on_board(options, options.boards.front(), console, report);

  int status = qvcli::kSuccess;
  std::vector<int> indexes = options.boards;
  if (options.all_boards) indexes = all_boards(console, status);
  if (indexes.empty()) {
    report = {{"command", options.command},
              {"boards", Json::array()},
              {"result", "failed"},
              {"exit_status", status}};
    return status;
  }
  report["command"] = options.command;
  return qvcli::run_workers(options, indexes, terminal && !options.quiet, report);
}

// The report where it was asked for: the log, standard output as JSON, or the summary.
int emit(const Options& options, const qvcli::Command& command, const Json& report, bool several,
         int status) {
  if (!options.log_file.empty() && command.run_alone == nullptr) {
    if (report.contains("boards")) {
      for (const Json& board : report["boards"]) qvcli::append_log(options.log_file, board);
    } else {
      qvcli::append_log(options.log_file, report);
    }
  }
  if (options.json) {
    std::printf("%s\n", report.dump(2).c_str());
  } else if (!options.quiet && options.output != "-") {
    // Standard output of read -o - is the chip's bytes and nothing else.
    if (several && report.contains("boards"))
      qvcli::print_results(report);
    else
      qvcli::print_summary(report);
  }
  if (std::fflush(stdout) != 0 && status == qvcli::kSuccess) {
    std::fprintf(stderr, "qvflash-cli: standard output cannot be written (%s)\n",
                 std::strerror(errno));
    return qvcli::kFileError;
  }
  return status;
}

int run(int argc, char** argv) {
  const qvcli::ParsedLine parsed = qvcli::parse_command_line(argc, argv);
  if (parsed.exit_now) return parsed.exit_status;
  const Options& options = parsed.options;

  qvcli::install_signal_handlers();

  if (options.worker) {
    if (options.boards.size() != 1) return qvcli::kUsage;
    return qvcli::run_worker(options, options.boards.front());
  }

  const bool terminal = ::isatty(STDERR_FILENO) != 0;
  qvcli::Console console(options.quiet ? qvcli::ConsoleMode::quiet
                         : terminal    ? qvcli::ConsoleMode::terminal
                                       : qvcli::ConsoleMode::lines);
  Json report;
  bool several = false;
  const int status = execute(options, *parsed.command, terminal, console, report, several);
  return emit(options, *parsed.command, report, several, status);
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
