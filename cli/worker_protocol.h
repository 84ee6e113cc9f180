// What a worker of a several-board run tells its parent: one JSON object a line on the
// worker's standard output, each line written in one piece and flushed at once, so that
// the parent sees a step the moment it starts and a line cut short only when the worker
// dies in the middle of it. One event type for each kind of line: the writer and the
// reader below are the only places that know the lines' words. A new kind of line is a
// new type in WorkerEvent plus its case in encode() and decode().
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/json.h"
#include "cli/step_unit.h"

namespace qvcli {

// A step begins: total units in each of passes passes.
struct StepEvent {
  std::string step;
  uint64_t total = 0;
  int passes = 1;
  StepUnit unit = StepUnit::bytes;
  bool operator==(const StepEvent&) const = default;
};

// How far the running step has come, and its rate in units a second.
struct ProgressEvent {
  uint64_t done = 0;
  uint64_t total = 0;
  double rate = 0;
  bool operator==(const ProgressEvent&) const = default;
};

// The step ends with its result ("ok", "differs", ...) after done units (left out: as
// far as its progress came).
struct EndEvent {
  std::string step;
  std::string result;
  std::optional<uint64_t> done;
  bool operator==(const EndEvent&) const = default;
};

// An error line, already prefixed with its board ("board 2: ...").
struct ErrorEvent {
  std::string text;
  bool operator==(const ErrorEvent&) const = default;
};

// The board's whole report, the worker's last line.
struct ReportEvent {
  Json report;
  bool operator==(const ReportEvent&) const = default;
};

// A sign of life, sent a few times a second whatever the worker does (a slow program, a
// long erase), so that the parent's time-out meets only a worker that hangs.
struct AliveEvent {
  bool operator==(const AliveEvent&) const = default;
};

using WorkerEvent =
    std::variant<StepEvent, ProgressEvent, EndEvent, ErrorEvent, ReportEvent, AliveEvent>;

// The line of an event, without its newline.
std::string encode(const WorkerEvent& event);
// The event of one line; nothing for a line that is not one of ours (not JSON, another
// kind, a field of the wrong type): the parent ignores it, as it ignores a driver that
// prints to standard output.
std::optional<WorkerEvent> decode(std::string_view line);

// The worker's side: each event one whole line on stream, flushed.
class EventWriter {
 public:
  explicit EventWriter(std::FILE* stream) : stream_(stream) {}
  bool connected() const { return stream_ != nullptr; }
  // One fwrite of the line and its newline, then a flush: stdio locks the stream for
  // each call, so lines written from two threads never interleave.
  void write(const WorkerEvent& event);

 private:
  std::FILE* stream_;
};

// The parent's side: the bytes of a pipe as they come, in any pieces, back into events.
// Only whole lines count; what follows the last newline waits for the rest, and is never
// taken if the worker ends before sending it.
class EventReader {
 public:
  std::vector<WorkerEvent> feed(std::string_view bytes);
  // Bytes of a line not yet ended.
  const std::string& pending() const { return pending_; }

 private:
  std::string pending_;
};

}  // namespace qvcli
