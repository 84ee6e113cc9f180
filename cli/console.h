// What the command line shows on standard error: errors always, one line each;
// progress and notes unless quiet. The progress takes the style of --progress: on a
// terminal that can redraw, a bar redrawn in place at most ten times a second and fitted
// to the terminal's width; plain lines (one when a step starts, one every 10 % and one
// when it ends) for logs of board farms and CI; JSON objects, one a line, for programs
// that draw their own; or none. A worker of a several-board run sends its progress to
// the parent as JSON lines instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "board/flash/flash_ops.h"
#include "cli/step_unit.h"
#include "cli/terminal.h"
#include "cli/worker_protocol.h"

namespace qvcli {

// terminal: the bar; lines: one line when a step ends (auto's choice off a terminal);
// plain: a line when a step starts, every 10 % and when it ends; json: JSON objects on
// standard error; none: no progress, notes and errors still; quiet: errors only; table:
// a row of the several-board table, which keeps the step and draws only when asked.
enum class ConsoleMode { terminal, lines, plain, json, none, quiet, worker, table };

// Standard error of the parent of a several-board run, written by a thread of its own:
// a reader that stalls (a full pipe, a paused terminal) never holds up the parent's
// reading of its workers or its count of their silence. A progress line is dropped
// while much is still waiting to be written (a later one says the same and more);
// every other line (a step's start and end, notes, errors, the last table) is kept and
// written in order once the reader takes it.
class ErrorStream {
 public:
  ErrorStream();
  ~ErrorStream();
  ErrorStream(const ErrorStream&) = delete;
  ErrorStream& operator=(const ErrorStream&) = delete;

  // A line that may be left out: false when it was dropped.
  bool offer(const std::string& text);
  // A line that is always written.
  void put(const std::string& text);
  // Waits until everything put is written, or standard error is gone, or a stop signal
  // comes while waiting (the rest is then given up).
  void finish();

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive a give-up
};

// The mode of a run: --progress (automatic: the bar where the terminal can redraw, lines
// elsewhere), and -q above it.
ConsoleMode console_mode(ProgressChoice choice, const TerminalFacts& facts, bool quiet);

class Console : public qvflash::ProgressSink {
 public:
  explicit Console(ConsoleMode mode, std::FILE* worker_stream = nullptr)
      : mode_(mode), events_(worker_stream) {}

  ConsoleMode mode() const { return mode_; }
  // Lines go through stream rather than straight to standard error.
  void set_stream(ErrorStream* stream) { stream_ = stream; }
  void set_color(bool color) { color_ = color; }
  bool color() const { return color_; }
  // Board named in every line ("board 0: ...") and in every JSON progress object.
  void set_board(int index);

  void error(const std::string& line);
  void note(const std::string& line);

  // A step of total units; passes > 1 when the step goes over them more than once (a
  // read twice compared): progress then counts on through every pass, to passes * total.
  void begin_step(const std::string& name, uint64_t total, StepUnit unit = StepUnit::bytes,
                  int passes = 1);
  void progress(uint64_t done) override;
  // result: "ok", or what the step found ("differs"); a failure's details follow in the
  // error line. done: how far the step came, where the last progress call does not say
  // (a step stopped between two progress calls).
  void end_step(const std::string& result, std::optional<uint64_t> done = std::nullopt);

  // The step's progress line fitted to width columns, as the bar shows it.
  std::string progress_line(int width) const;
  // A worker's sign of life to its parent, sent at most every kAliveInterval: the parent
  // ends a worker only after a silence far longer than that.
  void alive() override;

 private:
  using Clock = std::chrono::steady_clock;
  void draw(bool final, const std::string& result);
  ProgressParts parts(bool final, const std::string& result) const;
  void plain_line(int percent);
  void json_line(const char* event, const std::string& result);
  void write_line(const std::string& line, bool droppable);
  // text to standard error, or to the stream; droppable: a progress line the stream
  // may leave out.
  void out(const std::string& text, bool droppable) const;
  // "216 KiB/512 KiB" or "3/12 sectors", with "pass 2 of 2" where there are passes.
  std::string amount_text(bool final) const;
  std::string passes_text() const;  // " read twice"
  double seconds() const;

  ConsoleMode mode_;
  EventWriter events_;  // a worker's lines to its parent
  ErrorStream* stream_ = nullptr;
  bool color_ = false;
  int board_ = -1;
  std::string prefix_;
  std::string step_;
  StepUnit unit_ = StepUnit::bytes;
  uint64_t total_ = 0;  // of one pass
  int passes_ = 1;
  uint64_t done_ = 0;      // over all passes
  int plain_percent_ = 0;  // the last 10 % step a plain line was written for
  Clock::time_point started_;
  Clock::time_point drawn_;
  uint64_t sent_ms_ = 0;      // when the last sign of life a worker sent went (alive_clock_ms)
  uint64_t looked_ms_ = 0;    // the clock at the last look (alive)
  uint32_t alive_calls_ = 0;  // since that look
  uint32_t alive_stride_ = 1;
  bool open_line_ = false;
};

}  // namespace qvcli
