#include "cli/board_run.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <set>
#include <span>

#include "board/board_types.h"
#include "board/flash/digest.h"
#include "board/flash/journal.h"
#include "board/flash/write_plan.h"
#include "cli/clock.h"
#include "cli/console.h"
#include "cli/files.h"
#include "cli/image_options.h"
#include "cli/report.h"
#include "cli/sector_map.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/units.h"

namespace qvcli {
namespace {

using qvflash::Outcome;
using qvflash::Status;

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
      line += ": the chip was still busy past the datasheet's maximum erase time and its margin";
      break;
    case Status::not_blank:
      // program's: the image's bytes that the chip cannot take without an erase.
      if (step == "program")
        line += ": " + std::to_string(outcome.count) +
                " bytes hold a 0 where the image has a 1, the first at " +
                address_text(outcome.address) + ": expected 0x" + hex(outcome.expected, 2) +
                ", found 0x" + hex(outcome.found, 2);
      else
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

std::vector<Piece> pieces_of(const qvflash::Image& image, qvflash::AddressRange limit) {
  std::vector<Piece> pieces;
  for (const qvflash::ImageRange& range : image.ranges) {
    const uint64_t start = std::max<uint64_t>(range.start, limit.start);
    const uint64_t end = std::min(range.end(), limit.end);
    if (start >= end) continue;
    pieces.push_back(
        {static_cast<uint32_t>(start),
         std::span<const uint8_t>(range.bytes).subspan(start - range.start, end - start)});
  }
  return pieces;
}

// The runs of a write's own bytes, from its mark of one byte an address.
std::vector<qvflash::WrittenRange> written_ranges(std::span<const uint8_t> own) {
  std::vector<qvflash::WrittenRange> ranges;
  const auto size = static_cast<uint32_t>(own.size());
  for (uint32_t a = 0; a < size;) {
    if (own[a] == 0) {
      ++a;
      continue;
    }
    const uint32_t start = a;
    while (a < size && own[a] != 0) ++a;
    ranges.push_back({start, a});
  }
  return ranges;
}

// Where a plan changes the chip: its own bytes, and what an unfinished write's journal
// puts back around them.
std::vector<qvflash::WrittenRange> changed_ranges(const qvflash::WritePlan& plan,
                                                  const std::optional<qvflash::Journal>& pending) {
  std::vector<uint8_t> changed = plan.own;
  if (pending)
    for (const qvflash::KeptRange& range : pending->kept)
      std::fill(changed.begin() + std::min<size_t>(range.start, changed.size()),
                changed.begin() + std::min<size_t>(range.end(), changed.size()), 1);
  return written_ranges(changed);
}

// original's bytes in [start, end) that are not the write's own, added to kept: what an
// erase there takes away and the write must put back.
void keep_not_own(std::vector<qvflash::KeptRange>& kept, std::span<const uint8_t> original,
                  std::span<const uint8_t> own, uint32_t start, uint32_t end) {
  end = std::min(end, static_cast<uint32_t>(own.size()));
  for (uint32_t a = start; a < end;) {
    if (own[a] != 0) {
      ++a;
      continue;
    }
    const uint32_t from = a;
    while (a < end && own[a] == 0) ++a;
    qvflash::keep_range(kept, original, 0, from, a);
  }
}

uint64_t bytes_of(const std::vector<Piece>& pieces) {
  uint64_t total = 0;
  for (const Piece& piece : pieces) total += piece.bytes.size();
  return total;
}

// The commands that put an image on the chip, and so check its model.
bool writes_image(const Command& command) {
  const std::string name = command.name;
  return name == "program" || name == "auto" || name == "write";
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
  StepRecord record;
  record.name = name;
  record.result = result;
  record.duration_ms = static_cast<double>(static_cast<int64_t>(ms * 1000)) / 1000;
  record.bytes = total;
  // The true count of a stopped step: a verify that stopped after 4 KiB compared 4 KiB.
  if (!outcome.ok() && done) record.done = *done;
  record.sectors = info.sectors;
  record.chip_erase = info.chip_erase;
  report_["steps"].push_back(record);
  return outcome;
}

void BoardRun::fail(const std::string& step, const Outcome& outcome, const std::string& hint) {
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
  if (!hint.empty()) line += "; " + hint;
  // A journal saved for erases that never began stands for nothing unfinished: left,
  // it would hold off every erase and program of the chip. One that carries on from an
  // earlier journal still holds that one's bytes.
  if (journal_ && !erase_begun_ && !pending_) {
    try {
      qvflash::remove_journal(journal_file());
      journal_.reset();
      journal_dropped_ = true;
    } catch (const qvflash::JournalError&) {
      // Left as it is: a journal too many holds off a command, never loses a byte.
    }
  }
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
  const std::string chip = identity_.chip != nullptr ? identity_.chip->name : "chip";
  try {
    qvflash::check_fits(placed_, size, chip, image_name(options_.image));
  } catch (const qvflash::ImageError& error) {
    throw RunError{kFileError, error.what(), "image_too_large"};
  }
}

qvflash::AddressRange BoardRun::limit() const {
  return region_ ? *region_ : qvflash::AddressRange{0, uint64_t{1} << 32};
}

std::vector<Piece> BoardRun::pieces() const { return pieces_of(placed_, limit()); }

template <class Operation>
Outcome BoardRun::each_piece(qvflash::FlashOps& ops, const std::vector<Piece>& pieces,
                             Operation&& operation) {
  uint64_t done = 0;
  for (const Piece& piece : pieces) {
    OffsetSink sink(console_, done);
    ops.set_sink(&sink);
    const Outcome outcome = operation(piece);
    if (!outcome.ok()) return outcome;
    done += piece.bytes.size();
  }
  return {};
}

Outcome BoardRun::verify_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces) {
  return each_piece(ops, pieces,
                    [&](const Piece& piece) { return ops.verify(piece.start, piece.bytes); });
}

Outcome BoardRun::program_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces) {
  return each_piece(ops, pieces,
                    [&](const Piece& piece) { return ops.program_all(piece.bytes, piece.start); });
}

std::vector<uint8_t> BoardRun::read_twice(std::string* digest,
                                          std::optional<qvflash::AddressRange> part) {
  const uint32_t start = part ? static_cast<uint32_t>(part->start) : 0;
  const uint32_t size = part ? static_cast<uint32_t>(part->length()) : chip_size("read it");
  std::vector<uint8_t> first(size);
  bool image_bytes = false;  // the chip holds the image's bytes, and so its digest
  Outcome outcome = step("read", size,
                         [&](qvflash::FlashOps& ops) {
                           Outcome result = ops.read(start, first);
                           if (!result.ok()) return result;
                           // A chip that holds the image's bytes (a write or a program that
                           // finds it there) has the image's digest, taken once.
                           image_bytes =
                               !file_bytes().empty() && std::ranges::equal(first, file_bytes());
                           OffsetSink sink(console_, size);
                           ops.set_sink(&sink);
                           // The second read is compared as it goes, into no buffer of its own. Two
                           // reads that disagree mean neither can be trusted as the chip's
                           // contents: the first read's byte, then the second's.
                           result = ops.verify(start, first);
                           if (result.status == Status::mismatch) result.status = Status::unstable;
                           return result;
                         },
                         {.passes = 2});
  if (!outcome.ok()) fail("read", outcome);
  *digest = image_bytes ? image_sha256() : qvflash::sha256_hex(first);
  return first;
}

void BoardRun::read_contents() { contents_ = read_twice(&contents_digest_); }

void BoardRun::save_backup() {
  // A dry run leaves no trace either: the plan needs the read, not the file.
  if (options_.no_backup || options_.dry_run) {
    report_["backup"] = nullptr;
    return;
  }
  BackupRecord record;
  record.time = std::time(nullptr);
  record.board = identity_.index;
  record.label = identity_.label;
  record.chip_id = hex(identity_.chip_id, 4);
  record.sha256 = contents_digest_;
  record.command = options_.command;
  record.image_sha256 = image_sha256();
  record.written = run_written_;
  // A chip with an unfinished write on it is half-written: kept, but never what an
  // argument-less restore takes for the board's newest.
  record.half_written = pending_.has_value() || forced_past_pending_;
  BackupStore store(backup_folder());
  store.on_wait(
      [this] { console_.note("waiting for the backup store: another process holds it"); });
  const BackupStore::Added added = store.add(record, contents_);
  backed_up_ = true;
  backup_path_ = added.path;
  Json entry = file_record(added.path, contents_, contents_digest_);
  entry["stored_before"] = !added.written;
  report_["backup"] = entry;
  console_.note("backup: " + added.path +
                (added.written ? "" : " (the store held these contents already)"));
}

const std::string& BoardRun::image_sha256() {
  if (image_sha256_.empty() && !file_bytes().empty())
    image_sha256_ = qvflash::sha256_hex(file_bytes());
  return image_sha256_;
}

void BoardRun::finish_image_record() {
  if (!report_.contains("image") || !report_["image"].is_object()) return;
  const std::string& digest = image_sha256();
  report_["image"]["sha256"] = digest;
  // A raw image's one range is the file's bytes.
  if (placed_.format == qvflash::ImageFormat::raw && report_["image"].contains("ranges"))
    report_["image"]["ranges"][0]["sha256"] = digest;
}

void BoardRun::prune_backups() {
  try {
    BackupStore store(backup_folder());
    // Never a backup this run made or used: its own, the one a restore writes back, the
    // one a pending journal it went on from names.
    std::set<std::string> keep = {contents_digest_};
    if (restoring_) keep.insert(image_sha256_);
    if (pending_ && pending_->backup_sha256) keep.insert(*pending_->backup_sha256);
    const PruneResult result = store.prune_if_due(limits_, keep, std::time(nullptr));
    if (!result.checked) return;
    report_["prune"] = {{"removed", result.removed.size()},
                        {"files", result.files.size()},
                        {"freed", result.freed}};
    if (!result.held.empty()) {
      report_["prune"]["held"] = result.held;
      console_.note("backups: " + result.held);
    } else if (!result.removed.empty()) {
      console_.note("backups: " + std::to_string(result.removed.size()) +
                    " beyond the limit removed (" + size_text(result.freed) + ")");
    }
  } catch (const RunError& error) {
    // The board's work is done and its backup is safe; a store that cannot be tidied
    // is said, and changes nothing of the run's result.
    report_["prune"] = {{"error", error.message},
                        {"error_code", error_code_of(error.status, error.code)}};
    console_.note("backups: not pruned: " + error.message);
  }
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
                     journal.ranges_text() +
                     (journal.left_by.empty() ? "" : ", left unfinished by a forced write") + "): ";
  if (journal.image_sha256.empty() && journal.written.size() == 1) {
    // An erase of a region, which is known by its region.
    text += "`qvflash-cli erase -b " + board + " --region " +
            address_text(journal.written[0].start) + ":" + address_text(journal.written[0].end) +
            "` puts them back and finishes it";
  } else {
    const bool from_zero = journal.written.size() == 1 && journal.written[0].start == 0;
    text += "`qvflash-cli write -b " + board + " " +
            (journal.image_path.empty() ? "IMAGE" : journal.image_path) +
            "` with that image (sha256 " + journal.image_sha256.substr(0, 12) + "...)" +
            (from_zero ? "" : " at the same addresses (--offset, --region)") +
            " puts them back and finishes it";
  }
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
  forced_past_pending_ = true;
  console_.note("--force: " + pending_text(*journal) + "; the journal is kept");
}

std::vector<uint8_t> BoardRun::journal_reference(const qvflash::Journal& journal) const {
  if (!journal.backup_sha256 || journal.backup_path.empty()) return {};
  try {
    bool too_large = false;
    std::vector<uint8_t> data = read_image(journal.backup_path, kLargestImage, &too_large);
    if (data.size() == contents_.size() && qvflash::sha256_hex(data) == *journal.backup_sha256)
      return data;
  } catch (const RunError&) {
    // A backup that is gone or damaged checks nothing; the journal's own bytes still do.
  }
  return {};
}

std::string BoardRun::way_on_from_foreign() const {
  return "; nothing was erased or programmed. Put the board it was made on back in this "
         "slot and run the same command again, or `qvflash-cli journal -b " +
         std::to_string(identity_.index) +
         " discard` drops the journal (a backup of this chip is kept first)";
}

void BoardRun::check_journal_chip(const qvflash::Journal& journal,
                                  std::span<const uint8_t> target) {
  const std::string path = journal_file();
  const std::string board = std::to_string(identity_.index);
  // The file is named by the board and the chip: fields that say otherwise were edited
  // or the file was brought from elsewhere.
  if (journal.board != identity_.index || journal.chip_id != identity_.chip_id)
    throw RunError{kFileError,
                   path + ": the journal is of board " + std::to_string(journal.board) +
                       "'s chip " + hex(journal.chip_id, 4) + ", not of board " + board +
                       "'s chip " + hex(identity_.chip_id, 4) + way_on_from_foreign(),
                   "journal_other_chip"};
  // Two boards of the same type and chip are told apart by their contents alone.
  const std::vector<uint8_t> reference = journal_reference(journal);
  bool by_digest = false;
  const std::optional<qvflash::ForeignByte> found =
      qvflash::foreign_byte(journal, contents_, reference, target, &by_digest);
  if (!found) return;
  std::string why;
  if (found->count == 0)
    why = "the bytes that write leaves as they are no longer hold what they held";
  else
    why = std::to_string(found->count) +
          (by_digest ? " bytes that write leaves as they are differ from its backup"
                     : " bytes hold what that write cannot have left there") +
          ", the first at " + address_text(found->address) + " (0x" + hex(found->found, 2) +
          ", not " + found->could_be + ")";
  throw RunError{kFileError,
                 path + ": board " + board +
                     "'s chip is not the one its unfinished write was made on: " + why +
                     way_on_from_foreign(),
                 "journal_other_chip"};
}

void BoardRun::refuse_if_moved() {
  std::string folder;
  try {
    folder = qvflash::journal_folder();
  } catch (const qvflash::JournalError&) {
    return;  // no folder: no journal of any board
  }
  for (const qvflash::Journal& other : qvflash::pending_journals(folder)) {
    if (other.board == identity_.index || other.chip_id != identity_.chip_id ||
        other.chip_size != contents_.size() || other.untouched_sha256.empty())
      continue;
    // Only bytes enough, and not a blank chip's, tell one chip from another.
    uint64_t untouched = contents_.size();
    for (const qvflash::WrittenRange& range : other.written) untouched -= range.end - range.start;
    untouched -= other.kept_bytes();
    if (untouched < 256 || other.untouched_sha256 == qvflash::sha256_hex(std::vector<uint8_t>(
                                                         static_cast<size_t>(untouched), 0xFF)))
      continue;
    if (qvflash::foreign_byte(other, contents_, journal_reference(other), {})) continue;
    // And it lost bytes that journal keeps: half-written as that write left it. A chip
    // that holds them all is a board of the same contents (boards of one image, written
    // side by side, are alike), whose own write has nothing to do with that one.
    bool lost = false;
    for (const qvflash::KeptRange& range : other.kept)
      for (size_t i = 0; i < range.bytes.size() && !lost; ++i)
        lost = range.bytes[i] != 0xFF && contents_[range.start + i] == 0xFF;
    if (!lost) continue;
    const std::string there = std::to_string(other.board);
    const std::string path = qvflash::journal_path(folder, other.board, other.chip_id);
    if (options_.force) {
      std::string note = "--force: this chip is the one board " + there;
      note += "'s unfinished write was made on (journal " + path;
      note += "); its kept bytes are not put back here";
      console_.note(note);
      return;
    }
    std::string why = "this chip is the one an unfinished write of board " + there;
    why += " was made on (journal " + path + ", ";
    why += std::to_string(other.kept_bytes()) + " bytes of it kept at ";
    why += other.ranges_text() + "): the boards were moved. Put it back as board ";
    why += there;
    why +=
        " and run that write there, or --force goes on here without them; nothing was "
        "erased or programmed";
    throw RunError{kUsage, why, "journal_pending"};
  }
}

void BoardRun::show_journal() {
  const std::string path = journal_file();
  const bool discard = options_.action == "discard";
  std::optional<qvflash::Journal> journal;
  bool unreadable = false;
  try {
    journal = qvflash::load_journal(path);
  } catch (const qvflash::JournalError& error) {
    if (!discard)
      throw RunError{kFileError,
                     error.message + "; `qvflash-cli journal -b " +
                         std::to_string(identity_.index) +
                         " discard` drops it (a backup of the chip is kept first)",
                     "journal_unreadable"};
    unreadable = true;
  }
  Json record = {{"path", path}, {"pending", journal.has_value() || unreadable}};
  if (journal) {
    Json written = Json::array();
    for (const qvflash::WrittenRange& range : journal->written)
      written.push_back({range.start, range.end});
    record["command"] = journal->command.empty() ? Json(nullptr) : Json(journal->command);
    record["created"] = journal->created;
    record["image_path"] = journal->image_path;
    record["image_sha256"] = journal->image_sha256;
    record["written"] = written;
    record["kept_bytes"] = journal->kept_bytes();
    record["kept"] = journal->ranges_text();
    record["backup_sha256"] = journal->backup_sha256 ? Json(*journal->backup_sha256) : Json();
    record["backup_path"] = journal->backup_path;
    record["source_sha256"] =
        journal->source_sha256.empty() ? Json(nullptr) : Json(journal->source_sha256);
    console_.note(pending_text(*journal));
  }
  if (discard && (journal || unreadable)) {
    // The chip as the cut left it is kept first: a half-written chip, never the one an
    // argument-less restore takes for the board's newest.
    if (!options_.no_backup) {
      read_contents();
      forced_past_pending_ = true;
      save_backup();
    }
    try {
      qvflash::remove_journal(path);
    } catch (const qvflash::JournalError& error) {
      throw RunError{kFileError, error.message, "journal"};
    }
    record["discarded"] = true;
    console_.note("journal discarded: " + path);
  }
  report_["journal"] = record;
}

void BoardRun::check_restore_of_newest(std::span<const uint8_t> backup) {
  if (!restore_newest_ || !restore_newest_->written || options_.force) return;
  // Since that backup was taken its run changed only the bytes it wrote (and a later
  // erase may have left 0xFF anywhere); any other byte that differs is another chip's.
  std::vector<uint8_t> written(contents_.size(), 0);
  for (const qvflash::WrittenRange& range : *restore_newest_->written)
    std::fill(written.begin() + std::min<size_t>(range.start, written.size()),
              written.begin() + std::min<size_t>(range.end, written.size()), 1);
  uint64_t count = 0;
  uint32_t first = 0;
  for (size_t a = 0; a < contents_.size() && a < backup.size(); ++a) {
    if (written[a] != 0 || contents_[a] == backup[a] || contents_[a] == 0xFF) continue;
    if (count++ == 0) first = static_cast<uint32_t>(a);
  }
  if (count == 0) return;
  throw RunError{kFileError,
                 "board " + std::to_string(identity_.index) + "'s newest backup (" +
                     restore_newest_->path + ") differs from this chip in " +
                     std::to_string(count) + " bytes that its " + restore_newest_->command +
                     " never wrote, the first at " + address_text(first) + " (0x" +
                     hex(contents_[first], 2) + ", backup 0x" + hex(backup[first], 2) +
                     "): it looks like another board's chip; nothing was written (name the "
                     "backup to restore it all the same, or --force)",
                 "other_chip"};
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
  if (journal_dropped_) {
    text =
        "; nothing was erased, so none of the chip's own bytes is at risk (its journal is "
        "removed)";
    if (!backup_path_.empty()) text += "; the chip as it was is in the backup " + backup_path_;
  } else if (journal_) {
    // The chip as it was before the write the journal stands for: a resumed run's own
    // backup is of the half-written chip.
    const std::string& before = journal_->backup_path;
    qvflash::Journal left;
    for (const qvflash::KeptRange& range : journal_->kept) {
      if (range.end() <= put_back_until_) continue;
      const uint32_t from = std::max(range.start, put_back_until_);
      left.kept.push_back({from, std::vector<uint8_t>(range.bytes.begin() + (from - range.start),
                                                      range.bytes.end())});
    }
    text = journal_->kept.empty() ? "; the erases took none of the chip's own bytes (journal "
           : left.kept.empty()
               ? "; every kept byte is programmed back, and kept in the journal "
               : "; not yet put back: " + left.ranges_text() + ", kept in the journal ";
    text += journal_file();
    if (journal_->kept.empty()) {
      text += ")";
      if (!before.empty()) text += "; the chip as it was is in the backup " + before;
    } else if (!before.empty()) {
      text += " and in the backup " + before;
    }
    // A restore cut short is finished by naming its backup; without one, restore takes
    // the backup that the journal names, the chip before it.
    if (restoring_)
      text += "; `qvflash-cli restore -b " + std::to_string(identity_.index) + " " +
              work_digest_.substr(0, 12) + "` finishes it";
    else
      text += "; the same " + options_.command + " again finishes it";
    if (journal_->backup_sha256)
      text += std::string(", restore puts back the chip as it was") + (restoring_ ? " before" : "");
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
  const std::vector<uint8_t> data = read_twice(&digest, region_);
  // The board is free before the bytes go out: a reader that is slow to take them (a
  // stalled pipe) holds no board.
  session_->close();
  const std::string& path = options_.output;
  write_whole_file(path, data, options_.force, &g_stop);
  report_["output"] = file_record(path, data, digest);
}

void BoardRun::blank_check() {
  const uint32_t start = region_ ? static_cast<uint32_t>(region_->start) : 0;
  const uint32_t size = region_ ? static_cast<uint32_t>(region_->length()) : chip_size("check it");
  const Outcome outcome = step(
      "blank-check", size, [&](qvflash::FlashOps& ops) { return ops.blank_check(start, size); });
  report_["blank"] = outcome.ok();
  if (!outcome.ok()) fail("blank-check", outcome);
}

void BoardRun::erase() {
  if (region_) {
    erase_region();
    return;
  }
  refuse_if_pending();
  check_whole_chip();
  run_written_ = std::vector<qvflash::WrittenRange>{{0, chip_size("erase it")}};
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
  const std::vector<Piece> all = pieces();
  std::vector<qvflash::WrittenRange> written;
  written.reserve(all.size());
  for (const Piece& piece : all)
    written.push_back({piece.start, piece.start + static_cast<uint32_t>(piece.bytes.size())});
  run_written_ = std::move(written);
  if (!options_.no_backup) {
    read_contents();
    // The backup's read tells already whether the chip can take the image: a program
    // only clears bits, so a byte with a 0 where the image has a 1 needs an erase. Such
    // a chip is refused before the first program cycle, with nothing to back up.
    Outcome blocked{.status = Status::not_blank, .has_bytes = true};
    for (const Piece& piece : all) {
      for (uint32_t i = 0; i < piece.bytes.size(); ++i) {
        const uint8_t held = contents_[piece.start + i];
        if ((piece.bytes[i] & ~held) == 0) continue;
        if (blocked.count++ == 0) {
          blocked.address = piece.start + i;
          blocked.expected = piece.bytes[i];
          blocked.found = held;
        }
      }
    }
    if (blocked.count != 0) {
      report_["backup"] = nullptr;
      fail("program", blocked, "nothing programmed: erase first, or use write");
    }
    save_backup();
  }
  risky_ = true;
  const Outcome outcome = step("program", bytes_of(all),
                               [&](qvflash::FlashOps& ops) { return program_pieces(ops, all); });
  // A program only clears bits: a byte that needs a 1 where the chip holds a 0 was not
  // erased, which program, as the window's, never does.
  if (!outcome.ok() && outcome.status == Status::program_failed && outcome.has_bytes &&
      (outcome.expected & ~outcome.found) != 0)
    fail("program", outcome, "not blank: erase first, or use write");
  if (!outcome.ok()) fail("program", outcome);
}

void BoardRun::verify() {
  check_fit();
  const std::vector<Piece> parts = pieces();
  const uint64_t total = bytes_of(parts);
  if (!options_.all_mismatches) {
    const Outcome outcome =
        step("verify", total, [&](qvflash::FlashOps& ops) { return verify_pieces(ops, parts); });
    if (!outcome.ok()) fail("verify", outcome);
    return;
  }
  // --all: every byte compared and every mismatch counted, as a programmer's verify
  // counts them, rather than the first alone.
  uint64_t mismatches = 0;
  uint32_t compared = 0;
  Outcome first;
  Outcome outcome = step("verify", total,
                         [&](qvflash::FlashOps& ops) {
                           std::vector<uint8_t> chip;
                           for (const Piece& piece : parts) {
                             chip.resize(piece.bytes.size());
                             OffsetSink sink(console_, compared);
                             ops.set_sink(&sink);
                             const Outcome result = ops.read(piece.start, chip);
                             if (!result.ok()) return result;
                             for (size_t i = 0; i < chip.size(); ++i) {
                               if (chip[i] == piece.bytes[i]) continue;
                               if (mismatches++ == 0) {
                                 first.status = Status::mismatch;
                                 first.address = piece.start + static_cast<uint32_t>(i);
                                 first.has_bytes = true;
                                 first.expected = piece.bytes[i];
                                 first.found = chip[i];
                               }
                             }
                             compared += static_cast<uint32_t>(chip.size());
                           }
                           return mismatches == 0 ? Outcome{} : first;
                         },
                         {.counted = &compared});
  amend_last_step([&](StepRecord& record) { record.mismatches = mismatches; });
  if (outcome.ok()) return;
  if (outcome.status != Status::mismatch) fail("verify", outcome);
  report_["mismatches"] = mismatches;
  Json failure = {{"step", "verify"},           {"status", "mismatch"}, {"address", first.address},
                  {"expected", first.expected}, {"found", first.found}, {"count", mismatches}};
  report_["failure"] = failure;
  std::string message = "verify: ";
  message += std::to_string(mismatches);
  message += " of ";
  message += std::to_string(total);
  message += " bytes differ, the first at ";
  message += address_text(first.address);
  message += ": expected 0x";
  message += hex(first.expected, 2);
  message += ", found 0x";
  message += hex(first.found, 2);
  throw RunError{kBoardSaidNo, message, "mismatch"};
}

qvflash::WritePlan BoardRun::plan_changes(std::vector<uint8_t> target,
                                          std::vector<uint8_t> own) const {
  // A chip the tool does not know is one sector of the whole chip.
  const uint32_t sector_size = identity_.chip != nullptr ? identity_.chip->sector_size
                                                         : static_cast<uint32_t>(contents_.size());
  return qvflash::plan_changes(chip_times(), sector_size, contents_, std::move(target),
                               std::move(own));
}

std::vector<uint8_t> BoardRun::image_own() const {
  std::vector<uint8_t> own(contents_.size(), 0);
  for (const Piece& piece : pieces()) std::fill_n(own.begin() + piece.start, piece.bytes.size(), 1);
  return own;
}

qvflash::WritePlan BoardRun::plan_write(std::span<const uint8_t> base,
                                        std::vector<uint8_t> own) const {
  // The image's bytes inside the region over the chip's own; the holes, and whatever
  // lies outside the region, stay the chip's.
  if (base.empty()) base = contents_;
  if (own.empty()) own = image_own();
  std::vector<uint8_t> target(base.begin(), base.end());
  for (const Piece& piece : pieces())
    std::copy(piece.bytes.begin(), piece.bytes.end(), target.begin() + piece.start);
  return plan_changes(std::move(target), std::move(own));
}

void BoardRun::report_plan(const qvflash::WritePlan& plan) {
  report_["equal"] = plan.equal;
  PlanRecord record;
  record.equal = plan.equal;
  record.chip_erase = plan.chip_erase;
  record.sector_size = plan.sector_size;
  record.erase_sectors = plan.erase_sectors;
  record.erased_sectors = plan.erased_sector_count();
  record.program_bytes = plan.program_bytes;
  record.restore_bytes = plan.restore_bytes;
  record.estimate_ms = static_cast<double>(plan.estimate_us) / 1000;
  report_["plan"] = record;
}

void BoardRun::map_plan(const qvflash::WritePlan& plan, Json& record) const {
  const SectorMap map = map_sectors(plan.sector_size, contents_, plan.target,
                                    [&](uint32_t address) { return plan.erases(address); });
  record["sector_map"] = map.text();
}

void BoardRun::diff() {
  check_fit();
  // One read is enough to compare: nothing is erased on what it finds. The whole chip
  // is read, as a write reads it, for the map of the sectors that write would touch.
  const uint32_t size = chip_size("compare it");
  contents_.assign(size, 0);
  const Outcome outcome =
      step("read", size, [&](qvflash::FlashOps& ops) { return ops.read(0, contents_); });
  if (!outcome.ok()) fail("read", outcome);
  // Only the bytes the image (inside the region) owns are compared: its holes and what
  // lies outside the region are the chip's own, which a write leaves as they are.
  const std::vector<Piece> parts = pieces();
  DiffRecord record;
  uint64_t differing = 0;
  for (const Piece& piece : parts) {
    const uint8_t* chip = contents_.data() + piece.start;
    for (size_t i = 0; i < piece.bytes.size();) {
      if (piece.bytes[i] == chip[i]) {
        ++i;
        continue;
      }
      size_t end = i;
      while (end < piece.bytes.size() && piece.bytes[end] != chip[end]) ++end;
      record.ranges.push_back({.start = static_cast<uint32_t>(piece.start + i),
                               .end = static_cast<uint32_t>(piece.start + end - 1),
                               .bytes = end - i});
      differing += end - i;
      i = end;
    }
  }
  const qvflash::WritePlan plan = plan_write();
  record.equal = differing == 0;
  record.differing_bytes = differing;
  record.compared_bytes = bytes_of(parts);
  record.sector_size = plan.sector_size;
  Json diff = record;
  map_plan(plan, diff);
  report_["equal"] = differing == 0;
  report_["diff"] = diff;
  if (differing != 0) {
    std::string message = "the chip differs from the image in ";
    message += count_text(differing, "byte");
    message += " (";
    message += count_text(record.ranges.size(), "range");
    message += ")";
    throw RunError{kBoardSaidNo, message, "differs"};
  }
}

void BoardRun::autorun() {
  check_fit();
  // The window's Auto Run: compare first, and only a flash that differs is touched. An
  // image of ranges is compared and programmed range by range; the chip erase leaves
  // its holes erased, as the window leaves what lies beyond its image.
  const std::vector<Piece> all = pieces();
  const uint64_t total = bytes_of(all);
  const Outcome compared =
      step("compare", total, [&](qvflash::FlashOps& ops) { return verify_pieces(ops, all); });
  // "equal" as every comparing command says it; "same" stays for the readers of older
  // reports.
  if (compared.ok()) {
    report_["equal"] = report_["same"] = true;
    return;
  }
  if (compared.status != Status::mismatch) fail("compare", compared);
  report_["equal"] = report_["same"] = false;
  amend_last_step([&](StepRecord& record) { record.first_difference = compared.address; });

  refuse_if_pending();
  check_whole_chip();
  run_written_ = std::vector<qvflash::WrittenRange>{{0, chip_size("erase it")}};
  if (!options_.no_backup) backup();
  if (const uint64_t size = chip_size("erase it"); total < size) {
    // A raw image from address 0 leaves one range beyond it; any other, bytes around it.
    const bool from_zero = all.size() == 1 && all[0].start == 0;
    console_.note("auto: the chip erase clears the whole chip, the " +
                  std::to_string(size - total) + " bytes " +
                  (from_zero
                       ? "beyond the image too (" + address_text(static_cast<uint32_t>(total)) +
                             " to " + address_text(static_cast<uint32_t>(size - 1)) + ")"
                       : "outside the image too") +
                  "; write keeps them");
  }
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  risky_ = true;
  Outcome outcome =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); },
           {.unit = StepUnit::none});
  if (!outcome.ok()) fail("erase", outcome);
  outcome =
      step("program", total, [&](qvflash::FlashOps& ops) { return program_pieces(ops, all); });
  if (!outcome.ok()) fail("program", outcome);
  outcome = step("verify", total, [&](qvflash::FlashOps& ops) { return verify_pieces(ops, all); });
  if (!outcome.ok()) fail("verify", outcome);
}

void BoardRun::write() {
  check_fit();
  read_contents();  // the backup's read, which also plans the write

  // A write that did not finish left the chip's own bytes in its journal: outside the
  // image they, not what the chip holds now, are what must be there once written.
  std::vector<uint8_t> own = image_own();
  const std::span<const uint8_t> original = go_on_from_pending(own, image_sha256());
  const qvflash::WritePlan plan = plan_write(original, std::move(own));
  report_plan(plan);
  if (options_.dry_run) {
    map_plan(plan, report_["plan"]);
    report_["dry_run"] = true;
    return;
  }
  if (plan.equal) {
    // Nothing is erased or programmed, so there is nothing to back up.
    report_["backup"] = nullptr;
    finish_pending();
    return;
  }
  // One sector of a chip the tool does not know is a chip erase: only of a whole chip.
  if (plan.chip_erase) check_whole_chip();
  run_written_ = changed_ranges(plan, pending_);
  save_backup();
  carry_out(plan, original);
}

void BoardRun::erase_region() {
  // An erase clears whole sectors: the chip is read (the backup's read), and what the
  // sectors hold beyond the region is programmed back, as a write does.
  read_contents();
  std::vector<uint8_t> own(contents_.size(), 0);
  std::fill(own.begin() + region_->start, own.begin() + region_->end, 1);
  // An erase has no image: its journal is known by the region alone.
  const std::span<const uint8_t> original = go_on_from_pending(own, "");
  std::vector<uint8_t> target(original.begin(), original.end());
  std::fill(target.begin() + region_->start, target.begin() + region_->end, 0xFF);
  const qvflash::WritePlan plan = plan_changes(std::move(target), own);
  report_plan(plan);
  report_["region"] =
      RegionRecord{static_cast<uint32_t>(region_->start), static_cast<uint32_t>(region_->end - 1)};
  if (plan.equal) {
    report_["backup"] = nullptr;
    console_.note("the region is blank already: nothing erased");
    finish_pending();
  } else {
    if (plan.chip_erase) check_whole_chip();
    run_written_ = changed_ranges(plan, pending_);
    save_backup();
    carry_out(plan, original);
  }
  const auto start = static_cast<uint32_t>(region_->start);
  const auto size = static_cast<uint32_t>(region_->length());
  const Outcome outcome = step(
      "blank-check", size, [&](qvflash::FlashOps& ops) { return ops.blank_check(start, size); });
  if (!outcome.ok()) fail("blank-check", outcome);
}

std::span<const uint8_t> BoardRun::go_on_from_pending(std::span<const uint8_t> own,
                                                      const std::string& digest) {
  // restore passes through a pending journal of any image: the backup it writes is the
  // chip as it was, and restore has said so.
  pending_ = restoring_ ? restore_pending_ : pending_journal();
  work_digest_ = digest;
  if (!pending_) {
    if (restoring_)
      check_restore_of_newest(placed_.ranges.front().bytes);
    else
      refuse_if_moved();
    return contents_;
  }
  // The same work again: the same image to the same places, or an erase of the same
  // region. Only then does the journal keep every byte of the chip this one must keep.
  resuming_ =
      !restoring_ && pending_->image_sha256 == digest && pending_->written == written_ranges(own);
  // Before anything of the journal is used: the chip it was made on, told by what that
  // write can have left on it. Its own bytes are known when the same work goes on.
  std::vector<uint8_t> target;
  if (resuming_ ||
      (restoring_ && pending_->command == "restore" && pending_->source_sha256 == digest)) {
    target = contents_;
    if (digest.empty() && region_)
      std::fill(target.begin() + region_->start, target.begin() + region_->end, 0xFF);
    for (const Piece& piece : pieces())
      std::copy(piece.bytes.begin(), piece.bytes.end(), target.begin() + piece.start);
  }
  check_journal_chip(*pending_, target);
  if (!resuming_ && !restoring_ && !options_.force)
    throw RunError{kUsage,
                   pending_text(*pending_) + "; --force goes on with this " + options_.command +
                       " instead, putting back the kept bytes outside its own",
                   "journal_pending"};
  original_ = contents_;
  pending_->put_back_into(original_);
  report_["journal"] = {{"path", journal_file()},
                        {"resumed", resuming_},
                        {"image_sha256", pending_->image_sha256},
                        {"kept_bytes", pending_->kept_bytes()}};
  if (resuming_)
    console_.note("an unfinished " + options_.command + " of this " +
                  (digest.empty() ? "region" : "image") + " was found (journal " + journal_file() +
                  (options_.dry_run ? "): the " + options_.command + " would finish it"
                                    : std::string("): finishing it")) +
                  (pending_->kept_bytes() == 0
                       ? std::string(" (it kept no bytes of the chip)")
                       : ", with the " + std::to_string(pending_->kept_bytes()) +
                             " bytes of the chip it kept at " + pending_->ranges_text()));
  else if (!restoring_)
    console_.note("--force: an unfinished write was pending (journal " + journal_file() +
                  "): its kept bytes outside this " + options_.command +
                  "'s own go back, its own range is left unfinished and its journal kept");
  return original_;
}

void BoardRun::finish_pending() {
  // A journal of other work that --force went past stays: its own range is unfinished.
  if (!pending_ || (!resuming_ && !restoring_)) return;
  // Both reads found the chip as the plan wants it, the journal's bytes too: the
  // unfinished write is done.
  try {
    qvflash::remove_journal(journal_file());
  } catch (const qvflash::JournalError& error) {
    throw RunError{kFileError, error.message, "journal"};
  }
  console_.note(
      "the unfinished write is complete: the chip holds its bytes and its own bytes "
      "around them; the journal is removed");
}

void BoardRun::save_write_journal(const qvflash::WritePlan& plan,
                                  std::span<const uint8_t> original) {
  qvflash::Journal journal;
  journal.board = identity_.index;
  journal.chip_id = static_cast<uint16_t>(identity_.chip_id);
  journal.chip_size = static_cast<uint32_t>(contents_.size());
  journal.created = utc_time(false);
  if (restoring_)
    journal.image_path = restore_path_;
  else if (!work_digest_.empty())
    journal.image_path = options_.image;
  journal.image_size = plan.image_size;
  journal.image_sha256 = work_digest_;
  journal.written = written_ranges(plan.own);
  journal.command = restoring_ ? "restore" : work_digest_.empty() ? "erase" : "write";
  if (restoring_) journal.source_sha256 = work_digest_;
  // Forced past an unfinished write of other work: that one stays unfinished, and its
  // journal is left behind once this one is done (the same work again carries it on).
  if (pending_ && resuming_) {
    journal.unfinished = pending_->unfinished;
  } else if (pending_ && !restoring_) {
    journal.unfinished =
        qvflash::UnfinishedWrite{pending_->command, pending_->image_path, pending_->image_sha256,
                                 pending_->source_sha256, pending_->written};
  }
  // The chip as it was before any of it: an earlier journal's backup, when there is one.
  if (pending_) {
    journal.backup_sha256 = pending_->backup_sha256;
    journal.backup_path = pending_->backup_path;
  } else if (!backup_path_.empty()) {
    journal.backup_sha256 = contents_digest_;
    journal.backup_path = backup_path_;
  }
  journal.chip_erase = plan.chip_erase;
  journal.sector_size = plan.sector_size;
  journal.erase_sectors = plan.erase_sectors;
  // What an earlier write still had to put back stays kept until this one has.
  if (pending_) {
    for (const qvflash::KeptRange& range : pending_->kept)
      keep_not_own(journal.kept, original, plan.own, range.start, range.end());
  }
  if (plan.chip_erase) {
    keep_not_own(journal.kept, original, plan.own, 0, journal.chip_size);
  } else {
    for (uint32_t address : plan.erase_sectors)
      keep_not_own(journal.kept, original, plan.own, address, address + plan.sector_size);
  }
  journal.untouched_sha256 = qvflash::untouched_digest(journal, original);
  try {
    qvflash::save_journal(journal_file(), journal);
  } catch (const qvflash::JournalError& error) {
    throw RunError{kFileError, error.message + "; nothing was erased or programmed", "journal"};
  }
  journal_ = std::move(journal);
  report_["journal"] = {{"path", journal_file()},
                        {"resumed", resuming_},
                        {"image_sha256", work_digest_},
                        {"kept_bytes", journal_->kept_bytes()}};
}

void BoardRun::carry_out(const qvflash::WritePlan& plan, std::span<const uint8_t> original) {
  // The journal is on the disk before the first erase: whatever ends this process from
  // here on, the bytes the erases take away are there for the next run.
  // A restore always: cut short, its journal is what says that the backup, not the
  // chip as the cut left it, is what the board is to hold.
  if (plan.chip_erase || !plan.erase_sectors.empty() || pending_ || restoring_)
    save_write_journal(plan, original);
  risky_ = true;

  // What the chip holds as the work goes on: its own bytes, 0xFF where erased. The
  // backup's read becomes it, no longer the chip once the work begins (the backup, the
  // journal and the plan hold what they need of it).
  std::vector<uint8_t> state = std::move(contents_);
  contents_.clear();
  if (plan.chip_erase)
    erase_then_program(plan, state);
  else
    write_sector_by_sector(plan, state);

  const std::span<const uint8_t> expected =
      std::span<const uint8_t>(plan.target)
          .subspan(plan.verify_start, plan.verify_size - plan.verify_start);
  const Outcome outcome = step("verify", expected.size(), [&](qvflash::FlashOps& ops) {
    return ops.verify(plan.verify_start, expected);
  });
  if (!outcome.ok()) fail("verify", outcome);
  if (journal_ && journal_->unfinished) {
    leave_unfinished(plan);
  } else if (journal_) {
    try {
      qvflash::remove_journal(journal_file());
    } catch (const qvflash::JournalError& error) {
      throw RunError{kFileError, error.message + " (the chip is written and verified)", "journal"};
    }
    if (resuming_) console_.note("the unfinished write is complete; the journal is removed");
  }
}

void BoardRun::leave_unfinished(const qvflash::WritePlan& plan) {
  const qvflash::UnfinishedWrite& earlier = *journal_->unfinished;
  // The earlier write's journal, as this one leaves it: its bytes outside this write's
  // own are back (verified), so it keeps none and erases nothing; restore puts back the
  // chip before both, and the same write of that image finishes it over the chip as it
  // is now, this write's bytes kept.
  qvflash::Journal left;
  left.board = journal_->board;
  left.chip_id = journal_->chip_id;
  left.chip_size = journal_->chip_size;
  left.created = utc_time(false);
  left.command = earlier.command;
  left.image_path = earlier.image_path;
  left.image_sha256 = earlier.image_sha256;
  left.source_sha256 = earlier.source_sha256;
  left.written = earlier.written;
  left.image_size = earlier.written.empty() ? 0 : earlier.written.back().end;
  left.backup_sha256 = journal_->backup_sha256;
  left.backup_path = journal_->backup_path;
  left.sector_size = journal_->sector_size;
  left.left_by = work_digest_.empty() ? std::string("erase") : work_digest_;
  left.untouched_sha256 = qvflash::untouched_digest(left, plan.target);
  try {
    qvflash::save_journal(journal_file(), left);
  } catch (const qvflash::JournalError& error) {
    throw RunError{kFileError, error.message + " (the chip is written and verified)", "journal"};
  }
  std::string ranges;
  for (const qvflash::WrittenRange& range : left.written)
    ranges += (ranges.empty() ? "" : ", ") + address_text(range.start) + "-" +
              address_text(range.end - 1);
  console_.note("the unfinished " + (left.command.empty() ? std::string("write") : left.command) +
                (left.image_path.empty() ? std::string() : " of " + left.image_path) + " (" +
                ranges + ") is left unfinished; its journal is kept (" + journal_file() +
                "): `qvflash-cli journal -b " + std::to_string(identity_.index) +
                "` shows it, restore puts back the chip as it was before it");
  report_["journal"]["left_unfinished"] = left.image_sha256;
}

void BoardRun::erase_then_program(const qvflash::WritePlan& plan, std::vector<uint8_t>& state) {
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  erase_begun_ = true;
  const Outcome erased =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); },
           {.sectors = plan.erased_sector_count(), .chip_erase = true, .unit = StepUnit::none});
  if (!erased.ok()) fail("erase", erased);
  std::fill(state.begin(), state.end(), 0xFF);
  uint32_t programmed = 0;
  const Outcome programs =
      step("program", plan.program_bytes,
           [&](qvflash::FlashOps& ops) {
             const Outcome result = ops.program_changes(0, plan.target, state, &programmed);
             // Programs go in address order: below a failure every kept byte is back.
             put_back_until_ = result.ok() ? static_cast<uint32_t>(state.size()) : result.address;
             return result;
           },
           {.counted = &programmed});
  amend_last_step([&](StepRecord& record) { record.programmed = programmed; });
  if (!programs.ok()) fail("program", programs);
}

// Sector erases expose one sector at a time: each is erased and programmed back, the
// write's own bytes and the chip's own around them, before the next is erased.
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
                 erase_begun_ = true;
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
           {.sectors = plan.erase_sectors.size(), .chip_erase = false, .counted = &programmed});
  amend_last_step([&](StepRecord& record) {
    record.erased = erased;
    record.programmed = programmed;
  });
  if (!outcome.ok()) fail(failed_in, outcome);
}

void BoardRun::restore() {
  const std::string folder = backup_folder(!options_.dry_run);
  const std::string chip = hex(identity_.chip_id, 4);
  std::string wanted = options_.backup;

  // An unfinished write of this board and chip: its backup is the chip as it was before
  // that write, which is what the user who asks for a restore wants back.
  const std::string journal_path = qvflash::journal_path(qvflash::journal_folder(), identity_.index,
                                                         static_cast<uint16_t>(identity_.chip_id));
  bool journal_pending = false;
  try {
    std::optional<qvflash::Journal> journal = qvflash::load_journal(journal_path);
    journal_pending = journal.has_value();
    if (journal && wanted.empty() && journal->command == "restore" &&
        !journal->source_sha256.empty()) {
      // A restore cut short: the same restore again finishes it, never undoes it.
      wanted = journal->source_sha256;
      console_.note("an unfinished restore is pending (" + journal_path +
                    "): the backup it writes goes on, " + wanted.substr(0, 12));
    } else if (journal && wanted.empty()) {
      if (!journal->backup_sha256)
        throw RunError{kFileError,
                       "an unfinished write of " + journal->image_path + " is pending (" +
                           journal_path +
                           ") and had no backup: write of that image finishes it, "
                           "or name the backup to restore",
                       "unfinished_write"};
      wanted = *journal->backup_sha256;
      console_.note("an unfinished write is pending (" + journal_path +
                    "): the backup it was made from goes back, " + wanted.substr(0, 12));
    }
    restore_pending_ = std::move(journal);
  } catch (const qvflash::JournalError& error) {
    if (wanted.empty())
      throw RunError{kFileError, error.message + "; name the backup to restore",
                     "journal_unreadable"};
    journal_pending = true;  // the named backup makes the chip whole; the journal goes
  }

  BackupStore store(folder);
  const BackupChoice choice =
      choose_backup(store.records(true), wanted, identity_.index, chip, folder);
  if (!choice.record) throw RunError{choice.status, choice.error, choice.code};
  const BackupRecord& backup = *choice.record;
  // The board's newest, taken with no journal to go by: the chip must still be the one
  // it was taken of.
  if (options_.backup.empty() && !journal_pending) restore_newest_ = backup;
  bool too_large = false;
  std::vector<uint8_t> data = read_image(backup.path, kLargestImage, &too_large);
  const std::string digest = qvflash::sha256_hex(data);
  // A file of the store is named by its digest: one that no longer has it is damaged.
  if (backup.origin != BackupOrigin::file && !backup.sha256.empty() && digest != backup.sha256)
    throw RunError{
        kFileError,
        backup.path + ": is damaged (its SHA-256 is " + digest + "); nothing was written",
        "damaged_backup"};
  RestoreRecord restored;
  restored.path = backup.path;
  restored.sha256 = digest;
  restored.size = data.size();
  if (backup.origin != BackupOrigin::file) restored.time = format_backup_time(backup.time);
  if (backup.board >= 0) restored.board = backup.board;
  if (!backup.chip_id.empty()) restored.chip_id = backup.chip_id;
  report_["restore"] = restored;
  // Readers of older reports find every key, null where it has no value.
  for (const char* key : {"time", "board", "chip_id"})
    if (!report_["restore"].contains(key)) report_["restore"][key] = nullptr;

  const uint32_t size = chip_size("restore it");
  if (!backup.chip_id.empty() && backup.chip_id != chip && !options_.force)
    throw RunError{kFileError,
                   backup.path + ": a backup of chip " + backup.chip_id + ", not of this board's " +
                       chip + "; nothing was written (--force writes it all the same)",
                   "wrong_chip"};
  if (data.size() > size)
    throw RunError{kFileError,
                   backup.path + ": " + std::to_string(data.size()) +
                       " bytes do not fit the chip's " + std::to_string(size) +
                       "; nothing was written",
                   "does_not_fit"};
  if (data.size() != size && !options_.force)
    throw RunError{kFileError,
                   backup.path + ": " + std::to_string(data.size()) + " bytes, not the chip's " +
                       std::to_string(size) +
                       "; nothing was written (--force writes it all the same)",
                   "wrong_size"};
  console_.note("restore: " + backup.path);
  image_sha256_ = digest;
  // The backup is the whole chip: one range from address 0, as a raw image is placed.
  placed_ = qvflash::Image{};
  placed_.ranges.push_back({0, std::move(data)});
  restoring_ = true;
  restore_path_ = backup.path;
  write();
  // Here the chip holds the backup, verified (or found equal by the two reads).
  if (journal_pending && !options_.dry_run) {
    try {
      qvflash::remove_journal(journal_path);
    } catch (const qvflash::JournalError& error) {
      throw RunError{kFileError, error.message, "journal_error"};
    }
    console_.note("the unfinished write's journal is done with: " + journal_path);
  }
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
        image_ =
            read_image(options_.image_on_stdin ? "-" : options_.image, kLargestImage, &too_large);
      } catch (const RunError&) {
        report_["image"] = {{"path", options_.image}};
        throw;
      }
      try {
        placed_ =
            image_of_file(image_, image_name(options_.image), options_.format, options_.offset);
      } catch (const RunError&) {
        report_["image"] = {{"path", options_.image}, {"size", image_.size()}};
        throw;
      }
      report_["image"] = image_record(options_.image, file_bytes().size(), placed_);
    }

    // The limit of the backups is read before the board is touched: a bad configuration
    // file stops the run while the chip is as it was.
    if ((command_.needs & kNeedsBackup) != 0 && !options_.no_backup && !options_.dry_run) {
      limits_ = load_backup_limits();
      apply_limit_overrides(limits_, options_.keep_days, options_.keep_last, options_.keep_size);
      // A store another process holds is waited for here, with the board not yet open:
      // the wait holds up no other run of this board, and Ctrl-C ends it.
      BackupStore store(backup_folder());
      store.on_wait([this] {
        console_.note(
            "waiting for the backup store: another process holds it (the board is not open)");
      });
      store.wait_until_free();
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
    // Both refused before anything on the board is touched.
    if (!options_.region.empty()) region_ = region_of(options_.region, chip_size("use --region"));
    // A region that holds none of the image's bytes would write, compare or verify
    // nothing and say that all is well: a mistyped region is said as one.
    if (needs_image && region_ && !placed_.ranges.empty() && pieces().empty())
      throw RunError{
          kUsage,
          "--region " + options_.region + " holds none of the image's bytes (they lie from " +
              address_text(static_cast<uint32_t>(placed_.ranges.front().start)) + " to " +
              address_text(static_cast<uint32_t>(placed_.end() - 1)) + "); nothing was done",
          "usage"};
    if (writes_image(command_) && !options_.any_model)
      check_model(options_.image, identity_.model, identity_.index);

    // id: the identification above is the whole command.
    if (command_.on_board != nullptr) (this->*command_.on_board)();

    session_->close();
    finish_image_record();
    if (g_stop.load()) throw RunError{kInterrupted, "interrupted", "interrupted"};
    if (backed_up_) prune_backups();
    report_["result"] = "ok";
    report_["exit_status"] = kSuccess;
    return kSuccess;
  } catch (const RunError& error) {
    if (session_) session_->close();  // the window's close sequence, before anything is said
    finish_image_record();
    // A failed run's backup counts towards the limit as any other; it is kept itself (the
    // current run's, and named by the journal of a write cut short).
    if (backed_up_) prune_backups();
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

// The block below the heap's huge pages, held for the process's life. Not a static of
// the function: a block that nothing reads could be taken out by the compiler.
void* heap_below_huge_pages = nullptr;

void keep_buffers_in_heap() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // The heap grown once by a block that the chip's buffers are then carved from, its
  // whole 2 MiB spans marked for huge pages: the first touch of such a span maps all of
  // it in one fault, where 4 KiB pages take 512 (on a virtual machine about 0.15 ms
  // against 5 ms). Nothing is touched here; the first allocation after it takes one huge
  // page, which the small allocations share too. A kernel without transparent huge pages
  // says EINVAL, and the pages come one by one.
  constexpr size_t kBlock = size_t{12} << 20;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  void* block = std::malloc(kBlock);
  if (block == nullptr) return;
  const auto at = reinterpret_cast<uintptr_t>(block);
  const uintptr_t start = (at + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (at + kBlock) & ~(kHuge - 1);
  const bool marked =
      end > start && ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE) == 0;
  std::free(block);
  // The heap below the first huge span is held by a block that is never touched (so it
  // costs no memory): the buffers after it begin in the huge pages.
  if (marked && start - at > 64) heap_below_huge_pages = std::malloc(start - at - 32);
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

void print_journal(const Json& report, const ResultStyle& /*style*/) {
  const auto one = [](const Json& board) {
    if (!board.contains("journal") || !board["journal"].is_object()) return;  // said as an error
    const Json& journal = board["journal"];
    std::string line = "board " + std::to_string(board["board"].value("index", -1)) + ": ";
    if (!journal.value("pending", false)) {
      line += "no unfinished write (" + journal.value("path", std::string()) + ")";
    } else if (!journal.contains("image_sha256")) {
      line += "a journal that cannot be read (" + journal.value("path", std::string()) + ")";
    } else {
      const std::string image = journal.value("image_path", std::string());
      line += "an unfinished " + journal.value("command", std::string("write")) +
              (image.empty() ? std::string() : " of " + image) + " since " +
              journal.value("created", std::string()) + ", " +
              std::to_string(journal.value("kept_bytes", uint64_t{0})) +
              " bytes of the chip kept at " + journal.value("kept", std::string()) + " (journal " +
              journal.value("path", std::string()) + ")";
      if (journal["backup_path"].is_string() && !journal["backup_path"].get<std::string>().empty())
        line += "; the chip before it: " + journal["backup_path"].get<std::string>();
    }
    if (journal.value("discarded", false)) line += "; discarded";
    std::printf("%s\n", line.c_str());
  };
  if (report.contains("boards") && report["boards"].is_array()) {
    for (const Json& board : report["boards"]) one(board);
  } else {
    one(report);
  }
}

int run_list(const Options& options, Console& console, Json& report) {
  report["command"] = "list";
  report["boards"] = Json::array();
  try {
    BoardSession session;
    tDalvList list;
    DWORD listed = 0;
    if (!session.board().Discover(&list, &listed))
      throw RunError{kNoBoard, "the driver's board search failed", "search_failed"};
    if (listed > list.dwCount)
      console.note("the driver lists " + std::to_string(listed) +
                   " positions, of which the tool looks at the first " +
                   std::to_string(list.dwCount));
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
      // --search-only: what the search says and no more, quick enough for a completion.
      if (!entry["usable"].get<bool>() || options.search_only) continue;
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
