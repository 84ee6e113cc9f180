#include "cli/console.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/json.h"
#include "cli/session.h"
#include "cli/terminal.h"
#include "cli/units.h"
#include "cli/worker_protocol.h"

namespace qvcli {
namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);  // at most ten a second
constexpr int kBarCells = 24;
// Four signs of life a second: the parent's time-out (two seconds at the least) then
// never meets a worker that is working, however slow its board.
constexpr auto kAliveInterval = std::chrono::milliseconds(250);
constexpr uint32_t kAliveCalls = 64;

}  // namespace

// The clock a sign of life is timed by. It is asked once for every byte programmed, so
// it must be cheap: the kernel's coarse clock is a read of memory (a tick of a few
// milliseconds, far below the interval), where the precise one may read the processor's
// counter through the hypervisor on a virtual machine.
namespace {
uint64_t alive_clock_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
}  // namespace

void Console::alive() {
  if (mode_ != ConsoleMode::worker || !events_.connected()) return;
  // Calls that come fast are counted between looks at the clock, so that half a million
  // bytes do not ask it half a million times: the count doubles (up to kAliveCalls) each
  // time the clock has not moved since the last look, and is one again as soon as it has.
  // A board that slows down is looked at again within kAliveCalls calls, and from then
  // on at every call.
  if (++alive_calls_ < alive_stride_) return;
  alive_calls_ = 0;
  const uint64_t now = alive_clock_ms();
  alive_stride_ = now == looked_ms_ ? std::min(alive_stride_ * 2, kAliveCalls) : 1;
  looked_ms_ = now;
  if (now - sent_ms_ < static_cast<uint64_t>(kAliveInterval.count())) return;
  sent_ms_ = now;
  events_.write(AliveEvent{});
}

// What the stream's thread and the parent share.
struct ErrorStream::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::string pending;   // not yet taken by the thread
  size_t in_flight = 0;  // taken, being written
  bool closing = false;  // no more text: the thread ends once pending is written
  bool gone = false;     // standard error cannot be written: everything is dropped
};

namespace {

// About a pipe's buffer waiting beyond the one already full: progress is dropped then.
constexpr size_t kDropProgressAbove = 64 * 1024;

void write_stream(const std::shared_ptr<ErrorStream::State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return !state->pending.empty() || state->closing; });
    if (state->pending.empty()) return;  // closing, all written
    std::string text;
    text.swap(state->pending);
    state->in_flight = text.size();
    lock.unlock();
    // Blocking writes, here alone: the descriptor's flags are left as they are, since a
    // terminal or pipe is shared with the shell and the workers.
    size_t done = 0;
    bool failed = false;
    while (done < text.size()) {
      const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failed = true;
        break;
      }
      done += static_cast<size_t>(written);
    }
    lock.lock();
    state->in_flight = 0;
    if (failed) {
      state->gone = true;
      state->pending.clear();
    }
    state->changed.notify_all();
  }
}

}  // namespace

ErrorStream::ErrorStream() : state_(std::make_shared<State>()) {
  std::fflush(stderr);  // what was written before comes first
  std::thread([state = state_] { write_stream(state); }).detach();
}

ErrorStream::~ErrorStream() { finish(); }

bool ErrorStream::offer(const std::string& text) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->gone || state_->closing) return false;
  if (state_->pending.size() + state_->in_flight > kDropProgressAbove) return false;
  state_->pending += text;
  state_->changed.notify_all();
  return true;
}

void ErrorStream::put(const std::string& text) {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->gone || state_->closing) return;
  state_->pending += text;
  state_->changed.notify_all();
}

void ErrorStream::finish() {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->closing = true;
  state_->changed.notify_all();
  // Every board has ended by now: waiting here keeps no worker from its time. A stop
  // that comes while the reader still takes nothing gives the rest up, so that Ctrl-C
  // ends the run; the thread, still blocked in its write, ends with the process.
  const bool stopped_before = g_stop.load();
  while (!state_->gone && (!state_->pending.empty() || state_->in_flight != 0)) {
    state_->changed.wait_for(lock, std::chrono::milliseconds(100));
    if (!stopped_before && g_stop.load()) {
      state_->gone = true;
      state_->pending.clear();
    }
  }
}

ConsoleMode console_mode(ProgressChoice choice, const TerminalFacts& facts, bool quiet) {
  if (quiet) return ConsoleMode::quiet;
  switch (choice) {
    case ProgressChoice::bar:
      return ConsoleMode::terminal;
    case ProgressChoice::plain:
      return ConsoleMode::plain;
    case ProgressChoice::json:
      return ConsoleMode::json;
    case ProgressChoice::none:
      return ConsoleMode::none;
    case ProgressChoice::automatic:
      break;
  }
  return can_redraw(facts) ? ConsoleMode::terminal : ConsoleMode::lines;
}

void Console::set_board(int index) {
  board_ = index;
  prefix_ = "board " + std::to_string(index) + ": ";
}

void Console::out(const std::string& text, bool droppable) const {
  if (stream_ != nullptr) {
    if (droppable)
      stream_->offer(text);
    else
      stream_->put(text);
    return;
  }
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

void Console::error(const std::string& line) {
  if (open_line_) {
    out("\n", false);
    open_line_ = false;
  }
  if (mode_ == ConsoleMode::worker && events_.connected()) {
    events_.write(ErrorEvent{.text = prefix_ + line});
    return;
  }
  out(error_line(prefix_ + line, color_) + "\n", false);
}

// A line of progress or a note on standard error. On a terminal, TERM=dumb included where
// no bar is drawn, it is broken at blanks to the terminal's width, so that the terminal
// never wraps it mid-word; in a log or a pipe it stays whole.
void Console::write_line(const std::string& line, bool droppable) {
  static const bool terminal = ::isatty(STDERR_FILENO) != 0;
  out((terminal ? wrap_words(line, terminal_width() - 1, "  ") : line) + "\n", droppable);
}

void Console::note(const std::string& line) {
  if (mode_ == ConsoleMode::quiet || mode_ == ConsoleMode::worker) return;
  if (open_line_) {
    out("\n", false);
    open_line_ = false;
  }
  write_line(prefix_ + line, false);
}

double Console::seconds() const {
  return std::chrono::duration<double>(Clock::now() - started_).count();
}

void Console::begin_step(const std::string& name, uint64_t total, StepUnit unit, int passes) {
  step_ = name;
  unit_ = unit;
  total_ = total;
  passes_ = passes < 1 ? 1 : passes;
  done_ = 0;
  plain_percent_ = 0;
  started_ = Clock::now();
  drawn_ = Clock::time_point{};
  switch (mode_) {
    case ConsoleMode::worker:
      events_.write(StepEvent{.step = name, .total = total, .passes = passes_, .unit = unit});
      break;
    case ConsoleMode::terminal:
      draw(false, "");
      break;
    case ConsoleMode::plain:
      plain_line(-1);
      break;
    case ConsoleMode::json:
      json_line("begin", "");
      break;
    default:
      break;
  }
}

void Console::progress(uint64_t done) {
  done_ = done;
  switch (mode_) {
    case ConsoleMode::plain: {
      const uint64_t whole = total_ * static_cast<uint64_t>(passes_);
      if (whole == 0) return;
      const int percent = static_cast<int>(100 * done / whole) / 10 * 10;
      if (percent > plain_percent_ && percent < 100) {
        plain_percent_ = percent;
        plain_line(percent);
      }
      return;
    }
    case ConsoleMode::terminal:
    case ConsoleMode::worker:
    case ConsoleMode::json:
      break;
    default:
      return;
  }
  const Clock::time_point now = Clock::now();
  if (now - drawn_ < kRedrawInterval) return;
  drawn_ = now;
  if (mode_ == ConsoleMode::json) {
    json_line("progress", "");
  } else if (mode_ == ConsoleMode::worker) {
    const double elapsed = seconds();
    events_.write(ProgressEvent{.done = done,
                                .total = total_,
                                .rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0});
  } else {
    draw(false, "");
  }
}

std::string Console::passes_text() const {
  return passes_ == 2 ? " read twice" : " read " + std::to_string(passes_) + " times";
}

std::string Console::amount_text(bool final) const {
  if (unit_ == StepUnit::none) return "";
  if (unit_ == StepUnit::sectors) return std::to_string(done_) + "/" + count_text(total_, "sector");
  if (passes_ > 1 && total_ > 0) {
    const uint64_t pass = std::min<uint64_t>(done_ / total_, passes_ - 1);
    if (final && done_ >= total_ * static_cast<uint64_t>(passes_))
      return size_text(total_) + passes_text();
    return "pass " + std::to_string(pass + 1) + " of " + std::to_string(passes_) + "  " +
           size_text(done_ - pass * total_) + "/" + size_text(total_);
  }
  return size_text(done_) + "/" + size_text(total_);
}

ProgressParts Console::parts(bool final, const std::string& result) const {
  const double elapsed = seconds();
  const uint64_t whole = total_ * static_cast<uint64_t>(passes_);
  const double fraction =
      whole == 0 ? (final ? 1.0 : 0.0) : static_cast<double>(done_) / static_cast<double>(whole);
  ProgressParts line;
  line.head = prefix_ + step_;
  char percent[16];
  std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
  if (unit_ == StepUnit::none) {
    // One command and its wait: only the time passes.
    line.amount = "  " + duration_text(elapsed * 1000);
  } else {
    line.bar = progress_bar(fraction, kBarCells);
    line.amount = std::string("  ") + percent + "  " + amount_text(final);
    const double rate = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0;
    if (final) {
      line.amount += "  " + duration_text(elapsed * 1000);
    } else if (rate > 0 && whole >= done_) {
      const std::string per_second = unit_ == StepUnit::sectors ? "" : rate_text(rate) + "  ";
      line.rate =
          per_second + duration_text(static_cast<double>(whole - done_) / rate * 1000) + " left";
    }
  }
  if (final) line.amount += "  " + paint(result, tone_of(result), color_);
  return line;
}

std::string Console::progress_line(int width) const {
  return fit_progress(parts(false, ""), width);
}

void Console::draw(bool final, const std::string& result) {
  // \r and clear to the end of the line: the bar is redrawn over itself. One column is
  // kept free, since a line that fills the last column wraps on some terminals.
  out("\r\033[K" + fit_progress(parts(final, result), terminal_width() - 1) + (final ? "\n" : ""),
      !final);
  open_line_ = !final;
}

void Console::plain_line(int percent) {
  std::string line = prefix_ + step_;
  if (percent < 0) {
    // The step's start: what it will go over.
    if (unit_ == StepUnit::sectors)
      line += ": " + count_text(total_, "sector");
    else if (unit_ == StepUnit::bytes && passes_ > 1)
      line += ": " + size_text(total_) + ", " + std::to_string(passes_) + " passes";
    else if (unit_ == StepUnit::bytes)
      line += ": " + size_text(total_);
  } else {
    line += ": " + std::to_string(percent) + "%  " + amount_text(false);
  }
  write_line(line, percent >= 0);
}

void Console::json_line(const char* event, const std::string& result) {
  const double elapsed = seconds();
  nlohmann::ordered_json line = {{"event", event}, {"step", step_}};
  if (board_ >= 0) line["board"] = board_;
  line["unit"] = unit_ == StepUnit::bytes     ? "bytes"
                 : unit_ == StepUnit::sectors ? "sectors"
                                              : "none";
  // Within the pass: the true count of bytes gone over, and the pass it belongs to.
  uint64_t done = done_;
  int pass = 1;
  if (passes_ > 1 && total_ > 0) {
    pass = static_cast<int>(std::min<uint64_t>(done_ / total_, passes_ - 1)) + 1;
    done = done_ - static_cast<uint64_t>(pass - 1) * total_;
  }
  line["done"] = done;
  line["total"] = total_;
  if (passes_ > 1) {
    line["pass"] = pass;
    line["passes"] = passes_;
  }
  line["rate"] = elapsed > 0 ? static_cast<double>(done_) / elapsed : 0.0;
  line["elapsed_ms"] = static_cast<int64_t>(elapsed * 1000);
  if (!result.empty()) line["result"] = result;
  out(json_text(line) + "\n", std::string_view(event) == "progress");
}

void Console::end_step(const std::string& result, std::optional<uint64_t> done) {
  if (done) done_ = *done;
  const double ms = seconds() * 1000;
  switch (mode_) {
    case ConsoleMode::terminal:
      draw(true, result);
      break;
    case ConsoleMode::lines:
    case ConsoleMode::plain: {
      std::string amount;
      const uint64_t whole = total_ * static_cast<uint64_t>(passes_);
      if (unit_ == StepUnit::none)
        amount = "";
      else if (unit_ == StepUnit::sectors)
        amount = done_ == total_ ? count_text(total_, "sector")
                                 : std::to_string(done_) + " of " + count_text(total_, "sector");
      else if (done_ >= whole && passes_ > 1)
        amount = size_text(total_) + passes_text();
      else if (done_ >= whole)
        amount = size_text(total_);
      else
        amount = count_text(done_, "byte") + " of " + size_text(whole);
      std::string line = prefix_ + step_ + ": " + amount;
      if (!amount.empty()) line += " in ";
      line += duration_text(ms);
      line += ": ";
      line += paint(result, tone_of(result), color_);
      write_line(line, false);
      break;
    }
    case ConsoleMode::json:
      json_line("end", result);
      break;
    case ConsoleMode::worker:
      events_.write(EndEvent{.step = step_, .result = result, .done = done_});
      break;
    case ConsoleMode::none:
    case ConsoleMode::quiet:
    case ConsoleMode::table:
      break;
  }
}

}  // namespace qvcli
