#include "cli/board_run.h"

#include <algorithm>
#include <cstdio>

#include "board/board_types.h"
#include "board/flash/write_plan.h"
#include "cli/digest.h"
#include "cli/files.h"
#include "cli/image_options.h"
#include "cli/report.h"
#include "cli/status.h"

namespace qvcli {
namespace {

using qvflash::Outcome;
using qvflash::Status;

// No chip of this family is larger; an image beyond it is refused before it is read
// whole into memory.
constexpr uint64_t kLargestImage = 16u << 20;

std::string address_text(uint32_t address) { return "0x" + hex(address, 5); }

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

// The one line of a failed operation: what, where, and the bytes.
std::string describe(const std::string& step, const Outcome& outcome) {
  std::string line = step + ": " + qvflash::status_name(outcome.status);
  switch (outcome.status) {
    case Status::interrupted:
      line += ", stopped at " + address_text(outcome.address);
      break;
    case Status::no_byte:
      line += " at " + address_text(outcome.address) + " (read answered 0x" +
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

 private:
  qvflash::ProgressSink& inner_;
  uint64_t offset_;
};

}  // namespace

template <class Operation>
Outcome BoardRun::step(const std::string& name, uint64_t total, Operation&& operation, Json extra) {
  listener_.begin_step(name, total);
  const Clock::time_point started = Clock::now();
  qvflash::FlashOps ops = session_->ops(&listener_);
  const Outcome outcome = operation(ops);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  // A comparison that finds a difference has done its job: the flash differs.
  const std::string result = outcome.ok() ? "ok"
                             : name == "compare" && outcome.status == Status::mismatch
                                 ? "differs"
                                 : qvflash::status_name(outcome.status);
  listener_.end_step(result);
  Json entry = {{"name", name},
                {"result", result},
                {"duration_ms", static_cast<double>(static_cast<int64_t>(ms * 1000)) / 1000},
                {"bytes", total}};
  for (auto& [key, value] : extra.items()) entry[key] = value;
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
  throw RunError{exit_status_of(outcome.status), describe(step, outcome)};
}

uint32_t BoardRun::chip_size(const char* what) {
  if (identity_.chip != nullptr) return identity_.chip->size;
  if (options_.size != 0) return static_cast<uint32_t>(options_.size);
  throw RunError{kUsage, "chip " + hex(identity_.chip_id, 4) +
                             " is not known to the tool: give its size with --size to " + what};
}

void BoardRun::check_fit() {
  if (identity_.chip == nullptr && options_.size == 0) return;  // nothing to check against
  const uint32_t size = chip_size("");
  const std::string chip = identity_.chip != nullptr ? identity_.chip->name : "chip";
  try {
    qvflash::check_fits(placed_, size, chip, options_.image);
  } catch (const qvflash::ImageError& error) {
    throw RunError{kFileError, error.what()};
  }
}

qvflash::AddressRange BoardRun::limit() const {
  return region_ ? *region_ : qvflash::AddressRange{0, uint64_t{1} << 32};
}

std::vector<Piece> BoardRun::pieces() const { return pieces_of(placed_, limit()); }

Outcome BoardRun::verify_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces) {
  uint64_t done = 0;
  for (const Piece& piece : pieces) {
    OffsetSink sink(listener_, done);
    ops.set_sink(&sink);
    const Outcome outcome = ops.verify(piece.start, piece.bytes);
    if (!outcome.ok()) return outcome;
    done += piece.bytes.size();
  }
  return {};
}

Outcome BoardRun::program_pieces(qvflash::FlashOps& ops, const std::vector<Piece>& pieces) {
  uint64_t done = 0;
  for (const Piece& piece : pieces) {
    OffsetSink sink(listener_, done);
    ops.set_sink(&sink);
    const Outcome outcome = ops.program_all(piece.bytes, piece.start);
    if (!outcome.ok()) return outcome;
    done += piece.bytes.size();
  }
  return {};
}

std::vector<uint8_t> BoardRun::read_twice(std::string* digest,
                                          std::optional<qvflash::AddressRange> part) {
  const uint32_t start = part ? static_cast<uint32_t>(part->start) : 0;
  const uint32_t size = part ? static_cast<uint32_t>(part->length()) : chip_size("read it");
  std::vector<uint8_t> first(size);
  std::vector<uint8_t> second(size);
  std::future<std::string> first_digest;
  Outcome outcome = step("read", uint64_t{size} * 2, [&](qvflash::FlashOps& ops) {
    Outcome result = ops.read(start, first);
    if (!result.ok()) return result;
    // If both reads agree, this is the digest of what was read.
    first_digest = digest_later(first);
    OffsetSink sink(listener_, size);
    ops.set_sink(&sink);
    result = ops.read(start, second);
    if (!result.ok()) return result;
    // Two reads that disagree mean neither can be trusted as the chip's contents.
    const auto differs = std::mismatch(first.begin(), first.end(), second.begin());
    if (differs.first != first.end()) {
      result.status = Status::unstable;
      result.address = start + static_cast<uint32_t>(differs.first - first.begin());
      result.has_bytes = true;
      result.expected = *differs.first;
      result.found = *differs.second;
    }
    return result;
  });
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
  report_["backup"] = file_record(path, contents_, contents_digest_);
  listener_.note("backup: " + path);
}

void BoardRun::finish_image_record() {
  if (!image_digest_.valid()) return;
  const std::string digest = image_digest_.get();
  report_["image"]["sha256"] = digest;
  // A raw image's one range is the file's bytes.
  if (placed_.format == qvflash::ImageFormat::raw && report_["image"].contains("ranges"))
    report_["image"]["ranges"][0]["sha256"] = digest;
}

qvflash::ChipTimes BoardRun::chip_times() const {
  return identity_.chip != nullptr ? identity_.chip->times : qvflash::slowest_times();
}

void BoardRun::read() {
  std::string digest;
  const std::vector<uint8_t> data = read_twice(&digest, region_);
  const std::string& path = options_.output;
  write_whole_file(path, data, options_.force);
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
  if (!options_.no_backup) backup();
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  Outcome outcome =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); });
  if (!outcome.ok()) fail("erase", outcome);
  if (identity_.chip == nullptr && options_.size == 0) return;
  const uint32_t size = chip_size("check it");
  outcome =
      step("blank-check", size, [&](qvflash::FlashOps& ops) { return ops.blank_check(size); });
  if (!outcome.ok()) fail("blank-check", outcome);
}

void BoardRun::program() {
  check_fit();
  if (!options_.no_backup) backup();
  const std::vector<Piece> all = pieces();
  const Outcome outcome = step("program", bytes_of(all),
                               [&](qvflash::FlashOps& ops) { return program_pieces(ops, all); });
  if (!outcome.ok()) fail("program", outcome);
}

void BoardRun::verify() {
  check_fit();
  const std::vector<Piece> parts = pieces();
  const Outcome outcome = step("verify", bytes_of(parts),
                               [&](qvflash::FlashOps& ops) { return verify_pieces(ops, parts); });
  if (!outcome.ok()) fail("verify", outcome);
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
  if (compared.ok()) {
    report_["same"] = true;
    listener_.note("the same logic has been written before: nothing to do");
    return;
  }
  if (compared.status != Status::mismatch) fail("compare", compared);
  report_["same"] = false;
  report_["steps"].back()["first_difference"] = compared.address;

  if (!options_.no_backup) backup();
  const uint32_t timeout = chip_times().chip_erase_ms.max;
  Outcome outcome =
      step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); });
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

  // The image's bytes inside the region over the chip's own; the holes, and whatever
  // lies outside the region, stay the chip's.
  std::vector<uint8_t> target = contents_;
  std::vector<uint8_t> own(contents_.size(), 0);
  for (const Piece& piece : pieces()) {
    std::copy(piece.bytes.begin(), piece.bytes.end(), target.begin() + piece.start);
    std::fill_n(own.begin() + piece.start, piece.bytes.size(), 1);
  }
  const qvflash::WritePlan plan = plan_and_report(std::move(target), std::move(own));
  if (options_.dry_run) {
    report_["dry_run"] = true;
    return;
  }
  if (plan.equal) {
    // Nothing is erased or programmed, so there is nothing to back up.
    report_["backup"] = nullptr;
    listener_.note("the chip holds the image already: nothing erased or programmed");
    return;
  }
  save_backup();
  carry_out(plan);
}

void BoardRun::erase_region() {
  // An erase clears whole sectors: the chip is read (the backup's read), and what the
  // sectors hold beyond the region is programmed back, as a write does.
  read_contents();
  std::vector<uint8_t> target = contents_;
  std::vector<uint8_t> own(contents_.size(), 0);
  std::fill(target.begin() + region_->start, target.begin() + region_->end, 0xFF);
  std::fill(own.begin() + region_->start, own.begin() + region_->end, 1);
  const qvflash::WritePlan plan = plan_and_report(std::move(target), std::move(own));
  if (plan.equal) {
    report_["backup"] = nullptr;
    listener_.note("the region is blank already: nothing erased");
  } else {
    save_backup();
    carry_out(plan);
  }
  const auto start = static_cast<uint32_t>(region_->start);
  const auto size = static_cast<uint32_t>(region_->length());
  const Outcome outcome = step(
      "blank-check", size, [&](qvflash::FlashOps& ops) { return ops.blank_check(start, size); });
  if (!outcome.ok()) fail("blank-check", outcome);
}

qvflash::WritePlan BoardRun::plan_and_report(std::vector<uint8_t> target,
                                             std::vector<uint8_t> own) {
  // A chip the tool does not know is one sector of the whole chip.
  const uint32_t sector_size = identity_.chip != nullptr ? identity_.chip->sector_size
                                                         : static_cast<uint32_t>(contents_.size());
  qvflash::WritePlan plan = qvflash::plan_changes(chip_times(), sector_size, contents_,
                                                  std::move(target), std::move(own));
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
  return plan;
}

void BoardRun::carry_out(const qvflash::WritePlan& plan) {
  // The plan's order: the erases, the programs of what the erased chip lacks, then a
  // verify of everything touched.
  if (plan.chip_erase) {
    const uint32_t timeout = chip_times().chip_erase_ms.max;
    const Outcome outcome =
        step("erase", 0, [&](qvflash::FlashOps& ops) { return ops.chip_erase(timeout); },
             {{"sectors", plan.erased_sector_count()}, {"chip_erase", true}});
    if (!outcome.ok()) fail("erase", outcome);
  } else if (!plan.erase_sectors.empty()) {
    const uint32_t timeout = chip_times().sector_erase_ms.max;
    const Outcome outcome = step("erase", plan.erase_sectors.size(),
                                 [&](qvflash::FlashOps& ops) {
                                   uint64_t done = 0;
                                   for (uint32_t address : plan.erase_sectors) {
                                     const Outcome result = ops.sector_erase(address, timeout);
                                     if (!result.ok()) return result;
                                     listener_.progress(++done);
                                   }
                                   return Outcome{};
                                 },
                                 {{"sectors", plan.erase_sectors.size()}, {"chip_erase", false}});
    if (!outcome.ok()) fail("erase", outcome);
  }

  const std::vector<uint8_t> erased = plan.after_erase(contents_);
  uint32_t programmed = 0;
  Outcome outcome = step("program", plan.program_bytes, [&](qvflash::FlashOps& ops) {
    return ops.program_changes(0, plan.target, erased, &programmed);
  });
  report_["steps"].back()["programmed"] = programmed;
  if (!outcome.ok()) fail("program", outcome);

  const std::span<const uint8_t> expected =
      std::span<const uint8_t>(plan.target)
          .subspan(plan.verify_start, plan.verify_size - plan.verify_start);
  outcome = step("verify", expected.size(),
                 [&](qvflash::FlashOps& ops) { return ops.verify(plan.verify_start, expected); });
  if (!outcome.ok()) fail("verify", outcome);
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
  listener_.set_prefix(who);
  try {
    if (needs_image) {
      bool too_large = false;
      try {
        image_ = read_image(options_.image, kLargestImage, &too_large);
      } catch (const RunError&) {
        report_["image"] = {{"path", options_.image}};
        throw;
      }
      try {
        placed_ = image_of_file(image_, options_.image, options_.format, options_.offset);
      } catch (const RunError&) {
        report_["image"] = {{"path", options_.image}, {"size", image_.size()}};
        throw;
      }
      report_["image"] = image_record(options_.image, image_.size(), placed_);
      image_digest_ = digest_later(image_);
    }

    session_.emplace();
    identity_ = session_->open(index);
    report_["board"] = {{"index", identity_.index},
                        {"position", identity_.position},
                        {"type", identity_.type},
                        {"label", identity_.label},
                        {"model", identity_.model}};
    if (identity_.chip != nullptr && options_.size != 0 && options_.size != identity_.chip->size)
      throw RunError{kUsage, "--size " + std::to_string(options_.size) + " is not the " +
                                 identity_.chip->name + "'s size (" +
                                 std::to_string(identity_.chip->size) + ")"};
    report_["chip"] = chip_record(identity_, options_.size);
    // Both refused before anything on the board is touched.
    if (!options_.region.empty()) region_ = region_of(options_.region, chip_size("use --region"));
    if (writes_image(command_) && !options_.any_model)
      check_model(options_.image, identity_.model, identity_.index);

    // id: the identification above is the whole command.
    if (command_.on_board != nullptr) (this->*command_.on_board)();

    session_->close();
    finish_image_record();
    if (g_stop.load()) throw RunError{kInterrupted, "interrupted"};
    report_["result"] = "ok";
    report_["exit_status"] = kSuccess;
    return kSuccess;
  } catch (const RunError& error) {
    if (session_) session_->close();  // the window's close sequence, before anything is said
    finish_image_record();
    report_["result"] = "failed";
    report_["error"] = who + error.message;
    report_["exit_status"] = error.status;
    listener_.error(error.message);
    return error.status;
  }
}

int run_on_board(const Options& options, int index, RunListener& listener, Json& report) {
  const Command* command = find_command(options.command);
  if (command == nullptr || command->run_alone != nullptr) {
    report = {{"command", options.command},
              {"result", "failed"},
              {"error", "\"" + options.command + "\" is no command of one board"},
              {"exit_status", kUsage}};
    return kUsage;
  }
  BoardRun run(options, *command, listener, report);
  return run.execute(index);
}

int run_list(const Options& /*options*/, RunListener& listener, Json& report) {
  report["command"] = "list";
  report["boards"] = Json::array();
  try {
    BoardSession session;
    tDalvList list;
    if (!session.board().Discover(&list))
      throw RunError{kNoBoard, "the driver's board search failed"};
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
        const BoardIdentity identity = session.open(board);
        entry["model"] = identity.model;
        entry["chip"] = chip_record(identity, 0);
        session.close();
      } catch (const RunError& error) {
        session.close();
        entry["error"] = "board " + std::to_string(board) + ": " + error.message;
        listener.error(entry["error"].get<std::string>());
      }
      if (g_stop.load()) throw RunError{kInterrupted, "interrupted"};
    }
    report["exit_status"] = kSuccess;
    report["result"] = "ok";
    return kSuccess;
  } catch (const RunError& error) {
    report["result"] = "failed";
    report["error"] = error.message;
    report["exit_status"] = error.status;
    listener.error(error.message);
    return error.status;
  }
}

}  // namespace qvcli
