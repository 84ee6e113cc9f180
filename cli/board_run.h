// One board's run of a command: the image read, the board opened and identified, the
// command's member carried out, the board closed again however the run ends, and the
// JSON report filled in on the way. Each command of the command table
// (cli/command_line.h) is one member here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/flash/flash_ops.h"
#include "board/flash/image.h"
#include "board/flash/journal.h"
#include "board/flash/write_plan.h"
#include "cli/backups.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/json.h"
#include "cli/records.h"
#include "cli/session.h"

namespace qvcli {

// What a flash step is beside its name and size: its report entry's erase fields and how
// its progress counts. Outside BoardRun, so that its member defaults are complete
// where step() takes it as a default argument.
struct StepInfo {
  std::optional<uint64_t> sectors = std::nullopt;  // an erase's: the sectors it erases
  std::optional<bool> chip_erase = std::nullopt;   // an erase's: whether by one chip erase
  StepUnit unit = StepUnit::bytes;
  int passes = 1;
  const uint32_t* counted = nullptr;  // the true count where it is not the address reached
};

// Bytes of the image inside the part of the chip a command works on, and where they go.
struct Piece {
  uint32_t start;
  std::span<const uint8_t> bytes;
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
  void restore();
  // journal: the board's pending journal shown; journal discard drops it, the chip as it
  // is backed up first (a half-written chip's backup).
  void show_journal();

 private:
  using Clock = std::chrono::steady_clock;

  // One flash step: its progress, its entry in the report, and on failure the report's
  // failure record and the error line. Returns the outcome.
  template <class Operation>
  qvflash::Outcome step(const std::string& name, uint64_t total, Operation&& operation,
                        const StepInfo& info = {});
  // The last step's record, changed by change: the counts a step knows only at its end.
  template <class Change>
  void amend_last_step(Change&& change) {
    Json& entry = report_["steps"].back();
    StepRecord record = entry.get<StepRecord>();
    change(record);
    entry.update(Json(record));
  }
  // hint: what to do about it, after the failure's line.
  [[noreturn]] void fail(const std::string& step, const qvflash::Outcome& outcome,
                         const std::string& hint = {});

  uint32_t chip_size(const char* what);
  void check_fit();
  // What a command works on: the region, or the whole address space.
  qvflash::AddressRange limit() const;
  // The image's bytes inside the limit, where they go.
  std::vector<Piece> pieces() const;
  qvflash::Outcome verify_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces);
  qvflash::Outcome program_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces);
  // operation on each piece in turn, the progress counted across them all; the first
  // outcome that is not ok ends it.
  template <class Operation>
  qvflash::Outcome each_piece(qvflash::FlashOps& ops, const std::vector<Piece>& pieces,
                              Operation&& operation);
  // The whole chip (or part of it), read twice; digest takes the SHA-256 of what was
  // read.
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
  // The image's digest, taken once (restore's is the backup's, known at once).
  const std::string& image_sha256();
  // At the end of a run that made a backup: the backups' limit, the new one kept.
  void prune_backups();
  // erase --region: the sectors it touches erased, their bytes outside it put back.
  void erase_region();
  // The plan that leaves the chip (as contents_ holds it) holding target, own marking
  // the write's own bytes.
  qvflash::WritePlan plan_changes(std::vector<uint8_t> target, std::vector<uint8_t> own) const;
  // The image's mark of the write's own bytes: one byte an address of the chip.
  std::vector<uint8_t> image_own() const;
  // The write's plan: the image's bytes inside the region over the chip's own, as base
  // holds them (contents_ when empty; with an unfinished write's journal put back).
  // own: the image's mark of its bytes (image_own() when empty).
  qvflash::WritePlan plan_write(std::span<const uint8_t> base = {},
                                std::vector<uint8_t> own = {}) const;
  // The plan's record in the report.
  void report_plan(const qvflash::WritePlan& plan);
  qvflash::ChipTimes chip_times() const;
  // The plan's map of sectors into the report's plan record.
  void map_plan(const qvflash::WritePlan& plan, Json& record) const;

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
  // The backup a journal names, when its file is there and whole; else empty.
  std::vector<uint8_t> journal_reference(const qvflash::Journal& journal) const;
  // Refuses a journal that was not made on this chip (contents_ as read now): its
  // fields, then every byte against what its write can have left. target: the chip as
  // the same work again leaves it (empty when the work is another).
  void check_journal_chip(const qvflash::Journal& journal, std::span<const uint8_t> target);
  std::string way_on_from_foreign() const;
  // A write onto a chip that another board's unfinished write was made on (boards moved
  // between slots) refuses, unless --force: that journal's bytes are this chip's.
  void refuse_if_moved();
  // An argument-less restore with no journal: refuses a chip that differs from the
  // board's newest backup beyond what that backup's run wrote (unless --force).
  void check_restore_of_newest(std::span<const uint8_t> backup);
  // After a failed or interrupted erase or program: what is at risk and where it is kept.
  std::string at_risk() const;
  // Before a write or an erase of a region plans: a pending journal of the same work
  // (digest: the image's, empty for an erase; own: where it puts its own bytes) is
  // finished; restore and --force go on over another; any other refuses. Answers the
  // chip's own bytes as the plan must keep them: contents_, the journal's put back.
  // contents_ itself when no journal is pending.
  std::span<const uint8_t> go_on_from_pending(std::span<const uint8_t> own,
                                              const std::string& digest);
  // A plan found equal: a pending journal is done with.
  void finish_pending();
  // The journal of the chip's own bytes that the plan's erases take away (from
  // original, the chip as it must end outside the write's own), on the disk before the
  // first erase.
  void save_write_journal(const qvflash::WritePlan& plan, std::span<const uint8_t> original);
  // The plan carried out, the one place where a write's plan touches the chip (write,
  // restore, erase --region): the journal saved, one chip erase then the programs or
  // sector by sector, the final verify, and the journal removed.
  void carry_out(const qvflash::WritePlan& plan, std::span<const uint8_t> original);
  void erase_then_program(const qvflash::WritePlan& plan, std::vector<uint8_t>& state);
  // After a write forced past an unfinished write of other work: that one's journal in
  // place of this one's, for restore and the journal command.
  void leave_unfinished(const qvflash::WritePlan& plan);
  void write_sector_by_sector(const qvflash::WritePlan& plan, std::vector<uint8_t>& state);

  const Options& options_;
  const Command& command_;
  Console& console_;
  Json& report_;
  std::optional<BoardSession> session_;
  BoardIdentity identity_;
  std::vector<uint8_t> image_;  // the image file's bytes, while they are not placed_'s
  qvflash::Image placed_;       // the image as address ranges
  // The image file's bytes: a raw image's one range holds them.
  std::span<const uint8_t> file_bytes() const {
    return placed_.format == qvflash::ImageFormat::raw && placed_.ranges.size() == 1
               ? std::span<const uint8_t>(placed_.ranges.front().bytes)
               : std::span<const uint8_t>(image_);
  }
  std::optional<qvflash::AddressRange> region_;
  std::vector<uint8_t> contents_;  // the chip as the backup read found it, until carry_out
  std::string contents_digest_;
  std::string image_sha256_;
  BackupLimits limits_;      // read before the board is opened, for a command that backs up
  bool backed_up_ = false;   // this run stored a backup
  std::string backup_path_;  // the backup file, once saved
  bool risky_ = false;       // an erase or a program has begun
  // The write's journal once saved, and the address below which its kept bytes are
  // programmed back already.
  std::optional<qvflash::Journal> journal_;
  uint32_t put_back_until_ = 0;
  // The unfinished write's journal that this one goes on from, whether it is the same
  // work again, and the digest this one's journal is known by.
  std::optional<qvflash::Journal> pending_;
  std::vector<uint8_t> original_;  // contents_ with the pending journal's bytes put back
  bool resuming_ = false;
  std::string work_digest_;
  // restore's write: the backup it writes (the journal's image, were it cut short) and
  // the pending journal it passes through (none when unreadable: the backup is all of
  // the chip that matters).
  bool restoring_ = false;
  std::string restore_path_;
  std::optional<qvflash::Journal> restore_pending_;
  std::optional<BackupRecord> restore_newest_;  // restore's pick of the board's newest
  // Where this run changes the chip, for its backup's record.
  std::optional<std::vector<qvflash::WrittenRange>> run_written_;
  bool forced_past_pending_ = false;  // --force went on past a pending journal
  bool erase_begun_ = false;          // an erase's command cycles have gone to the chip
  bool journal_dropped_ = false;      // the run's journal removed: nothing was erased
};

// Once, before any run: a chip's buffers are half a megabyte or more each, over the
// allocator's threshold for a mapping of their own, so each would be mapped, touched page
// by page and unmapped again, and on a virtual machine every page's first touch is dear.
// Kept in the heap once freed, the next buffer takes the pages the last one touched; the
// heap's pages are huge ones where the kernel has them.
void keep_buffers_in_heap();

// The command of options on the board index given; fills report. Never throws.
int run_on_board(const Options& options, int index, Console& console, Json& report);

// journal's answer: each board's pending journal, or that there is none.
void print_journal(const Json& report, const ResultStyle& style);

// list: every board the driver reports.
int run_list(const Options& options, Console& console, Json& report);

}  // namespace qvcli
