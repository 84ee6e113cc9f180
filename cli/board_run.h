// One board's run of a command: the image read, the board opened and identified, the
// command's member carried out, the board closed again however the run ends, and the
// JSON report filled in on the way. Each command of the command table
// (cli/command_line.h) is one member here.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/flash/flash_ops.h"
#include "board/flash/image.h"
#include "board/flash/write_plan.h"
#include "cli/command_line.h"
#include "cli/json.h"
#include "cli/listener.h"
#include "cli/session.h"

namespace qvcli {

// Bytes of the image inside the part of the chip a command works on, and where they go.
struct Piece {
  uint32_t start;
  std::span<const uint8_t> bytes;
};

class BoardRun {
 public:
  BoardRun(const Options& options, const Command& command, RunListener& listener, Json& report)
      : options_(options), command_(command), listener_(listener), report_(report) {}

  // The command on board index; fills the report. Answers the exit status, never throws.
  int execute(int index);

  // The commands' members, run with the board open and identified. A failure throws
  // RunError; the board is closed by execute.
  void read();
  void blank_check();
  void erase();
  void program();
  void verify();
  void autorun();
  void write();

 private:
  using Clock = std::chrono::steady_clock;

  // One flash step: its progress, its entry in the report, and on failure the report's
  // failure record and the error line. Returns the outcome.
  template <class Operation>
  qvflash::Outcome step(const std::string& name, uint64_t total, Operation&& operation,
                        Json extra = Json::object());
  [[noreturn]] void fail(const std::string& step, const qvflash::Outcome& outcome);

  uint32_t chip_size(const char* what);
  void check_fit();
  // What a command works on: the region, or the whole address space.
  qvflash::AddressRange limit() const;
  // The image's bytes inside the limit, where they go.
  std::vector<Piece> pieces() const;
  qvflash::Outcome verify_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces);
  qvflash::Outcome program_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces);
  // The whole chip (or part of it), read twice; digest takes the SHA-256 of what was
  // read, computed while the second read runs.
  std::vector<uint8_t> read_twice(std::string* digest,
                                  std::optional<qvflash::AddressRange> part = std::nullopt);
  // The backup: the chip read twice into contents_, then saved (save_backup) unless
  // --no-backup. write reads first and saves only once it knows it will change the chip.
  void read_contents();
  void save_backup();
  void backup() {
    read_contents();
    save_backup();
  }
  void finish_image_record();
  // erase --region: the sectors it touches erased, their bytes outside it put back.
  void erase_region();
  // The plan that leaves the chip holding target, own marking the write's own bytes;
  // its record in the report.
  qvflash::WritePlan plan_and_report(std::vector<uint8_t> target, std::vector<uint8_t> own);
  // The plan's erases, programs and final verify, in that order.
  void carry_out(const qvflash::WritePlan& plan);
  qvflash::ChipTimes chip_times() const;

  const Options& options_;
  const Command& command_;
  RunListener& listener_;
  Json& report_;
  std::optional<BoardSession> session_;
  BoardIdentity identity_;
  std::vector<uint8_t> image_;  // the image file's bytes
  qvflash::Image placed_;       // the image as address ranges
  std::optional<qvflash::AddressRange> region_;
  std::future<std::string> image_digest_;
  std::vector<uint8_t> contents_;  // the chip as the backup read found it
  std::string contents_digest_;
};

// The command of options on the board index given; fills report. Never throws.
int run_on_board(const Options& options, int index, RunListener& listener, Json& report);

// list: every board the driver reports.
int run_list(const Options& options, RunListener& listener, Json& report);

}  // namespace qvcli
