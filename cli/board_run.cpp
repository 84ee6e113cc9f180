#include "cli/board_run.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <span>

#include "board/board_types.h"
#include "board/flash/journal.h"
#include "board/flash/write_plan.h"
#include "cli/clock.h"
#include "cli/digest.h"
#include "cli/files.h"
#include "cli/report.h"
#include "cli/sector_map.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/units.h"

namespace qvcli {
namespace {

using qvflash::Outcome;
using qvflash::Status;

// No chip of this family is larger; an image beyond it is refused before it is read
// whole into memory.
constexpr uint64_t kLargestImage = 16u << 20;

// How far a chip the tool does not know is read to show that --size is the whole of it
// before a chip erase: the largest --size there is. A chip of that size decodes no
// address line above it, so its cells repeat from there on, as the address lines wrap.
constexpr uint32_t kWrapCheckEnd = 16u << 20;
constexpr uint32_t kWrapCheckChunk = 64u << 10;

std::string address_text(uint32_t address) { return "0x" + hex(address, 5); }

qvflash::IdWaits id_waits(const Options& options) {
  return options.id_waits ? qvflash::IdWaits::window : qvflash::IdWaits::none;
}

int exit_status_of(Status status) {
  switch (status) {
    case Status::ok:
      return kSuccess;
    case Status::interrupted:
      return kInterrupted;
    case Status::no_byte:
      return kNoBoard;
    default:
      return kBoardSaidNo;
  }
}

// The report's error_code of a failed flash operation.
std::string code_of(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::mismatch:
      return "mismatch";
    case Status::not_blank:
      return "not_blank";
    case Status::program_failed:
      return "program_failed";
    case Status::erase_failed:
      return "erase_failed";
    case Status::command_refused:
      return "command_refused";
    case Status::erase_timeout:
      return "erase_timeout";
    case Status::no_byte:
      return "no_answer";
    case Status::unstable:
      return "reads_disagree";
    case Status::interrupted:
      return "interrupted";
  }
  return "failed";
}

// The one line of a failed operation: what, where, and the bytes.
std::string describe(const std::string& step, const Outcome& outcome) {
  std::string line = step + ": " + qvflash::status_name(outcome.status);
  switch (outcome.status) {
    case Status::interrupted:
      line += ", stopped at " + address_text(outcome.address);
      break;
    case Status::no_byte:
      line += " at " + address_text(outcome.address) + " (the driver answered 0x" +
              hex(outcome.answer, 8) + ")";
      break;
    case Status::erase_failed:
      line += ": the driver refused the command write at " + address_text(outcome.address) +
              " (answer 0x" + hex(outcome.answer, 8) + ")";
      break;
    case Status::erase_timeout:
      line += ": the chip was still busy at the datasheet's maximum erase time";
      break;
    case Status::not_blank:
      line += ": " + std::to_string(outcome.count) + " bytes are not 0xFF, the first at " +
              address_text(outcome.address) + " (0x" + hex(outcome.found, 2) + ")";
      break;
    case Status::unstable:
      // Neither read was expected to hold anything: they are only compared.
      line += " at " + address_text(outcome.address) + ": first read 0x" +
              hex(outcome.expected, 2) + ", second read 0x" + hex(outcome.found, 2);
      break;
    default:
      line += " at " + address_text(outcome.address);
      if (outcome.has_bytes)
        line += ": expected 0x" + hex(outcome.expected, 2) + ", found 0x" + hex(outcome.found, 2);
      break;
  }
  return line;
}

// Progress of the second half of a double read, as one step of twice the size.
class OffsetSink : public qvflash::ProgressSink {
 public:
  OffsetSink(qvflash::ProgressSink& inner, uint64_t offset) : inner_(inner), offset_(offset) {}
  void progress(uint64_t done) override { inner_.progress(offset_ + done); }
  void alive() override { inner_.alive(); }

 private:
  qvflash::ProgressSink& inner_;
  uint64_t offset_;
};

}  // namespace

template <class Operation>
Outcome BoardRun::step(const std::string& name, uint64_t total, Operation&& operation,
                       const StepInfo& info) {
  console_.begin_step(name, total, info.unit, info.passes);
  const Clock::time_point started = Clock::now();
  qvflash::FlashOps ops = session_->ops(&console_);
  const Outcome outcome = operation(ops);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // A comparison that finds a difference has done its job: the flash differs.
  const std::string result = outcome.ok() ? "ok"
                             : name == "compare" && outcome.status == Status::mismatch
                                 ? "differs"
                                 : qvflash::status_name(outcome.status);
  // How far a stopped step came: a byte step from the start stopped at the address it
  // names; a step of several passes or of sectors has said so through its progress.
  std::optional<uint64_t> done;
  if (outcome.ok())
    done = total * static_cast<uint64_t>(info.passes);
  else if (info.counted != nullptr)
    done = *info.counted;
  else if (info.unit == StepUnit::bytes && info.passes == 1)
    done = std::min<uint64_t>(outcome.address, total);
  console_.end_step(result, done);
  Json entry = {{"name", name},
                {"result", result},
                {"duration_ms", static_cast<double>(static_cast<int64_t>(ms * 1000)) / 1000},
                {"bytes", total}};
  // The true count of a stopped step: a verify that stopped after 4 KiB compared 4 KiB.
  if (!outcome.ok() && done) entry["done"] = *done;
  for (const auto& [key, value] : info.extra.items()) entry[key] = value;
  report_["steps"].push_back(entry);
  return outcome;
}

void BoardRun::fail(const std::string& step, const Outcome& outcome) {
  Json failure = {{"step", step},
                  {"status", qvflash::status_name(outcome.status)},
                  {"address", outcome.address}};
  if (outcome.has_bytes) {
    failure["expected"] = outcome.expected;
    failure["found"] = outcome.found;
  }
  if (outcome.status == Status::not_blank) failure["count"] = outcome.count;
  report_["failure"] = failure;
  std::string line = describe(step, outcome);
  if (risky_) line += at_risk();
  throw RunError{exit_status_of(outcome.status), line, code_of(outcome.status)};
}

uint32_t BoardRun::chip_size(const char* what) {
  if (identity_.chip != nullptr) return identity_.chip->size;
  if (options_.size != 0) return static_cast<uint32_t>(options_.size);
  throw RunError{kUsage,
                 "chip " + hex(identity_.chip_id, 4) +
                     " is not known to the tool: give its size with --size to " + what,
                 "unknown_chip"};
}

void BoardRun::check_fit() {
  if (identity_.chip == nullptr && options_.size == 0) return;  // nothing to check against
  const uint32_t size = chip_size("");
  if (image_.size() > size) {
    const std::string chip = identity_.chip != nullptr ? identity_.chip->name : "chip";
    throw RunError{kFileError,
                   options_.image + ": " + std::to_string(image_.size()) +
                       " bytes do not fit the " + chip + "'s " + std::to_string(size) +
                       "; nothing was written",
                   "image_too_large"};
  }
}

std::vector<uint8_t> BoardRun::read_twice(std::string* digest) {
  const uint32_t size = chip_size("read it");
  std::vector<uint8_t> first(size);
  std::vector<uint8_t> second(size);
  std::future<std::string> first_digest;
  Outcome outcome = step("read", size,
                         [&](qvflash::FlashOps& ops) {
                           Outcome result = ops.read(0, first);
                           if (!result.ok()) return result;
                           // If both reads agree, this is the digest of what was read.
                           first_digest = digest_later(first);
                           OffsetSink sink(console_, size);
                           ops.set_sink(&sink);
                           result = ops.read(0, second);
                           if (!result.ok()) return result;
                           // Two reads that disagree mean neither can be trusted as the chip's
                           // contents.
                           const auto differs =
                               std::mismatch(first.begin(), first.end(), second.begin());
                           if (differs.first != first.end()) {
                             result.status = Status::unstable;
                             result.address = static_cast<uint32_t>(differs.first - first.begin());
                             result.has_bytes = true;
                             result.expected = *differs.first;
                             result.found = *differs.second;
                           }
                           return result;
                         },
                         {.passes = 2});
  if (first_digest.valid()) *digest = first_digest.get();
  if (!outcome.ok()) fail("read", outcome);
  return first;
}

void BoardRun::read_contents() { contents_ = read_twice(&contents_digest_); }

void BoardRun::save_backup() {
  // A dry run leaves no trace either: the plan needs the read, not the file.
  if (options_.no_backup || options_.dry_run) {
    report_["backup"] = nullptr;
    return;
  }
  const std::string path = write_backup(identity_.index, identity_.chip_id, contents_);
  backup_path_ = path;
  report_["backup"] = file_record(path, contents_, contents_digest_);
  console_.note("backup: " + path);
}

void BoardRun::finish_image_record() {
  if (image_digest_.valid() || !image_sha_.empty()) report_["image"]["sha256"] = image_sha256();
}

const std::string& BoardRun::image_sha256() {
  if (image_digest_.valid()) image_sha_ = image_digest_.get();
  return image_sha_;
}

std::string BoardRun::journal_file() const {
  try {
    return qvflash::journal_path(qvflash::journal_folder(), identity_.index,
                                 static_cast<uint16_t>(identity_.chip_id));
  } catch (const qvflash::JournalError& error) {
    throw RunError{kFileError, error.message, "journal"};
  }
}

std::optional<qvflash::Journal> BoardRun::pending_journal() {
  const std::string path = journal_file();
  try {
    std::optional<qvflash::Journal> journal = qvflash::load_journal(path);
    if (journal && journal->chip_size != chip_size("use its journal"))
      throw RunError{kFileError,
                     path + ": the journal is of a chip of " + std::to_string(journal->chip_size) +
                         " bytes; nothing was erased or programmed",
                     "journal"};
    return journal;
  } catch (const qvflash::JournalError& error) {
    throw RunError{kFileError, error.message + "; nothing was erased or programmed", "journal"};
  }
}

std::string BoardRun::pending_text(const qvflash::Journal& journal) const {
  const std::string board = std::to_string(identity_.index);
  std::string text = "an unfinished write is pending on this chip (journal " + journal_file() +
                     ", " + std::to_string(journal.kept_bytes()) + " bytes of the chip kept at " +
                     journal.ranges_text() + "): `qvflash-cli write -b " + board + " " +
                     (journal.image_path.empty() ? "IMAGE" : journal.image_path) +
                     "` with that image (sha256 " + journal.image_sha256.substr(0, 12) +
                     "...) puts them back and finishes it";
  if (journal.backup_sha256)
    text += ", `qvflash-cli restore -b " + board + "` puts back the chip as it was (backup " +
            (journal.backup_path.empty() ? *journal.backup_sha256 : journal.backup_path) + ")";
  return text;
}

void BoardRun::refuse_if_pending() {
  const std::optional<qvflash::Journal> journal = pending_journal();
  if (!journal) return;
  if (!options_.force)
    throw RunError{kUsage, pending_text(*journal) + "; --force goes on, keeping the journal",
                   "journal_pending"};
  console_.note("--force: " + pending_text(*journal) + "; the journal is kept");
}

void BoardRun::check_whole_chip() {
  if (identity_.chip != nullptr) return;
  const std::string chip = hex(identity_.chip_id, 4);
  if (options_.size == 0)
    throw RunError{kUsage,
                   "chip " + chip +
                       " is not known to the tool: a chip erase needs its size (--size), "
                       "so that nothing beyond it is lost",
                   "size_needed"};
  const auto size = static_cast<uint32_t>(options_.size);
  std::vector<uint8_t> low(size);
  std::vector<uint8_t> chunk(kWrapCheckChunk);
  uint32_t mismatch = 0;
  uint8_t found = 0;
  const Outcome outcome = step("size-check", kWrapCheckEnd, [&](qvflash::FlashOps& ops) {
    Outcome result = ops.read(0, low);
    for (uint32_t start = size; result.ok() && start < kWrapCheckEnd; start += kWrapCheckChunk) {
      const uint32_t count = std::min(kWrapCheckChunk, kWrapCheckEnd - start);
      OffsetSink sink(console_, start);
      ops.set_sink(&sink);
      result = ops.read(start, std::span<uint8_t>(chunk.data(), count));
      ops.set_sink(&console_);
      for (uint32_t i = 0; result.ok() && i < count; ++i) {
        if (chunk[i] != low[(start + i) % size]) {
          mismatch = start + i;
          found = chunk[i];
          result.status = Status::mismatch;
          result.address = mismatch;
        }
      }
    }
    return result;
  });
  if (outcome.status == Status::mismatch) {
    const uint32_t wrapped = mismatch % size;
    throw RunError{kUsage,
                   "--size " + std::to_string(size) + " may not be the whole of chip " + chip +
                       ": " + address_text(mismatch) + " reads 0x" + hex(found, 2) +
                       ", not the 0x" + hex(low[wrapped], 2) + " of " + address_text(wrapped) +
                       " that the address lines would wrap to; a chip erase would wipe "
                       "what lies beyond, so none was done",
                   "size_not_whole_chip"};
  }
  if (!outcome.ok()) fail("size-check", outcome);
}

std::string BoardRun::at_risk() const {
  std::string text;
  if (journal_) {
    qvflash::Journal left;
    for (const qvflash::KeptRange& range : journal_->kept) {
      if (range.end() <= put_back_until_) continue;
      const uint32_t from = std::max(range.start, put_back_until_);
      left.kept.push_back({from, std::vector<uint8_t>(range.bytes.begin() + (from - range.start),
                                                      range.bytes.end())});
    }
    text = left.kept.empty()
               ? "; every kept byte is programmed back, and kept in the journal "
               : "; not yet put back: " + left.ranges_text() + ", kept in the journal ";
    text += journal_file();
    if (!backup_path_.empty()) text += " and in the backup " + backup_path_;
    text += "; the same write again finishes it";
    if (journal_->backup_sha256) text += ", restore puts back the chip as it was";
  } else if (!backup_path_.empty()) {
    text = "; the chip as it was is in the backup " + backup_path_;
  } else {
    text = "; no backup was made (--no-backup)";
  }
  return text;
}

qvflash::ChipTimes BoardRun::chip_times() const {
  return identity_.chip != nullptr ? identity_.chip->times : qvflash::slowest_times();
}

void BoardRun::read() {
  std::string digest;
  const std::vector<uint8_t> data = read_twice(&digest);
  // The board is free before the bytes go out: a reader that is slow to take them (a
  // stalled pipe) holds no board.
  session_->close();
  const std::string& path = options_.output;
  write_whole_file(path, data, options_.force, &g_stop);
  report_["output"] = file_record(path, data, digest);
}

void BoardRun::blank_check() {
  const uint32_t size = chip_size("check it");
  const Outcome outcome =
      step("blank-check", size, [&](qvflash::FlashOps& ops) { return ops.blank_check(size); });
  report_["blank"] = outcome.ok();
  if (!outcome.ok()) fail("blank-check", outcome);
}

void BoardRun::erase() {
  refuse_if_pending();
  check_whole_chip();
  if (!options_.no_backup) backup();
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  risky_ = true;
  Outcome outcome =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); },
           {.unit = StepUnit::none});
  if (!outcome.ok()) fail("erase", outcome);
  // Every erase is checked: a cell stuck at 0 is a failed erase, not a blank chip.
  const uint32_t size = chip_size("check it");
  outcome =
      step("blank-check", size, [&](qvflash::FlashOps& ops) { return ops.blank_check(size); });
  if (!outcome.ok()) fail("blank-check", outcome);
}

void BoardRun::program() {
  check_fit();
  refuse_if_pending();
  if (!options_.no_backup) backup();
  risky_ = true;
  const Outcome outcome = step("program", image_.size(),
                               [&](qvflash::FlashOps& ops) { return ops.program_all(image_); });
  if (!outcome.ok()) fail("program", outcome);
}

void BoardRun::verify() {
  check_fit();
  if (!options_.all_mismatches) {
    const Outcome outcome = step("verify", image_.size(),
                                 [&](qvflash::FlashOps& ops) { return ops.verify(0, image_); });
    if (!outcome.ok()) fail("verify", outcome);
    return;
  }
  // --all: every byte compared and every mismatch counted, as a programmer's verify
  // counts them, rather than the first alone.
  std::vector<uint8_t> chip(image_.size());
  uint64_t mismatches = 0;
  uint32_t compared = 0;
  Outcome first;
  Outcome outcome = step("verify", image_.size(),
                         [&](qvflash::FlashOps& ops) {
                           Outcome result = ops.read(0, chip);
                           if (!result.ok()) return result;
                           compared = static_cast<uint32_t>(chip.size());
                           for (size_t i = 0; i < chip.size(); ++i) {
                             if (chip[i] == image_[i]) continue;
                             if (mismatches++ == 0) {
                               first.status = Status::mismatch;
                               first.address = static_cast<uint32_t>(i);
                               first.has_bytes = true;
                               first.expected = image_[i];
                               first.found = chip[i];
                             }
                           }
                           return mismatches == 0 ? result : first;
                         },
                         {.counted = &compared});
  report_["steps"].back()["mismatches"] = mismatches;
  if (outcome.ok()) return;
  if (outcome.status != Status::mismatch) fail("verify", outcome);
  report_["mismatches"] = mismatches;
  Json failure = {{"step", "verify"},           {"status", "mismatch"}, {"address", first.address},
                  {"expected", first.expected}, {"found", first.found}, {"count", mismatches}};
  report_["failure"] = failure;
  throw RunError{kBoardSaidNo,
                 "verify: " + std::to_string(mismatches) + " of " + std::to_string(image_.size()) +
                     " bytes differ, the first at " + address_text(first.address) +
                     ": expected 0x" + hex(first.expected, 2) + ", found 0x" + hex(first.found, 2),
                 "mismatch"};
}

qvflash::WritePlan BoardRun::plan_write(std::span<const uint8_t> original) const {
  // A chip the tool does not know is one sector of the whole chip.
  const uint32_t sector_size = identity_.chip != nullptr ? identity_.chip->sector_size
                                                         : static_cast<uint32_t>(contents_.size());
  return qvflash::plan_write(chip_times(), sector_size, contents_, image_, original);
}

void BoardRun::map_plan(const qvflash::WritePlan& plan, Json& record) const {
  const SectorMap map = map_sectors(plan.sector_size, contents_, plan.target,
                                    [&](uint32_t address) { return plan.erases(address); });
  record["sector_map"] = map.text();
}

void BoardRun::diff() {
  check_fit();
  // One read is enough to compare: nothing is erased on what it finds.
  const uint32_t size = chip_size("compare it");
  contents_.assign(size, 0);
  const Outcome outcome =
      step("read", size, [&](qvflash::FlashOps& ops) { return ops.read(0, contents_); });
  if (!outcome.ok()) fail("read", outcome);
  Json ranges = Json::array();
  uint64_t differing = 0;
  for (size_t i = 0; i < image_.size();) {
    if (image_[i] == contents_[i]) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < image_.size() && image_[end] != contents_[end]) ++end;
    ranges.push_back({{"start", i}, {"end", end - 1}, {"bytes", end - i}});
    differing += end - i;
    i = end;
  }
  const qvflash::WritePlan plan = plan_write();
  Json record = {{"equal", differing == 0},
                 {"differing_bytes", differing},
                 {"compared_bytes", image_.size()},
                 {"ranges", ranges},
                 {"sector_size", plan.sector_size}};
  map_plan(plan, record);
  report_["diff"] = record;
  if (differing != 0)
    throw RunError{kBoardSaidNo,
                   "the chip differs from the image in " + count_text(differing, "byte") + " (" +
                       count_text(ranges.size(), "range") + ")",
                   "differs"};
}

void BoardRun::autorun() {
  check_fit();
  // The window's Auto Run: compare first, and only a flash that differs is touched.
  const Outcome compared =
      step("compare", image_.size(), [&](qvflash::FlashOps& ops) { return ops.verify(0, image_); });
  if (compared.ok()) {
    report_["same"] = true;
    return;
  }
  if (compared.status != Status::mismatch) fail("compare", compared);
  report_["same"] = false;
  report_["steps"].back()["first_difference"] = compared.address;

  refuse_if_pending();
  check_whole_chip();
  if (!options_.no_backup) backup();
  if (const uint64_t size = chip_size("erase it"); image_.size() < size)
    console_.note("auto: the chip erase clears the whole chip, the " +
                  std::to_string(size - image_.size()) + " bytes beyond the image too (" +
                  address_text(static_cast<uint32_t>(image_.size())) + " to " +
                  address_text(static_cast<uint32_t>(size - 1)) + "); write keeps them");
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  risky_ = true;
  Outcome outcome =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); },
           {.unit = StepUnit::none});
  if (!outcome.ok()) fail("erase", outcome);
  outcome = step("program", image_.size(),
                 [&](qvflash::FlashOps& ops) { return ops.program_all(image_); });
  if (!outcome.ok()) fail("program", outcome);
  outcome =
      step("verify", image_.size(), [&](qvflash::FlashOps& ops) { return ops.verify(0, image_); });
  if (!outcome.ok()) fail("verify", outcome);
}

void BoardRun::write() {
  check_fit();
  read_contents();  // the backup's read, which also plans the write

  // A write that did not finish left the chip's own bytes in its journal: beyond the
  // image they, not what the chip holds now, are what must be there once written.
  const std::optional<qvflash::Journal> pending = pending_journal();
  const bool resuming = pending && pending->image_sha256 == image_sha256();
  if (pending && !resuming && !options_.force)
    throw RunError{kUsage,
                   pending_text(*pending) +
                       "; --force writes this image instead, putting back the kept bytes "
                       "beyond it",
                   "journal_pending"};
  std::vector<uint8_t> original = contents_;
  if (pending) pending->put_back_into(original);

  const qvflash::WritePlan plan = plan_write(original);
  Json sectors = Json::array();
  for (uint32_t address : plan.erase_sectors) sectors.push_back(address);
  report_["plan"] = {{"equal", plan.equal},
                     {"chip_erase", plan.chip_erase},
                     {"sector_size", plan.sector_size},
                     {"erase_sectors", sectors},
                     {"erased_sectors", plan.erased_sector_count()},
                     {"program_bytes", plan.program_bytes},
                     {"restore_bytes", plan.restore_bytes},
                     {"estimate_ms", static_cast<double>(plan.estimate_us) / 1000}};
  if (pending) {
    report_["journal"] = {{"path", journal_file()},
                          {"resumed", resuming},
                          {"image_sha256", pending->image_sha256},
                          {"kept_bytes", pending->kept_bytes()}};
    console_.note(resuming
                      ? "an unfinished write of this image was found (journal " + journal_file() +
                            "): finishing it, with the " + std::to_string(pending->kept_bytes()) +
                            " bytes of the chip it kept at " + pending->ranges_text()
                      : "--force: an unfinished write of another image was pending (journal " +
                            journal_file() + "): its kept bytes beyond this image go back");
  }
  if (options_.dry_run) {
    map_plan(plan, report_["plan"]);
    report_["dry_run"] = true;
    return;
  }
  if (plan.equal) {
    // Nothing is erased or programmed, so there is nothing to back up.
    report_["backup"] = nullptr;
    if (pending) {
      // Both reads found the image and the kept bytes: the unfinished write is done.
      try {
        qvflash::remove_journal(journal_file());
      } catch (const qvflash::JournalError& error) {
        throw RunError{kFileError, error.message, "journal"};
      }
      console_.note(
          "the unfinished write is complete: the chip holds the image and its own "
          "bytes beyond it; the journal is removed");
    }
    return;
  }
  // One sector of a chip the tool does not know is a chip erase: only of a whole chip.
  if (plan.chip_erase) check_whole_chip();
  save_backup();

  // The journal is on the disk before the first erase: whatever ends this process from
  // here on, the bytes the erases take away are there for the next write.
  if (plan.chip_erase || !plan.erase_sectors.empty() || pending)
    save_write_journal(plan, pending ? &*pending : nullptr, original, resuming);

  risky_ = true;
  carry_out(plan);

  const std::span<const uint8_t> expected(plan.target.data(), plan.verify_size);
  const Outcome outcome = step("verify", plan.verify_size,
                               [&](qvflash::FlashOps& ops) { return ops.verify(0, expected); });
  if (!outcome.ok()) fail("verify", outcome);
  if (journal_) {
    try {
      qvflash::remove_journal(journal_file());
    } catch (const qvflash::JournalError& error) {
      throw RunError{kFileError, error.message + " (the chip is written and verified)", "journal"};
    }
    if (resuming) console_.note("the unfinished write is complete; the journal is removed");
  }
}

void BoardRun::save_write_journal(const qvflash::WritePlan& plan, const qvflash::Journal* pending,
                                  std::span<const uint8_t> original, bool resuming) {
  qvflash::Journal journal;
  journal.board = identity_.index;
  journal.chip_id = static_cast<uint16_t>(identity_.chip_id);
  journal.chip_size = static_cast<uint32_t>(contents_.size());
  journal.created = utc_time(false);
  journal.image_path = options_.image;
  journal.image_size = plan.image_size;
  journal.image_sha256 = image_sha256();
  // The chip as it was before any of it: an earlier journal's backup, when there is one.
  if (pending != nullptr) {
    journal.backup_sha256 = pending->backup_sha256;
    journal.backup_path = pending->backup_path;
  } else if (!backup_path_.empty()) {
    journal.backup_sha256 = contents_digest_;
    journal.backup_path = backup_path_;
  }
  journal.chip_erase = plan.chip_erase;
  journal.sector_size = plan.sector_size;
  journal.erase_sectors = plan.erase_sectors;
  // What an earlier write still had to put back stays kept until this one has.
  if (pending != nullptr) {
    for (const qvflash::KeptRange& range : pending->kept)
      qvflash::keep_range(journal.kept, original, plan.image_size, range.start, range.end());
  }
  if (plan.chip_erase) {
    qvflash::keep_range(journal.kept, original, plan.image_size, 0, journal.chip_size);
  } else {
    for (uint32_t address : plan.erase_sectors)
      qvflash::keep_range(journal.kept, original, plan.image_size, address,
                          std::min(address + plan.sector_size, journal.chip_size));
  }
  try {
    qvflash::save_journal(journal_file(), journal);
  } catch (const qvflash::JournalError& error) {
    throw RunError{kFileError, error.message + "; nothing was erased or programmed", "journal"};
  }
  journal_ = std::move(journal);
  report_["journal"] = {{"path", journal_file()},
                        {"resumed", resuming},
                        {"image_sha256", image_sha256()},
                        {"kept_bytes", journal_->kept_bytes()}};
}

void BoardRun::carry_out(const qvflash::WritePlan& plan) {
  // What the chip holds as the work goes on: its own bytes, 0xFF where erased.
  std::vector<uint8_t> state = contents_;
  if (!plan.chip_erase) {
    write_sector_by_sector(plan, state);
    return;
  }
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  const Outcome erased =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); },
           {.extra = {{"sectors", plan.erased_sector_count()}, {"chip_erase", true}},
            .unit = StepUnit::none});
  if (!erased.ok()) fail("erase", erased);
  std::fill(state.begin(), state.end(), 0xFF);
  uint32_t programmed = 0;
  const Outcome programs =
      step("program", plan.program_bytes,
           [&](qvflash::FlashOps& ops) {
             const Outcome result = ops.program_changes(0, plan.target, state, &programmed);
             // Programs go in address order: below a failure every kept
             // byte is back.
             put_back_until_ = result.ok() ? static_cast<uint32_t>(state.size()) : result.address;
             return result;
           },
           {.counted = &programmed});
  report_["steps"].back()["programmed"] = programmed;
  if (!programs.ok()) fail("program", programs);
}

// Sector erases expose one sector at a time: each is erased and programmed back, the
// image and the chip's own bytes beyond it, before the next is erased.
void BoardRun::write_sector_by_sector(const qvflash::WritePlan& plan, std::vector<uint8_t>& state) {
  const auto size = static_cast<uint32_t>(state.size());
  const uint32_t timeout = chip_times().sector_erase_ms.max;
  uint32_t programmed = 0;
  uint32_t erased = 0;
  const char* failed_in = "program";
  const Outcome outcome =
      step("write", plan.program_bytes,
           [&](qvflash::FlashOps& ops) {
             for (uint32_t start = 0; start < size; start += plan.sector_size) {
               const uint32_t end = std::min(size, start + plan.sector_size);
               if (plan.erases(start)) {
                 failed_in = "erase";
                 const Outcome result = ops.sector_erase(start, timeout);
                 if (!result.ok()) return result;
                 std::fill(state.begin() + start, state.begin() + end, 0xFF);
                 ++erased;
               }
               failed_in = "program";
               OffsetSink sink(console_, programmed);
               ops.set_sink(&sink);
               uint32_t count = 0;
               const Outcome result = ops.program_changes(
                   start, std::span<const uint8_t>(plan.target.data() + start, end - start),
                   std::span<const uint8_t>(state.data() + start, end - start), &count);
               ops.set_sink(&console_);
               programmed += count;
               if (!result.ok()) {
                 put_back_until_ = result.address;
                 return result;
               }
               put_back_until_ = end;
             }
             return Outcome{};
           },
           {.extra = {{"sectors", plan.erase_sectors.size()}, {"chip_erase", false}},
            .counted = &programmed});
  report_["steps"].back()["erased"] = erased;
  report_["steps"].back()["programmed"] = programmed;
  if (!outcome.ok()) fail(failed_in, outcome);
}

int BoardRun::execute(int index) {
  // The report's fields in the order a reader looks for them; each is filled in below.
  report_["command"] = options_.command;
  report_["board"] = {{"index", index}};
  report_["chip"] = nullptr;
  const bool needs_image = (command_.needs & kNeedsImage) != 0;
  if (needs_image) report_["image"] = nullptr;
  report_["backup"] = nullptr;
  report_["steps"] = Json::array();
  const std::string who = "board " + std::to_string(index) + ": ";
  console_.set_board(index);
  try {
    if (needs_image) {
      bool too_large = false;
      try {
        image_ = read_image(options_.image, kLargestImage, &too_large);
      } catch (const RunError&) {
        report_["image"] = {{"path", options_.image}};
        throw;
      }
      report_["image"] = {{"path", options_.image}, {"size", image_.size()}, {"sha256", ""}};
      image_digest_ = digest_later(image_);
    }

    session_.emplace();
    identity_ = session_->open(index, id_waits(options_));
    report_["board"] = {{"index", identity_.index},
                        {"position", identity_.position},
                        {"type", identity_.type},
                        {"label", identity_.label},
                        {"model", identity_.model}};
    if (identity_.chip != nullptr && options_.size != 0 && options_.size != identity_.chip->size)
      throw RunError{kUsage,
                     "--size " + std::to_string(options_.size) + " is not the " +
                         identity_.chip->name + "'s size (" + std::to_string(identity_.chip->size) +
                         ")",
                     "size_mismatch"};
    report_["chip"] = chip_record(identity_, options_.size);

    // id: the identification above is the whole command.
    if (command_.on_board != nullptr) (this->*command_.on_board)();

    session_->close();
    finish_image_record();
    if (g_stop.load()) throw RunError{kInterrupted, "interrupted", "interrupted"};
    report_["result"] = "ok";
    report_["exit_status"] = kSuccess;
    return kSuccess;
  } catch (const RunError& error) {
    if (session_) session_->close();  // the window's close sequence, before anything is said
    finish_image_record();
    report_["result"] = "failed";
    report_["error"] = who + error.message;
    report_["error_code"] = error_code_of(error.status, error.code);
    report_["exit_status"] = error.status;
    console_.error(error.message);
    return error.status;
  } catch (const Interrupted&) {
    finish_image_record();
    report_["result"] = "failed";
    report_["error"] = who + "interrupted while the data was written out";
    report_["error_code"] = "interrupted";
    report_["exit_status"] = kInterrupted;
    console_.error("interrupted while the data was written out");
    return kInterrupted;
  }
}

int run_on_board(const Options& options, int index, Console& console, Json& report) {
  const Command* command = find_command(options.command);
  if (command == nullptr || command->run_alone != nullptr) {
    report = {{"command", options.command},
              {"result", "failed"},
              {"error", "\"" + options.command + "\" is no command of one board"},
              {"exit_status", kUsage}};
    return kUsage;
  }
  BoardRun run(options, *command, console, report);
  return run.execute(index);
}

int run_list(const Options& options, Console& console, Json& report) {
  report["command"] = "list";
  report["boards"] = Json::array();
  try {
    BoardSession session;
    tDalvList list;
    if (!session.board().Discover(&list))
      throw RunError{kNoBoard, "the driver's board search failed", "search_failed"};
    // The board object lists the boards of known types in driver order; the window
    // numbers its buttons the same way.
    int index = 0;
    for (uint32_t position = 0; position < list.dwCount; ++position) {
      const uint32_t type = list.dwType[position];
      Json entry = {{"position", position}, {"type", type}};
      const char* label = qvflash::type_label(type);
      if (*label == '\0') {
        entry["index"] = nullptr;
        entry["usable"] = false;
      } else {
        entry["index"] = index;
        entry["usable"] = true;
        entry["label"] = label;
        ++index;
      }
      report["boards"].push_back(entry);
    }
    for (auto& entry : report["boards"]) {
      if (!entry["usable"].get<bool>()) continue;
      const int board = entry["index"].get<int>();
      try {
        const BoardIdentity identity = session.open(board, id_waits(options));
        entry["model"] = identity.model;
        entry["chip"] = chip_record(identity, 0);
        session.close();
      } catch (const RunError& error) {
        session.close();
        entry["error"] = "board " + std::to_string(board) + ": " + error.message;
        entry["error_code"] = error_code_of(error.status, error.code);
        console.error(entry["error"].get<std::string>());
      }
      if (g_stop.load()) throw RunError{kInterrupted, "interrupted", "interrupted"};
    }
    report["exit_status"] = kSuccess;
    report["result"] = "ok";
    return kSuccess;
  } catch (const RunError& error) {
    report["result"] = "failed";
    report["error"] = error.message;
    report["error_code"] = error_code_of(error.status, error.code);
    report["exit_status"] = error.status;
    console.error(error.message);
    return error.status;
  }
}

}  // namespace qvcli
