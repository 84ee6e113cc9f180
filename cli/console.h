// What the command line shows on standard error: errors always, one line each;
// progress and notes unless quiet. On a terminal a step is a bar redrawn in place at
// most ten times a second; elsewhere each step is one line when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "cli/listener.h"

namespace qvcli {

enum class ConsoleMode { terminal, lines, quiet };

class Console final : public RunListener {
 public:
  explicit Console(ConsoleMode mode) : mode_(mode) {}

  void set_prefix(std::string prefix) override { prefix_ = std::move(prefix); }
  void error(const std::string& line) override;
  void note(const std::string& line) override;
  void begin_step(const std::string& name, uint64_t total) override;
  void progress(uint64_t done) override;
  void end_step(const std::string& result) override;

 private:
  using Clock = std::chrono::steady_clock;
  void draw(bool final);

  ConsoleMode mode_;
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
