#include "cli/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/board_run.h"
#include "cli/console.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/worker_protocol.h"
#include "platform/kernel/kernel.h"

namespace qvcli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

struct Worker {
  int index = 0;
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // a line not yet whole
  Clock::time_point heard;
  Clock::time_point started;
  std::string step = "start";
  uint64_t done = 0;
  uint64_t total = 0;
  double rate = 0;
  bool have_report = false;
  bool timed_out = false;
  Json report;
  std::vector<std::string> errors;
};

std::string self_path() { return std::string(kernel::ExecutableDirectory()) + "/qvflash-cli"; }

bool start(Worker& worker, const Options& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const std::vector<std::string> args = worker_arguments(options, worker.index);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::string program = self_path();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "qvflash-cli: %s: cannot be started (%s)\n", program.c_str(),
                 std::strerror(errno));
    ::_exit(kNoBoard);
  }
  ::close(fds[1]);
  worker.pid = pid;
  worker.fd = fds[0];
  worker.started = worker.heard = Clock::now();
  return true;
}

void take_line(Worker& worker, const std::string& line) {
  std::optional<WorkerEvent> event = read_worker_event(line);
  if (!event) return;
  switch (event->kind) {
    case WorkerEvent::Kind::step:
      worker.step = event->step;
      worker.total = event->total;
      worker.done = 0;
      break;
    case WorkerEvent::Kind::progress:
      worker.done = event->done;
      worker.rate = event->rate;
      break;
    case WorkerEvent::Kind::end:
      worker.step = event->step + " " + event->result;
      worker.done = worker.total;
      break;
    case WorkerEvent::Kind::error:
      worker.errors.push_back(event->text);
      break;
    case WorkerEvent::Kind::report:
      worker.report = std::move(event->report);
      worker.have_report = true;
      break;
  }
}

// Reads what the worker sent; false once its end of the pipe is closed.
bool drain(Worker& worker) {
  char buffer[65536];
  const ssize_t got = ::read(worker.fd, buffer, sizeof(buffer));
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) return false;
  worker.heard = Clock::now();
  worker.pending.append(buffer, static_cast<size_t>(got));
  for (size_t end; (end = worker.pending.find('\n')) != std::string::npos;) {
    take_line(worker, worker.pending.substr(0, end));
    worker.pending.erase(0, end + 1);
  }
  return true;
}

void draw_table(const std::vector<Worker>& workers, bool first) {
  // Move up over the table drawn last time, then draw it again.
  if (!first) std::fprintf(stderr, "\033[%zuA", workers.size());
  for (const Worker& worker : workers) {
    const int percent = worker.total == 0
                            ? 0
                            : static_cast<int>(100.0 * static_cast<double>(worker.done) /
                                               static_cast<double>(worker.total));
    std::string state = worker.fd < 0 ? (worker.have_report ? "done" : "ended") : worker.step;
    std::fprintf(stderr, "\r\033[Kboard %d  %-24s %3d%%  %s/s\n", worker.index, state.c_str(),
                 percent, human_bytes(worker.rate).c_str());
  }
  std::fflush(stderr);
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
                 {"error", "board " + std::to_string(worker.index) + ": " + why}};
  int status = kNoBoard;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) != 0 && !worker.timed_out)
    status = WEXITSTATUS(wait_status);
  report["exit_status"] = status;
  return report;
}

}  // namespace

int run_worker(const Options& options, int index) {
  WorkerWriter writer(stdout);
  Json report;
  const int status = run_on_board(options, index, writer, report);
  writer.report(report);
  return status;
}

int run_workers(const Options& options, const std::vector<int>& indexes, bool terminal,
                Json& report) {
  std::vector<Worker> workers(indexes.size());
  for (size_t i = 0; i < indexes.size(); ++i) {
    workers[i].index = indexes[i];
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
        if (!drain(*polled[i])) {
          ::close(polled[i]->fd);
          polled[i]->fd = -1;
        }
      }
    }
    const Clock::time_point now = Clock::now();
    for (Worker& worker : workers) {
      if (worker.fd < 0 || now - worker.heard < timeout) continue;
      worker.timed_out = true;
      ::kill(worker.pid, SIGKILL);
      ::close(worker.fd);
      worker.fd = -1;
    }
    if (terminal && now - drawn >= kRedrawInterval) {
      draw_table(workers, first_draw);
      first_draw = false;
      drawn = now;
    }
  }
  if (terminal) draw_table(workers, first_draw);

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
    if (board.contains("error") && board["error"].is_string())
      std::fprintf(stderr, "qvflash-cli: %s\n", board["error"].get<std::string>().c_str());
    const int status = board.value("exit_status", int{kNoBoard});
    highest = std::max(highest, status);
    report["boards"].push_back(board);
  }
  report["exit_status"] = highest;
  report["result"] = highest == kSuccess ? "ok" : "failed";
  return highest;
}

}  // namespace qvcli
