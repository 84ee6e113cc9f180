/*
 * Saves, loads and judges the record of a chip write in progress, so that a cut-short write can be
 * finished later. Saving turns a Journal into JSON and swaps it in by a rename; loading takes the
 * text apart again and throws JournalError on anything it cannot fully check. The address maps
 * built from a journal's written and kept ranges drive both untouched_digest and foreign_byte,
 * which must sort addresses the same way for the stored digest to match. The ranges that
 * keep_range gathers are what put_back_into later lays over a chip image. The folder scans at the
 * end load each journal through the same checks and report the ones that fail.
 */
#include "board/flash/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "board/flash/digest.h"

namespace qvflash {
namespace {

using Json = nlohmann::ordered_json;

// Written into every journal, so that a later tool that changes the layout can tell.
constexpr const char* kFormat = "qvflash-journal";
// from_json accepts this number alone, so raising it makes journals already on disk unreadable,
// and journal_backups then answers nullopt for their folder.
constexpr int kVersion = 1;
// More than any chip of the family holds; a bigger journal is no journal of ours.
constexpr off_t kLargestJournal = 64 << 20;

// Uses errno as it stands at the call, so a caller that cleans up first must save errno and set it
// again before calling this.
std::string reason() { return std::strerror(errno); }

// Being noreturn, it lets callers go on without a return after it: past a failed check the
// descriptor or result is known to be good.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw JournalError{path + ": " + what};
}

// Four digits, padded and in capitals: 0x1F gives "001F". from_json insists on four characters and
// journal_path builds the file name from this, so another format would no longer find journals
// already saved.
std::string hex_id(uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04X", id);
  return text;
}

// A relative HOME is passed over for the password entry, since it would make the journal's place
// depend on the working directory and a later run could miss it.
std::string home_folder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* entry = ::getpwuid(::getuid());
  if (entry != nullptr && entry->pw_dir != nullptr && entry->pw_dir[0] == '/') return entry->pw_dir;
  throw JournalError{"the home folder is not known (HOME is not set)"};
}

// Creates each prefix in turn: "/a/b" makes "/a", then "/a/b". The search starts at index 1 so
// that the leading slash does not give an empty name.
void make_folders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    // EEXIST is the normal case for the upper folders, and also covers another process creating
    // one at the same moment. Mode 0700 applies only to folders made here; one already there keeps
    // its mode.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      fail(part, "the folder cannot be created (" + reason() + ")");
    // With no slash left, substr took the whole path, so the last folder is done. The break must
    // come before the next step, where npos + 1 would wrap to 0.
    if (slash == std::string::npos) break;
  }
}

// "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x", so the result can always be
// opened as a folder and is never empty.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A rename or an unlink is durable once the folder that holds the name is flushed.
void sync_folder(const std::string& folder, const std::string& path) {
  // The folder is opened only to have a descriptor for fsync. Errors name path, the journal, as
  // that is the file whose change may not last.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(path, "its folder cannot be flushed (" + reason() + ")");
  const int done = ::fsync(fd);
  // close may overwrite errno, so the value fsync left is put aside for the message.
  const int error = errno;
  ::close(fd);
  if (done != 0) {
    errno = error;
    fail(path, "its folder cannot be flushed (" + reason() + ")");
  }
}

// write may take fewer bytes than asked, so the loop moves on by what was taken until none are
// left. A signal that arrives before any byte was taken only repeats the call.
void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot be written (" + reason() + ")");
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Gives pairs such as [[0, 4096], [8192, 12288]], ends exclusive. Starting from Json::array()
// keeps an empty list as [] where a default Json would be null.
Json ranges_json(const std::vector<WrittenRange>& ranges) {
  Json written = Json::array();
  for (const WrittenRange& range : ranges) written.push_back({range.start, range.end});
  return written;
}

Json unfinished_json(const UnfinishedWrite& write) {
  return Json{{"command", write.command},
              {"image_path", write.image_path},
              {"image_sha256", write.image_sha256},
              {"source_sha256", write.source_sha256},
              {"written", ranges_json(write.written)}};
}

// Empty optional texts are written as null, which from_json reads back as empty. Each kept range
// carries its size and digest beside the base64, so that damage to the bytes shows on loading.
Json to_json(const Journal& journal) {
  Json written = Json::array();
  for (const WrittenRange& range : journal.written) written.push_back({range.start, range.end});
  Json kept = Json::array();
  for (const KeptRange& range : journal.kept)
    kept.push_back({{"start", range.start},
                    {"size", range.bytes.size()},
                    {"sha256", sha256_hex(range.bytes)},
                    {"base64", base64(range.bytes)}});
  return Json{
      {"format", kFormat},
      {"version", kVersion},
      {"board", journal.board},
      {"chip_id", hex_id(journal.chip_id)},
      {"chip_size", journal.chip_size},
      {"created", journal.created},
      {"image_path", journal.image_path},
      {"image_size", journal.image_size},
      {"image_sha256", journal.image_sha256},
      {"written", written},
      {"backup_sha256", journal.backup_sha256 ? Json(*journal.backup_sha256) : Json(nullptr)},
      {"backup_path", journal.backup_path},
      {"command", journal.command},
      {"source_sha256",
       journal.source_sha256.empty() ? Json(nullptr) : Json(journal.source_sha256)},
      {"untouched_sha256",
       journal.untouched_sha256.empty() ? Json(nullptr) : Json(journal.untouched_sha256)},
      {"unfinished", journal.unfinished ? unfinished_json(*journal.unfinished) : Json(nullptr)},
      {"left_by", journal.left_by.empty() ? Json(nullptr) : Json(journal.left_by)},
      {"plan",
       {{"chip_erase", journal.chip_erase},
        {"sector_size", journal.sector_size},
        {"erase_sectors", journal.erase_sectors}}},
      {"kept", kept}};
}

// Fields are read in an order that matters: chip_size comes before the ranges, because each of
// them is checked against it.
Journal from_json(const Json& json, const std::string& path) {
  auto bad = [&](const std::string& what) -> JournalError {
    return JournalError{path + ": not a journal this tool can use (" + what + ")"};
  };
  if (!json.is_object() || json.value("format", "") != kFormat) throw bad("no journal format");
  if (json.value("version", 0) != kVersion) throw bad("another version");
  Journal journal;
  // at() and get() throw a Json::exception on a missing key or a wrong type, which the catch below
  // turns into a JournalError naming the file. The errors from bad() are JournalErrors already and
  // pass that catch by.
  try {
    journal.board = json.at("board").get<int>();
    const std::string id = json.at("chip_id").get<std::string>();
    char* end = nullptr;
    const unsigned long value = std::strtoul(id.c_str(), &end, 16);
    // strtoul stops at the first character that is no hex digit, so "BFG7" leaves end at the G and
    // is refused.
    if (id.size() != 4 || *end != '\0' || value > 0xFFFF) throw bad("chip_id");
    journal.chip_id = static_cast<uint16_t>(value);
    journal.chip_size = json.at("chip_size").get<uint32_t>();
    journal.created = json.value("created", "");
    journal.image_path = json.value("image_path", "");
    journal.image_size = json.at("image_size").get<uint32_t>();
    journal.image_sha256 = json.at("image_sha256").get<std::string>();
    if (json.contains("written")) {
      // Each range must start at or after the end of the one before. After [0, 4096] a range from
      // 4096 passes, one from 4095 does not, and an empty range is refused.
      uint64_t previous_end = 0;
      for (const Json& entry : json.at("written")) {
        const auto range = entry.get<std::array<uint32_t, 2>>();
        if (range[0] < previous_end || range[0] >= range[1] || range[1] > journal.chip_size)
          throw bad("a written range out of order or beyond the chip");
        journal.written.push_back({range[0], range[1]});
        previous_end = range[1];
      }
    } else if (journal.image_size > 0) {
      // A journal without the list and with image_size 0 leaves written empty, as no byte of its
      // own is known.
      journal.written.push_back({0, journal.image_size});
    }
    // The key must be there, but a null leaves backup_sha256 unset, which is how to_json records a
    // write without a backup.
    if (json.at("backup_sha256").is_string())
      journal.backup_sha256 = json["backup_sha256"].get<std::string>();
    journal.backup_path = json.value("backup_path", "");
    // value() would throw on a key that is present but null, which is what to_json writes for an
    // empty text; this reads both null and missing as empty.
    const auto text = [&](const char* key) {
      const auto found = json.find(key);
      return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    journal.command = text("command");
    journal.source_sha256 = text("source_sha256");
    journal.untouched_sha256 = text("untouched_sha256");
    journal.left_by = text("left_by");
    if (json.contains("unfinished") && json["unfinished"].is_object()) {
      const Json& entry = json["unfinished"];
      UnfinishedWrite write;
      write.command = entry.value("command", "");
      write.image_path = entry.value("image_path", "");
      write.image_sha256 = entry.value("image_sha256", "");
      write.source_sha256 = entry.value("source_sha256", "");
      // These ranges are checked one by one against the chip; no order between them is asked for.
      for (const Json& range : entry.at("written")) {
        const auto pair = range.get<std::array<uint32_t, 2>>();
        if (pair[0] >= pair[1] || pair[1] > journal.chip_size)
          throw bad("an unfinished write's range beyond the chip");
        write.written.push_back({pair[0], pair[1]});
      }
      journal.unfinished = std::move(write);
    }
    const Json& plan = json.at("plan");
    journal.chip_erase = plan.at("chip_erase").get<bool>();
    journal.sector_size = plan.at("sector_size").get<uint32_t>();
    journal.erase_sectors = plan.at("erase_sectors").get<std::vector<uint32_t>>();
    // Kept in 64 bits so that sums do not wrap: a start of 0xFFFFFFF0 with size 0x20 stays above
    // chip_size instead of becoming 0x10.
    uint64_t previous_end = 0;
    for (const Json& entry : json.at("kept")) {
      KeptRange range;
      range.start = entry.at("start").get<uint32_t>();
      const uint64_t size = entry.at("size").get<uint64_t>();
      if (range.start < previous_end || range.start + size > journal.chip_size)
        throw bad("a kept range out of order or beyond the chip");
      std::optional<std::vector<uint8_t>> bytes =
          from_base64(entry.at("base64").get<std::string>(), size);
      // Bytes that do not decode or do not match their digest stop the whole load, since
      // put_back_into would otherwise pass them off as the chip's own.
      if (!bytes || sha256_hex(*bytes) != entry.at("sha256").get<std::string>())
        throw bad("the kept bytes at " + std::to_string(range.start) +
                  " do not match their digest");
      range.bytes = std::move(*bytes);
      previous_end = range.end();
      journal.kept.push_back(std::move(range));
    }
  } catch (const Json::exception& error) {
    throw bad(error.what());
  }
  return journal;
}

}  // namespace

uint64_t Journal::kept_bytes() const {
  uint64_t total = 0;
  for (const KeptRange& range : kept) total += range.bytes.size();
  return total;
}

void Journal::put_back_into(std::span<uint8_t> chip) const {
  for (const KeptRange& range : kept) {
    // This must come before the subtraction below, which is unsigned and would wrap. With a chip
    // of 0x2000 bytes, a range of 0x200 bytes from 0x1F00 copies only its first 0x100.
    if (range.start >= chip.size()) continue;
    const size_t count = std::min(range.bytes.size(), chip.size() - range.start);
    std::copy_n(range.bytes.begin(), count, chip.begin() + range.start);
  }
}

std::string Journal::ranges_text() const {
  std::string text;
  char part[32];
  for (const KeptRange& range : kept) {
    // An empty range has no inclusive end: end() - 1 would lie below its start.
    if (range.bytes.empty()) continue;
    std::snprintf(part, sizeof(part), "%s0x%05X-0x%05X", text.empty() ? "" : ", ", range.start,
                  range.end() - 1);
    text += part;
  }
  return text.empty() ? "none" : text;
}

namespace {

// What journal does at each address of a chip of size bytes.
enum Kind : uint8_t { kUntouched, kOwn, kKept };

// Kept ranges are painted last and so win where they meet a written one. Limiting both ends to
// size keeps the fill inside the map when the chip given is smaller than the journal's.
std::vector<uint8_t> kinds(const Journal& journal, size_t size) {
  std::vector<uint8_t> kind(size, kUntouched);
  for (const WrittenRange& range : journal.written)
    std::fill(kind.begin() + std::min<size_t>(range.start, size),
              kind.begin() + std::min<size_t>(range.end, size), kOwn);
  for (const KeptRange& range : journal.kept)
    std::fill(kind.begin() + std::min<size_t>(range.start, size),
              kind.begin() + std::min<size_t>(range.end(), size), kKept);
  return kind;
}

std::string byte_text(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02X", value);
  return text;
}

// Whether every untouched byte of chip is 0xFF.
bool all_blank(std::span<const uint8_t> chip, const std::vector<uint8_t>& kind) {
  for (size_t a = 0; a < chip.size(); ++a)
    if (kind[a] == kUntouched && chip[a] != 0xFF) return false;
  return true;
}

}  // namespace

// The bytes are joined without their addresses, so the digest depends on which addresses count as
// untouched. It fits only the written and kept ranges it was computed with; changing either
// afterwards means computing it again.
std::string untouched_digest(const Journal& journal, std::span<const uint8_t> chip) {
  const std::vector<uint8_t> kind = kinds(journal, chip.size());
  std::vector<uint8_t> bytes;
  bytes.reserve(chip.size());
  for (size_t a = 0; a < chip.size(); ++a)
    if (kind[a] == kUntouched) bytes.push_back(chip[a]);
  return sha256_hex(bytes);
}

// Judges byte by byte first and compares the digest of the untouched bytes only when that finds
// nothing, so a result with an exact address is preferred.
std::optional<ForeignByte> foreign_byte(const Journal& journal, std::span<const uint8_t> chip,
                                        std::span<const uint8_t> reference,
                                        std::span<const uint8_t> target, bool* untouched) {
  if (untouched != nullptr) *untouched = false;
  const size_t size = chip.size();
  const std::vector<uint8_t> kind = kinds(journal, size);
  // A journal left behind by a write forced past it: its own bytes may be that write's.
  const bool known = reference.size() == size && target.size() == size && journal.left_by.empty();
  // With a digest at hand the main loop does not judge untouched bytes; they are left to the
  // digest check at the end. Without one they are compared with reference, if its size fits.
  const bool by_digest = !journal.untouched_sha256.empty();
  // Marks the addresses that the plan erases, where a byte of the write's own may also read 0xFF.
  // The sum below is done in 64 bits so that a sector at the top of the address range cannot wrap.
  std::vector<uint8_t> erased(size, journal.chip_erase ? 1 : 0);
  if (!journal.chip_erase && journal.sector_size > 0)
    for (uint32_t start : journal.erase_sectors)
      std::fill(erased.begin() + std::min<size_t>(start, size),
                erased.begin() + std::min<size_t>(uint64_t{start} + journal.sector_size, size), 1);
  std::vector<uint8_t> kept(size, 0xFF);
  for (const KeptRange& range : journal.kept)
    for (size_t i = 0; i < range.bytes.size() && range.start + i < size; ++i)
      kept[range.start + i] = range.bytes[i];

  std::optional<ForeignByte> first;
  uint64_t count = 0;
  // Only the first foreign byte is recorded, with a count of 0 for now; later ones just raise
  // count, which is filled in after the loop.
  const auto foreign = [&](size_t a, std::string could_be) {
    if (count++ == 0)
      first = ForeignByte{static_cast<uint32_t>(a), chip[a], std::move(could_be), 0};
  };
  for (size_t a = 0; a < size; ++a) {
    const uint8_t c = chip[a];
    if (kind[a] == kKept) {
      // Erased, or programmed back (or never erased: the sector's turn had not come).
      if (c != kept[a] && c != 0xFF) foreign(a, byte_text(kept[a]) + " or 0xFF");
    } else if (kind[a] == kOwn) {
      // Without both images, or once another image has been written over this one, there is
      // nothing to hold these bytes against, so they are passed over.
      if (!known) continue;
      const uint8_t r = reference[a];
      const uint8_t t = target[a];
      // Not yet written, written, or written over the old byte without an erase: a
      // program only clears bits.
      if (c == r || c == t || c == (r & t) || (erased[a] != 0 && c == 0xFF)) continue;
      // Lists each possible value once. For r 0xF0 and t 0x3C in an erased sector this gives
      // "0xF0, 0x3C, 0x30, 0xFF"; where r or t is 0xFF itself, the last is not added again.
      std::string could_be = byte_text(r);
      if (t != r) could_be += ", " + byte_text(t);
      if ((r & t) != r && (r & t) != t) could_be += ", " + byte_text(r & t);
      if (erased[a] != 0 && r != 0xFF && t != 0xFF) could_be += ", 0xFF";
      foreign(a, could_be);
    } else if (!by_digest && reference.size() == size && c != reference[a]) {
      foreign(a, byte_text(reference[a]));
    }
  }
  if (first) {
    first->count = count;
    return first;
  }
  if (by_digest && untouched_digest(journal, chip) != journal.untouched_sha256) {
    // Bytes erased since (a chip erase forced past the journal) are no other chip's:
    // such a chip lost nothing but the bytes the journal keeps. Any other difference is
    // shown against the backup, where there is one.
    if (untouched != nullptr) *untouched = true;
    ForeignByte found;
    for (size_t a = 0; a < size; ++a) {
      // Blank bytes are not counted, so with a backup only a byte that is neither 0xFF nor the
      // backup's value makes the chip foreign.
      if (kind[a] != kUntouched || chip[a] == 0xFF) continue;
      if (reference.size() == size && chip[a] == reference[a]) continue;
      if (found.count++ == 0) {
        found.address = static_cast<uint32_t>(a);
        found.found = chip[a];
        found.could_be = reference.size() == size ? byte_text(reference[a]) + " or 0xFF" : "";
      }
    }
    // No backup to tell which byte: the digest alone says that one differs.
    if (found.count > 0 && reference.size() != size) found.count = 0;
    // With a backup and a count of 0, every difference is an erased byte and the chip is accepted.
    // Without a backup it is refused if any untouched byte is not blank; the address and value
    // then only show the first such byte, and count 0 says that the number is not known.
    if (found.count > 0 || (reference.size() != size && !all_blank(chip, kind))) return found;
  }
  return std::nullopt;
}

void keep_range(std::vector<KeptRange>& kept, std::span<const uint8_t> original,
                uint32_t image_size, uint32_t start, uint32_t end) {
  // The image programs everything below image_size itself, so only the rest needs keeping. An
  // image of 0x1800 bytes and an erase of [0x1000, 0x2000) keep [0x1800, 0x2000).
  start = std::max(start, image_size);
  end = std::min<uint32_t>(end, static_cast<uint32_t>(original.size()));
  if (start >= end) return;
  // Into address order, then joined with every range it meets or touches: the bytes of
  // original are the chip's own in each, so any overlap holds the same bytes.
  KeptRange added{start, std::vector<uint8_t>(original.begin() + start, original.begin() + end)};
  std::vector<KeptRange> merged;
  // One pass is enough because kept comes in sorted with no two ranges touching, as each call
  // leaves it: widening added to take in one range cannot make it reach an earlier one that was
  // already set aside.
  for (KeptRange& range : kept) {
    // Strict comparisons, so ranges that only touch are joined too: [0x1000, 0x2000) and [0x2000,
    // 0x3000) become one.
    if (range.end() < added.start || range.start > added.end()) {
      merged.push_back(std::move(range));
      continue;
    }
    const uint32_t low = std::min(range.start, added.start);
    const uint32_t high = std::max(range.end(), added.end());
    std::vector<uint8_t> bytes(high - low);
    // The two ranges meet, so together the copies fill all of bytes and no zero from its
    // construction is left.
    std::copy(range.bytes.begin(), range.bytes.end(), bytes.begin() + (range.start - low));
    std::copy(added.bytes.begin(), added.bytes.end(), bytes.begin() + (added.start - low));
    added = KeptRange{low, std::move(bytes)};
  }
  merged.push_back(std::move(added));
  // added went in last, wherever it belongs. from_json refuses kept ranges that are out of order,
  // so the sort is needed for the journal to load again.
  std::sort(merged.begin(), merged.end(),
            [](const KeptRange& a, const KeptRange& b) { return a.start < b.start; });
  kept = std::move(merged);
}

// The home folder is looked up only when XDG_STATE_HOME cannot be used, so an unknown home is no
// error while that is set to an absolute path.
std::string journal_folder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // The XDG base directories: a relative XDG_STATE_HOME is ignored, as if unset.
  const std::string base =
      state != nullptr && state[0] == '/' ? state : home_folder() + "/.local/state";
  return base + "/qvflash/journals";
}

// One file for each pair of board and chip, so a new save replaces that pair's earlier journal.
// pending_journals picks files by the ".json" ending, which must stay.
std::string journal_path(const std::string& folder, int board, uint16_t chip_id) {
  return folder + "/board" + std::to_string(board) + "-" + hex_id(chip_id) + ".json";
}

void save_journal(const std::string& path, const Journal& journal) {
  const std::string folder = folder_of(path);
  make_folders(folder);
  // Names that are not UTF-8 (a Latin-1 file name) are kept with U+FFFD in their place:
  // the journal is matched by the image's digest, never by its name.
  const std::string text =
      to_json(journal).dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
  // In the same folder because rename cannot cross file systems. mkostemp writes the name it chose
  // over the X's, so the string must be writable and is used afterwards to rename or unlink the
  // file.
  std::string temporary = folder + "/.journal-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail(path, "cannot be written in its folder (" + reason() + ")");
  try {
    write_all(fd, text.data(), text.size(), path);
    // The data must reach the disk before the rename; otherwise a power cut could leave the
    // journal's name on a file whose contents were never stored.
    if (::fsync(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
    if (::close(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the reason the rename failed is kept for the message.
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail(path, "cannot be written (" + reason() + ")");
  }
  // A failure here still throws although the new journal already stands at path: its name might
  // not outlast a power cut.
  sync_folder(folder, path);
}

std::optional<Journal> load_journal(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if path is a FIFO, which the check for a
  // regular file then refuses. O_NOCTTY does the same service for a terminal, which must not
  // become the process's own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // A name that is there but leads nowhere (a dangling symbolic link) is a journal
    // that cannot be read, not none: the write it stands for may be unfinished.
    struct stat link;
    if (errno == ENOENT && ::lstat(path.c_str(), &link) != 0 && errno == ENOENT)
      return std::nullopt;
    if (errno == ENOENT) fail(path, "cannot be opened (it leads to nothing)");
    fail(path, "cannot be opened (" + reason() + ")");
  }
  // Closes the descriptor on every way out from here, including the throws from fail.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) fail(path, "cannot be read (" + reason() + ")");
  if (!S_ISREG(info.st_mode)) fail(path, "is not a regular file");
  if (info.st_size > kLargestJournal) fail(path, "is too large for a journal");
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(path, "cannot be read (" + reason() + ")");
    // The file became shorter after fstat. The resize below drops the part that was not read, and
    // the parser judges what is left.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);
  // The false turns the parser's exceptions off; broken text then comes back as a discarded value,
  // which the next line reports with the file's name.
  const Json json = Json::parse(text, nullptr, false);
  if (json.is_discarded()) fail(path, "not a journal this tool can use (no whole JSON text)");
  return from_json(json, path);
}

void remove_journal(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    // Nothing was removed by this call, so there is no folder change to flush.
    if (errno == ENOENT) return;
    fail(path, "cannot be removed (" + reason() + ")");
  }
  sync_folder(folder_of(path), path);
}

std::vector<Journal> pending_journals(const std::string& folder,
                                      std::vector<std::string>* unreadable) {
  std::vector<Journal> journals;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    // Only a missing folder counts as holding no journals. Any other failure reports the folder
    // itself as unreadable, so that journal_backups does not take it for empty.
    if (errno == ENOENT) return journals;
    if (unreadable != nullptr) unreadable->push_back(folder);
    return journals;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The temporary files of a save in progress start with a dot.
    if (name.size() > 5 && name[0] != '.' && name.compare(name.size() - 5, 5, ".json") == 0)
      names.push_back(name);
  }
  ::closedir(dir);
  // readdir gives names in no set order; sorting makes the result the same from run to run.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string path = folder;
    path.append(1, '/').append(name);
    try {
      // A journal removed between the listing and this load comes back as nullopt and is left out,
      // without counting as unreadable. One that throws is noted, and the scan goes on with the
      // rest.
      if (std::optional<Journal> journal = load_journal(path)) journals.push_back(*journal);
    } catch (const JournalError&) {
      if (unreadable != nullptr) unreadable->push_back(path);
    }
  }
  return journals;
}

// A single unreadable entry voids the whole answer, so a caller must tell nullopt from an empty
// set: the empty set means that no journal names a backup.
std::optional<std::set<std::string>> journal_backups(const std::string& folder) {
  std::vector<std::string> unreadable;
  const std::vector<Journal> journals = pending_journals(folder, &unreadable);
  if (!unreadable.empty()) return std::nullopt;
  std::set<std::string> digests;
  for (const Journal& journal : journals) {
    if (journal.backup_sha256) digests.insert(*journal.backup_sha256);
    if (!journal.source_sha256.empty()) digests.insert(journal.source_sha256);
    // A restore that another write was forced past still needs its source, and until that write is
    // done its record may live only inside the newer journal.
    if (journal.unfinished && !journal.unfinished->source_sha256.empty())
      digests.insert(journal.unfinished->source_sha256);
  }
  return digests;
}

}  // namespace qvflash
