// What one board's run tells whoever watches it: its error lines, its notes, and each
// step's start, progress and result. The terminal (cli/console.h) shows them to a
// person; a worker of a several-board run sends them to its parent
// (cli/worker_protocol.h).
#pragma once

#include <cstdint>
#include <string>

#include "board/flash/flash_ops.h"

namespace qvcli {

class RunListener : public qvflash::ProgressSink {
 public:
  // Board named in every line ("board 0: ...").
  virtual void set_prefix(std::string prefix) = 0;
  virtual void error(const std::string& line) = 0;
  virtual void note(const std::string& line) = 0;
  virtual void begin_step(const std::string& name, uint64_t total) = 0;
  // result: "ok", or what the step found ("mismatch"); a failure's details follow in
  // the error line.
  virtual void end_step(const std::string& result) = 0;
};

}  // namespace qvcli
