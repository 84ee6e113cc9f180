// What the command line shows on standard error: errors always, one line each;
// progress and notes unless quiet. On a terminal a step is a bar redrawn in place at
// most ten times a second; elsewhere each step is one line when it ends. A worker of a
// several-board run sends its progress to the parent as JSON lines instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "board/flash_ops.h"

namespace qvcli {

enum class ConsoleMode { terminal, lines, quiet, worker };

class Console : public qvflash::ProgressSink {
 public:
  explicit Console(ConsoleMode mode, std::FILE* worker_stream = nullptr)
      : mode_(mode), worker_stream_(worker_stream) {}

  ConsoleMode mode() const { return mode_; }
  // Board named in every line ("board 0: ...").
  void set_prefix(std::string prefix) { prefix_ = std::move(prefix); }

  void error(const std::string& line);
  void note(const std::string& line);

  void begin_step(const std::string& name, uint64_t total);
  void progress(uint64_t done) override;
  // result: "ok", or what the step found ("mismatch"); a failure's details follow in
  // the error line.
  void end_step(const std::string& result);

 private:
  using Clock = std::chrono::steady_clock;
  void draw(bool final);

  ConsoleMode mode_;
  std::FILE* worker_stream_;
  std::string prefix_;
  std::string step_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
  Clock::time_point started_;
  Clock::time_point drawn_;
  bool open_line_ = false;
};

// "512 KiB", "1.5 MiB", "300 B".
std::string human_bytes(double bytes);

}  // namespace qvcli
