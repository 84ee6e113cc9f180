// qvflash-cli: the flash writer for scripts, test jigs and machines without a display.
// The same driver, found the same way, and the same board conversation as the window.
// Here only the run's outline: parse the command line, carry the command out (on one
// board here, on several through workers), then emit the report, the log and what a
// person reads.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "cli/board_run.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/files.h"
#include "cli/preflight.h"
#include "cli/report.h"
#include "cli/results.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "cli/workers.h"
#include "platform/kernel/standard_fds.h"

namespace {

using qvcli::Json;
using qvcli::Options;

// The board indexes of -b all: every board of a known type the driver lists. None: failure
// says why (no driver, no boards), for the report as well as standard error.
std::vector<int> all_boards(qvcli::Console& console, qvcli::RunError& failure) {
  std::vector<int> indexes;
  std::string skipped;
  try {
    qvcli::BoardSession session;
    if (session.board().Search()) {
      for (DWORD i = 0; i < session.board().GetCount(); ++i) indexes.push_back(static_cast<int>(i));
    }
    skipped = session.left_out();
  } catch (const qvcli::RunError& error) {
    failure = error;
  }
  if (indexes.empty() && failure.message.empty())
    failure = {qvcli::kNoBoard,
               skipped.empty() ? "no boards found" : "no usable boards found: " + skipped,
               "no_board"};
  if (indexes.empty()) {
    console.error(failure.message);
  } else if (!skipped.empty()) {
    // Said, so that a board that is there but not worked is not taken for done.
    console.note("-b all leaves out " + skipped);
  }
  return indexes;
}

// -b left out: the one usable board, as the window opens its board by itself when it
// finds exactly one; with several, the error lists them. Opens no board.
int pick_only_board(Options& options, qvcli::Console& console, Json& report) {
  int status = qvcli::kSuccess;
  std::string error;
  std::string code;
  try {
    qvcli::BoardSession session;
    const DWORD count = session.board().Search() ? session.board().GetCount() : 0;
    if (count == 1) {
      options.boards = {0};
      return qvcli::kSuccess;
    }
    if (count == 0) {
      status = qvcli::kNoBoard;
      const std::string skipped = session.left_out();
      error = skipped.empty() ? "no boards found" : "no usable boards found: " + skipped;
      code = "no_board";
    } else {
      std::string names;
      for (DWORD i = 0; i < count; ++i)
        names += (i == 0 ? "" : ", ") + std::to_string(i) + " " + session.board().GetName(i);
      status = qvcli::kUsage;
      error = "-b is needed: " + std::to_string(count) + " boards are there (" + names +
              "); -b all works on every one";
      code = "usage";
    }
  } catch (const qvcli::RunError& failure) {
    status = failure.status;
    error = failure.message;
    code = qvcli::error_code_of(failure.status, failure.code);
  }
  console.error(error);
  report = {{"command", options.command},
            {"result", "failed"},
            {"error", error},
            {"error_code", code},
            {"exit_status", status}};
  return status;
}

// The checks that need no board, before the first is opened: a refusal is reported as
// a board's run reports it (one is given: its index in front of the line), and no board
// is touched.
int check_files(Options& options, const qvcli::Command& command, const std::vector<int>& indexes,
                qvcli::Console& console, Json& report, int one_board) {
  try {
    qvcli::check_before_boards(options, command, indexes);
    return qvcli::kSuccess;
  } catch (const qvcli::RunError& error) {
    std::string who;
    if (one_board >= 0) {
      who = "board ";
      who += std::to_string(one_board);
      who += ": ";
    }
    report = {{"command", options.command}};
    if (one_board >= 0) report["board"] = {{"index", one_board}};
    report["result"] = "failed";
    report["error"] = who + error.message;
    report["error_code"] = qvcli::error_code_of(error.status, error.code);
    report["exit_status"] = error.status;
    if (one_board >= 0) console.set_board(one_board);
    console.error(error.message);
    return error.status;
  }
}

// The command carried out: alone, on one board, or on several through workers.
// several tells the last.
int execute(Options& options, const qvcli::Command& command, qvcli::Console& console, Json& report,
            bool& several) {
  if (command.run_alone != nullptr) return command.run_alone(options, console, report);
  if (options.boards.empty() && !options.all_boards) {
    if (const int status = pick_only_board(options, console, report); status != qvcli::kSuccess)
      return status;
  }
  several = options.all_boards || options.boards.size() > 1;
  if (!several) {
    const int index = options.boards.front();
    if (const int status = check_files(options, command, {index}, console, report, index);
        status != qvcli::kSuccess)
      return status;
    return qvcli::run_on_board(options, index, console, report);
  }

  std::vector<int> indexes = options.boards;
  qvcli::RunError failure{qvcli::kSuccess, "", ""};
  if (options.all_boards) indexes = all_boards(console, failure);
  if (indexes.empty()) {
    report = {{"command", options.command},
              {"boards", Json::array()},
              {"result", "failed"},
              {"error", failure.message},
              {"error_code", qvcli::error_code_of(failure.status, failure.code)},
              {"exit_status", failure.status}};
    return failure.status;
  }
  if (const int status = check_files(options, command, indexes, console, report, -1);
      status != qvcli::kSuccess) {
    several = false;  // no board's run, so no table: the one line says it
    return status;
  }
  if ((command.needs & qvcli::kNeedsImage) != 0) {
    // The image is read once, here, before any worker starts, and its bytes handed on to
    // each of them whole: standard input can be read once only, and a file replaced or
    // still being written while the workers start would give the boards different images.
    try {
      qvcli::hand_on_standard_input(
          qvcli::read_image(options.image, qvcli::kLargestImage, nullptr));
      options.image_on_stdin = options.image != "-";
    } catch (const qvcli::RunError& error) {
      several = false;  // as above: no board ran
      console.error(error.message);
      report = {{"command", options.command},
                {"image", {{"path", options.image}}},
                {"result", "failed"},
                {"error", error.message},
                {"error_code", qvcli::error_code_of(error.status, error.code)},
                {"exit_status", error.status}};
      return error.status;
    }
  }
  report["command"] = options.command;
  return qvcli::run_workers(options, indexes, console, report);
}

// The report where it was asked for: the log, standard output as JSON, or the text a
// person reads. A log that cannot be written makes the status 4; the report still says
// what the boards did.
int emit(const Options& options, const qvcli::Command& command, const Json& report, bool several,
         int status, int log_fd) {
  const std::string station = qvcli::station_name(options.station);
  if (log_fd >= 0) {
    bool logged = true;
    if (command.run_alone == nullptr && report.contains("boards") && !report["boards"].empty()) {
      for (const Json& board : report["boards"])
        logged = qvcli::append_log(log_fd, options.log_file, station, board) && logged;
    } else {
      // One line for the run: a command of no board (list's search), one board's run, or
      // a several-board run that found no board to work, whose line says why, so that a
      // log read later knows it failed.
      logged = qvcli::append_log(log_fd, options.log_file, station, report);
    }
    ::close(log_fd);
    if (!logged) status = std::max(status, static_cast<int>(qvcli::kFileError));
  }
  if (options.json) {
    std::printf("%s\n", qvcli::json_text(qvcli::with_header(report, station), 2).c_str());
  } else if ((!options.quiet || command.answer_when_quiet) && options.output != "-") {
    // Quiet silences the chatter, never the answer asked for (the boards of list, the
    // chip of id). Standard output of read -o - is the chip's bytes and nothing else.
    const qvcli::ResultStyle style = {
        .color = options.color,
        .width = ::isatty(STDOUT_FILENO) != 0 ? qvcli::terminal_width() - 1 : 0};
    if (command.print != nullptr)
      command.print(report, style);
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

int run(int argc, char** argv) {
  qvcli::ParsedLine parsed = qvcli::parse_command_line(argc, argv);
  if (parsed.exit_now) return parsed.exit_status;
  Options& options = parsed.options;

  qvcli::install_signal_handlers();

  if (options.worker) {
    if (options.boards.size() != 1) return qvcli::kUsage;
    return qvcli::run_worker(options, options.boards.front());
  }

  int log_fd = -1;
  if (!options.log_file.empty()) {
    std::string problem;
    log_fd = qvcli::open_log(options.log_file, problem);
    if (log_fd < 0) {
      std::fprintf(stderr, "qvflash-cli: %s; no board was touched\n", problem.c_str());
      if (options.json) {
        const Json report = {{"command", options.command},
                             {"result", "failed"},
                             {"error", problem},
                             {"error_code", "log_file"},
                             {"exit_status", qvcli::kFileError}};
        std::printf("%s\n", qvcli::json_text(
                                qvcli::with_header(report, qvcli::station_name(options.station)), 2)
                                .c_str());
      }
      return qvcli::kFileError;
    }
  }

  const qvcli::TerminalFacts facts = qvcli::terminal_facts();
  options.progress = *qvcli::parse_progress_choice(options.progress_text);
  options.color = qvcli::use_color(*qvcli::parse_color_choice(options.color_text), facts);
  qvcli::watch_terminal_width();
  qvcli::Console console(qvcli::console_mode(options.progress, facts, options.quiet));
  console.set_color(options.color);
  Json report;
  bool several = false;
  const int status = execute(options, *parsed.command, console, report, several);
  return emit(options, *parsed.command, report, several, status, log_fd);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is opened: a closed standard error would otherwise become the chip's
  // contents file or the log, and the messages would be written into it. A worker is
  // this program too.
  if (!qvkernel::keep_standard_descriptors()) return qvcli::kFileError;
  qvcli::keep_buffers_in_heap();
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    // Every board is closed by then (the sessions unwind first); say it in one line.
    std::fprintf(stderr, "qvflash-cli: internal error: %s\n", error.what());
    return qvcli::kBoardSaidNo;
  }
}
