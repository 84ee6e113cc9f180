// The line protocol between a worker of a several-board run and its parent: the worker
// writes one JSON object per line on its standard output (its run's events, then its
// report), the parent reads them back. Both sides live here, so that a field is named
// in one place.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "cli/listener.h"
#include "cli/report.h"

namespace qvcli {

// The worker's side: a listener that sends what its run tells it, progress at most ten
// times a second, each line flushed whole.
class WorkerWriter final : public RunListener {
 public:
  explicit WorkerWriter(std::FILE* out) : out_(out) {}

  void set_prefix(std::string prefix) override { prefix_ = std::move(prefix); }
  void error(const std::string& line) override;
  void note(const std::string& line) override;  // the parent shows no notes
  void begin_step(const std::string& name, uint64_t total) override;
  void progress(uint64_t done) override;
  void end_step(const std::string& result) override;
  // The board's report, the last line.
  void report(const Json& report);

 private:
  using Clock = std::chrono::steady_clock;

  std::FILE* out_;
  std::string prefix_;
  std::string step_;
  uint64_t total_ = 0;
  Clock::time_point started_;
  Clock::time_point sent_;
};

// The parent's side: one line as the worker sent it.
struct WorkerEvent {
  enum class Kind { step, progress, end, error, report };
  Kind kind = Kind::step;
  std::string step;    // step, end
  std::string result;  // end
  std::string text;    // error: the whole line, board included
  uint64_t done = 0;   // progress
  uint64_t total = 0;  // step, progress
  double rate = 0;     // progress: bytes a second
  Json report;         // report
};

// Empty for a line that is no event (not JSON, or of a kind this side does not know).
std::optional<WorkerEvent> read_worker_event(std::string_view line);

}  // namespace qvcli
