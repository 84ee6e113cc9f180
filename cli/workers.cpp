#include "cli/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli/board_run.h"
#include "cli/files.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "cli/units.h"
#include "cli/worker_protocol.h"

namespace qvcli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// A worker that went silent is asked to stop (SIGTERM: it closes its board after the
// current byte); one that has not ended this long after is killed.
constexpr auto kStopGrace = std::chrono::seconds(3);

struct Worker {
  int index = 0;
  pid_t pid = -1;
  int fd = -1;
  EventReader reader;
  Clock::time_point heard;
  Clock::time_point started;
  std::string step = "start";
  StepUnit unit = StepUnit::bytes;
  int passes = 1;
  uint64_t done = 0;
  uint64_t total = 0;
  double rate = 0;
  bool step_open = false;
  std::string ended;  // the last step's result, once it has one
  // The board's own console where the run shows lines or JSON rather than the table:
  // the worker's events are replayed through it.
  std::unique_ptr<Console> console;
  bool have_report = false;
  std::string said;  // the error line already shown for this board
  bool timed_out = false;
  Clock::time_point asked_to_stop;  // when it was sent SIGTERM for its silence
  Json report;
  std::vector<std::string> errors;
};

// This very program, whatever name or file now lies where it was started from.
constexpr const char* kSelf = "/proc/self/exe";

bool start(Worker& worker, const Options& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const std::vector<std::string> args = worker_arguments(options, worker.index);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Spawned, not forked: the child shares this process's memory until it runs the
  // program, so that no page table is copied for each worker (on a virtual machine the
  // dearest part of a fork), and the workers start side by side.
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // The image: the parent has read it once into a file in memory, its standard input,
  // which the worker opens anew, so that the read offset is its own, at the start. Named
  // through the parent: the spawn closes the worker's standard input before it opens.
  const std::string standard_input = "/proc/" + std::to_string(::getpid()) + "/fd/0";
  if (options.image == "-" || options.image_on_stdin)
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, standard_input.c_str(), O_RDONLY, 0);
  pid_t pid = -1;
  const int failed = ::posix_spawn(&pid, kSelf, &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (failed != 0) {
    ::close(fds[0]);
    errno = failed;
    return false;
  }
  worker.pid = pid;
  worker.fd = fds[0];
  worker.started = worker.heard = Clock::now();
  return true;
}

// What the parent makes of each kind of line: one member a kind, so that a new kind
// does not compile until it is handled here.
struct Take {
  Worker& worker;
  ErrorStream& stream;

  void operator()(const StepEvent& event) const {
    worker.step = event.step;
    worker.total = event.total;
    worker.unit = event.unit;
    worker.passes = event.passes;
    worker.done = 0;
    worker.rate = 0;
    worker.step_open = true;
    worker.ended.clear();
    if (worker.console)
      worker.console->begin_step(worker.step, worker.total, worker.unit, worker.passes);
  }
  void operator()(const ProgressEvent& event) const {
    worker.done = event.done;
    worker.rate = event.rate;
    if (worker.console) worker.console->progress(worker.done);
  }
  void operator()(const EndEvent& event) const {
    worker.ended = event.result;
    worker.done = event.done.value_or(worker.done);
    worker.step_open = false;
    if (worker.console) worker.console->end_step(worker.ended, worker.done);
  }
  // Any line is heard (the time-out counts silence); a sign of life says nothing more.
  void operator()(const AliveEvent& /*event*/) const {}
  void operator()(const ErrorEvent& event) const {
    worker.errors.push_back(event.text);
    // Off the table, a board's failure is said the moment it happens, not at the end.
    if (worker.console && worker.console->mode() != ConsoleMode::table) {
      stream.put(error_line(worker.errors.back(), worker.console->color()) + "\n");
      worker.said = worker.errors.back();
    }
  }
  void operator()(const ReportEvent& event) const {
    worker.report = event.report;
    worker.have_report = true;
  }
};

// Reads what the worker sent; false once its end of the pipe is closed.
bool drain(Worker& worker, ErrorStream& stream) {
  char buffer[65536];
  const ssize_t got = ::read(worker.fd, buffer, sizeof(buffer));
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  worker.heard = Clock::now();
  for (const WorkerEvent& event : worker.reader.feed({buffer, static_cast<size_t>(got)}))
    std::visit(Take{worker, stream}, event);
  return true;
}

// What a board's row says once its worker has failed or was stopped: the reason, without
// the board that the row names already.
std::string failure_text(const Worker& worker) {
  std::string reason = worker.errors.empty() ? "" : worker.errors.back();
  const std::string own = "board " + std::to_string(worker.index) + ": ";
  if (reason.compare(0, own.size(), own) == 0) reason.erase(0, own.size());
  if (worker.timed_out) return "the worker stopped answering";
  if (reason.empty()) reason = "the worker ended without a report";
  return reason;
}

// "ok", "failed" or "interrupted", once the board's outcome is known; empty before.
std::string outcome_of(const Worker& worker) {
  if (worker.have_report) {
    const int status = worker.report.value("exit_status", int{kNoBoard});
    return status == kSuccess ? "ok" : status == kInterrupted ? "interrupted" : "failed";
  }
  if (!worker.errors.empty() || worker.timed_out || worker.fd < 0) {
    const bool stopped =
        !worker.errors.empty() && worker.errors.back().find("interrupted") != std::string::npos;
    return stopped ? "interrupted" : "failed";
  }
  return {};
}

// The table's text; first: none was drawn before, else it moves up over the last one.
std::string table_text(const std::vector<Worker>& workers, bool first, bool color) {
  const int width = terminal_width() - 1;  // the last column free: no wrap on any terminal
  std::string text;
  if (!first) text = "\033[" + std::to_string(workers.size()) + "A";
  for (const Worker& worker : workers) {
    const std::string outcome = outcome_of(worker);
    std::string row;
    if (outcome.empty()) {
      // Before its first step the board has no step to show, only that it starts.
      const bool began = worker.step_open || !worker.ended.empty();
      row = worker.console && began ? worker.console->progress_line(width)
                                    : "board " + std::to_string(worker.index) + ": starting";
    } else {
      std::string text = outcome;
      if (outcome != "ok") text += ": " + failure_text(worker);
      row = fit_text(
          "board " + std::to_string(worker.index) + ": " + paint(text, tone_of(outcome), color),
          width);
    }
    text += "\r\033[K" + row + "\n";
  }
  return text;
}

// A worker that left no report failed its board; say how it ended.
Json failed_report(const Options& options, const Worker& worker, int wait_status) {
  std::string why;
  if (worker.timed_out) {
    why = "the worker stopped answering and was ended";
  } else if (WIFSIGNALED(wait_status)) {
    why = "the worker was ended by signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
          strsignal(WTERMSIG(wait_status)) + ")";
  } else {
    why = "the worker ended with status " + std::to_string(WEXITSTATUS(wait_status)) +
          " and no report";
  }
  if (!worker.errors.empty()) why += ": " + worker.errors.back();
  Json report = {{"command", options.command},
                 {"board", {{"index", worker.index}}},
                 {"steps", Json::array()},
                 {"result", "failed"},
                 {"error", "board " + std::to_string(worker.index) + ": " + why},
                 {"error_code", worker.timed_out           ? "worker_timed_out"
                                : WIFSIGNALED(wait_status) ? "worker_killed"
                                                           : "worker_failed"}};
  int status = kNoBoard;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0 && !worker.timed_out)
    status = WEXITSTATUS(wait_status);
  report["exit_status"] = status;
  return report;
}

}  // namespace

int run_worker(const Options& options, int index) {
  Console console(ConsoleMode::worker, stdout);
  Json report;
  const int status = run_on_board(options, index, console, report);
  EventWriter(stdout).write(ReportEvent{.report = report});
  return status;
}

int run_workers(const Options& options, const std::vector<int>& indexes, const Console& console,
                Json& report) {
  const bool terminal = console.mode() == ConsoleMode::terminal;
  ErrorStream stream;
  std::vector<Worker> workers(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    workers[i].index = indexes[i];
    // The table keeps each board's step; lines and JSON are written as they come.
    workers[i].console = std::make_unique<Console>(terminal ? ConsoleMode::table : console.mode());
    workers[i].console->set_board(indexes[i]);
    workers[i].console->set_color(console.color());
    workers[i].console->set_stream(&stream);
    if (!start(workers[i], options)) {
      workers[i].errors.push_back(std::string("cannot start a worker: ") + std::strerror(errno));
      workers[i].fd = -1;
    }
  }
  const auto timeout = std::chrono::milliseconds(
      static_cast<int64_t>((options.worker_timeout_s > 0 ? options.worker_timeout_s : 60) * 1000));
  bool forwarded = false;
  Clock::time_point drawn{};
  bool first_draw = true;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Worker*> polled;
    for (Worker& worker : workers) {
      if (worker.fd < 0) continue;
      fds.push_back({worker.fd, POLLIN, 0});
      polled.push_back(&worker);
    }
    if (fds.empty()) break;
    const int ready = ::poll(fds.data(), fds.size(), 100);
    if (g_stop.load() && !forwarded) {
      // Ctrl-C reaches the workers from the terminal by itself; a SIGTERM to the
      // parent alone must be passed on, so that every board is closed properly.
      for (Worker& worker : workers)
        if (worker.pid > 0) ::kill(worker.pid, SIGTERM);
      forwarded = true;
    }
    if (ready > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (!drain(*polled[i], stream)) {
          ::close(polled[i]->fd);
          polled[i]->fd = -1;
        }
      }
    }
    const Clock::time_point now = Clock::now();
    for (Worker& worker : workers) {
      if (worker.fd < 0) continue;
      if (!worker.timed_out && now - worker.heard >= timeout) {
        worker.timed_out = true;
        worker.asked_to_stop = now;
        ::kill(worker.pid, SIGTERM);
      } else if (worker.timed_out && now - worker.asked_to_stop >= kStopGrace) {
        ::kill(worker.pid, SIGKILL);
        ::close(worker.fd);
        worker.fd = -1;
      }
    }
    // A redraw that the stream drops is no loss: the next one moves up over the last
    // table that was written.
    if (terminal && now - drawn >= kRedrawInterval) {
      if (stream.offer(table_text(workers, first_draw, console.color()))) first_draw = false;
      drawn = now;
    }
  }
  if (terminal) stream.put(table_text(workers, first_draw, console.color()));

  int highest = kSuccess;
  report["boards"] = Json::array();
  for (Worker& worker : workers) {
    int wait_status = 0;
    if (worker.pid > 0) {
      while (::waitpid(worker.pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
    }
    Json board = worker.have_report && !worker.timed_out
                     ? worker.report
                     : failed_report(options, worker, wait_status);
    if (board.contains("error") && board["error"].is_string() &&
        board["error"].get<std::string>() != worker.said)
      stream.put(error_line(board["error"].get<std::string>(), console.color()) + "\n");
    const int status = board.value("exit_status", int{kNoBoard});
    highest = std::max(highest, status);
    report["boards"].push_back(board);
  }
  report["exit_status"] = highest;
  report["result"] = highest == kSuccess ? "ok" : "failed";
  // Here, with every board ended, the parent may wait for a slow reader: the errors and
  // the last table are written whole before the results that follow on standard output.
  stream.finish();
  return highest;
}

}  // namespace qvcli
