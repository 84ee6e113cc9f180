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
#include "board/flash/journal.h"
#include "board/flash/write_plan.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/json.h"
#include "cli/session.h"

namespace qvcli {

// What a flash step is beside its name and size: its report entry's further fields and
// how its progress counts. Outside BoardRun, so that its member defaults are complete
// where step() takes it as a default argument.
struct StepInfo {
  Json extra = Json::object();  // more fields of the step's report entry
  StepUnit unit = StepUnit::bytes;
  int passes = 1;
  const uint32_t* counted = nullptr;  // the true count where it is not the address reached
};

class BoardRun {
 public:
  BoardRun(const Options& options, const Command& command, Console& console, Json& report)
      : options_(options), command_(command), console_(console), report_(report) {}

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
  void diff();

 private:
  using Clock = std::chrono::steady_clock;

  // One flash step: its progress, its entry in the report, and on failure the report's
  // failure record and the error line. Returns the outcome.
  template <class Operation>
  qvflash::Outcome step(const std::string& name, uint64_t total, Operation&& operation,
                        const StepInfo& info = {});
  [[noreturn]] void fail(const std::string& step, const qvflash::Outcome& outcome);

  uint32_t chip_size(const char* what);
  void check_fit();
  // The whole chip, read twice; digest takes the SHA-256 of what was read, computed
  // while the second read runs.
  std::vector<uint8_t> read_twice(std::string* digest);
  // The backup: the chip read twice into contents_, then saved (save_backup) unless
  // --no-backup. write reads first and saves only once it knows it will change the chip.
  void read_contents();
  void save_backup();
  void backup() {
    read_contents();
    save_backup();
  }
  void finish_image_record();
  qvflash::ChipTimes chip_times() const;
  // The write's plan for the chip as contents_ holds it; original, when given, is what
  // the chip held before an unfinished write (its journal's bytes put back).
  qvflash::WritePlan plan_write(std::span<const uint8_t> original = {}) const;
  // The plan's map of sectors into the report's plan record.
  void map_plan(const qvflash::WritePlan& plan, Json& record) const;

  const std::string& image_sha256();
  // The journal of this board and chip; an unreadable one is a file error.
  std::string journal_file() const;
  std::optional<qvflash::Journal> pending_journal();
  // What a pending journal means, for a command that would erase or program.
  std::string pending_text(const qvflash::Journal& journal) const;
  // erase, program and auto refuse a chip with an unfinished write, unless --force.
  void refuse_if_pending();
  // Before a chip erase of a chip the tool does not know: --size must be given and be
  // the whole chip, shown by the address lines wrapping there.
  void check_whole_chip();
  // After a failed or interrupted erase or program: what is at risk and where it is kept.
  std::string at_risk() const;
  // The journal of the bytes the plan's erases take away, on the disk before the first.
  void save_write_journal(const qvflash::WritePlan& plan, const qvflash::Journal* pending,
                          std::span<const uint8_t> original, bool resuming);
  // The plan carried out: one chip erase then the programs, or sector by sector.
  void carry_out(const qvflash::WritePlan& plan);
  void write_sector_by_sector(const qvflash::WritePlan& plan, std::vector<uint8_t>& state);

  const Options& options_;
  const Command& command_;
  Console& console_;
  Json& report_;
  std::optional<BoardSession> session_;
  BoardIdentity identity_;
  std::vector<uint8_t> image_;
  std::future<std::string> image_digest_;
  std::vector<uint8_t> contents_;  // the chip as the backup read found it
  std::string contents_digest_;
  std::string image_sha_;
  std::string backup_path_;  // the backup file, once saved
  bool risky_ = false;       // an erase or a program has begun
  // The write's journal once saved, and the address below which its kept bytes are
  // programmed back already.
  std::optional<qvflash::Journal> journal_;
  uint32_t put_back_until_ = 0;
};

// The command of options on the board index given; fills report. Never throws.
int run_on_board(const Options& options, int index, Console& console, Json& report);

// list: every board the driver reports.
int run_list(const Options& options, Console& console, Json& report);

}  // namespace qvcli
