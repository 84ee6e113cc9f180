/*
 * Keeps a folder of chip images, each stored under the SHA-256 of its bytes, beside an index with
 * one JSON line per run, and removes old ones by age, count and total size. Adding stores the
 * image first and then appends its line; listing reads the index, looks up each file and merges in
 * files that no line names, oldest first, an order the choosing and pruning code relies on.
 * Pruning rewrites the index before it deletes files. A small summary, tied to the index by its
 * length in bytes, lets a run skip a prune that could remove nothing. Adding and pruning hold the
 * folder's lock throughout; most failures travel as RunError.
 */
#include "cli/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include <toml++/toml.h>

#include "board/flash/digest.h"
#include "board/flash/journal.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/files.h"
#include "cli/session.h"
#include "cli/status.h"
#include "cli/units.h"

namespace qvcli {
namespace {

using Json = nlohmann::ordered_json;

constexpr int64_t kDay = 24 * 60 * 60;
// One JSON object a line: add appends to it, and only a prune that drops a listed backup rewrites
// it.
constexpr const char* kIndexName = "index.jsonl";
// What the last full prune found, so that a run can tell without reading the index that
// nothing can be due yet. Never needed: a missing or stale one only costs a full prune.
constexpr const char* kSummaryName = "index.state";

// Reads errno, so it must run before any call that may change it; where a descriptor is closed or
// a file unlinked first, the text is saved beforehand.
std::string reason() { return std::strerror(errno); }

// Does not return, so callers carry on after it as if the failed step had succeeded.
[[noreturn]] void fail(const std::string& path, const std::string& what) {
  throw RunError{kFileError, path + ": " + what, "file_error"};
}

// An empty variable counts as unset too, since its first character is then the terminator and not
// a slash. With XDG_CONFIG_HOME unset and HOME=/home/u, the fallback ".config" gives
// /home/u/.config.
std::string xdg_folder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  // The XDG base directories: a relative path is ignored, as if unset.
  if (value != nullptr && value[0] == '/') return value;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/')
    throw RunError{kFileError, "the home folder is not known (HOME is not set)", "file_error"};
  return std::string(home) + "/" + fallback;
}

// Only lower-case hex passes. The text becomes a file name, and 64 such characters hold no slash
// or dot, so a path built from it names an entry directly in the store's folder.
bool is_digest(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// write may take fewer bytes than it is given, so the loop advances by what was taken until
// nothing is left.
void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail(path, "cannot be written (" + reason() + ")");
    }
    // A write of zero bytes sets no errno; ENOSPC is put there so that the message has a reason
    // and the loop cannot spin for ever.
    if (written == 0) {
      errno = ENOSPC;
      fail(path, "cannot be written (" + reason() + ")");
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// A rename or a new name lasts only once its folder is on the disk too.
void sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // close may change errno, so the reason is taken before it.
    const std::string why = reason();
    if (fd >= 0) ::close(fd);
    fail(folder, "cannot be written to the disk (" + why + ")");
  }
  ::close(fd);
}

// data into a new file beside path, on the disk, then renamed over path.
void replace_file(const std::string& folder, const std::string& path, const char* data, size_t size,
                  bool durable) {
  // The temporary file lies in the same folder so that the rename stays within one file system and
  // is atomic: a reader finds the old content or the new, never a mixture. mkostemp writes the
  // real name over the X's in place and creates the file with mode 0600, hence the fchmod further
  // down.
  std::string temporary = folder + "/.qvflash-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) fail(folder, "no file can be made there (" + reason() + ")");
  try {
    // Errors name the final path, since the temporary name means nothing to the user.
    write_all(fd, data, size, path);
    // The data must be on the disk before the rename; in the other order a power cut could leave
    // the final name on a file with missing content.
    if (durable && ::fsync(fd) != 0) fail(path, "cannot be written (" + reason() + ")");
    ::fchmod(fd, 0644);
    if (::close(fd) != 0) {
      ::unlink(temporary.c_str());
      fail(path, "cannot be written (" + reason() + ")");
    }
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string why = reason();
    ::unlink(temporary.c_str());
    fail(path, "cannot be written (" + why + ")");
  }
  if (durable) sync_folder(folder);
}

// The whole store is worked by one process at a time: the workers of a several-board run
// add and prune side by side, and a prune that rewrites the index must not lose a line
// appended meanwhile. The lock is the folder's own (flock), released if the holder dies.
// Waiting for it ends on the stop flag and after limit: another program may hold it for
// ever, and Ctrl-C must still end the run.
class FolderLock {
 public:
  // Tries the lock without blocking and sleeps 20 ms between tries. A limit of zero still makes
  // one try. The destructor does not run when a constructor throws, so each failing branch closes
  // the descriptor itself.
  FolderLock(const std::string& folder, std::chrono::milliseconds limit,
             const std::function<void()>& waiting = {})
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ < 0) fail(folder, "cannot be opened (" + reason() + ")");
    // The steady clock is used because a change of the system time must not stretch or cut the
    // wait.
    const auto give_up = std::chrono::steady_clock::now() + limit;
    bool said = false;
    // flock belongs to the open file description, so a second FolderLock on the same folder waits
    // even within one process. That is why prune and prune_if_due share prune_locked, which takes
    // no lock, instead of calling each other.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        const std::string why = reason();
        ::close(fd_);
        fail(folder, "cannot be locked (" + why + ")");
      }
      // Looked at before the deadline, so a stop that arrives as the limit runs out is reported as
      // an interruption.
      if (g_stop.load()) {
        ::close(fd_);
        throw RunError{kInterrupted,
                       "interrupted while waiting for the backup store (" + folder + ")",
                       "interrupted"};
      }
      if (std::chrono::steady_clock::now() >= give_up) {
        ::close(fd_);
        char held[32];
        // %g drops trailing zeros: a limit of 1500 ms reads "1.5 s", one of 2000 ms "2 s".
        std::snprintf(held, sizeof(held), "%g s", static_cast<double>(limit.count()) / 1000);
        std::string line = folder;
        line += ": another process has held the backup store's lock for ";
        line += held;
        line += " (fuser -v " + folder + " names it)";
        throw RunError{kFileError, line, "store_locked"};
      }
      // The callback runs once at most, and only after a first try has failed, so a free store
      // causes no message.
      if (!said && waiting) waiting();
      said = true;
      // A stop signal ends the sleep at once.
      const timespec pause = {0, 20'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  // Closing the descriptor gives up the lock; no separate unlock is needed.
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time and could drop the lock early.
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

// A file of the store or the configuration, whole. Opened without blocking and refused
// unless a regular file: a FIFO or a device in its place would hold the run for ever.
// missing: there is no such name (a name that is there but cannot be read is refused).
std::string read_text(const std::string& path, bool* missing, bool follow = true) {
  *missing = false;
  // With follow false a symbolic link is refused, which is how the store's own files are read; the
  // configuration is read with links followed. O_NOCTTY keeps a terminal in the file's place from
  // becoming the controlling one.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    struct stat info;
    // A dangling link is a file that cannot be read, not a file that is not there.
    *missing = errno == ENOENT && ::lstat(path.c_str(), &info) != 0;
    if (!*missing) fail(path, "cannot be read (" + reason() + ")");
    // Empty text alone does not mean a missing file: an empty file that exists returns the same
    // text with missing false.
    return {};
  }
  // Closes the descriptor on every way out below, the throwing ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  // The type is checked on the open descriptor and not on the path, so the file examined is the
  // file that is read.
  if (::fstat(fd, &info) != 0) fail(path, "cannot be read (" + reason() + ")");
  if (S_ISDIR(info.st_mode)) fail(path, "is a folder, not a file");
  if (!S_ISREG(info.st_mode)) fail(path, "is not a regular file");
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof(chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail(path, "cannot be read (" + reason() + ")");
    if (got == 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

// Gives, for instance, "0/BFB7". The keep_last limit counts per such key, and the summary file
// stores the keys, so counting, summarizing and adding must all build them here.
std::string board_chip_key(const BackupRecord& record) {
  return std::to_string(record.board) + "/" + record.chip_id;
}

// The path, the origin and the line number are not written: parse_line and records() work them out
// again when the index is read.
Json record_line(const BackupRecord& record) {
  Json line{
      {"time", format_backup_time(record.time)},
      {"board", record.board},
      {"label", record.label},
      {"chip_id", record.chip_id},
      {"size", record.size},
      {"sha256", record.sha256},
      {"command", record.command},
      {"image_sha256", record.image_sha256.empty() ? Json(nullptr) : Json(record.image_sha256)}};
  // A record without ranges gets no "written" key, while an empty list is written as [];
  // parse_line keeps the two apart.
  if (record.written) {
    Json written = Json::array();
    for (const qvflash::WrittenRange& range : *record.written)
      written.push_back({range.start, range.end});
    line["written"] = written;
  }
  // Written only when true, because parse_line takes a missing key as false.
  if (record.half_written) line["half_written"] = true;
  return line;
}

// A line of the index, or nullopt for one that is not a backup's (a line cut short by a
// power cut before this version took short writes back, or written by hand).
std::optional<BackupRecord> parse_line(const std::string& line, const std::string& folder) {
  // The last argument turns exceptions off: bad text gives a discarded value, which is not an
  // object and so is refused by the next line.
  const Json json = Json::parse(line, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  BackupRecord record;
  // A missing key, a null and a value of another type all give an empty string, so the null that
  // record_line writes for an empty image_sha256 comes back as empty.
  const auto text = [&](const char* key) {
    const auto found = json.find(key);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  const std::optional<int64_t> time = parse_backup_time(text("time"));
  record.sha256 = text("sha256");
  // These two fields are the only ones a line must have: the time orders the backups and the
  // digest names the file. The others keep their defaults when absent or of the wrong type.
  if (!time || !is_digest(record.sha256)) return std::nullopt;
  record.time = *time;
  const auto board = json.find("board");
  if (board != json.end() && board->is_number_integer()) record.board = board->get<int>();
  const auto size = json.find("size");
  if (size != json.end() && size->is_number_unsigned()) record.size = size->get<uint64_t>();
  record.label = text("label");
  record.chip_id = text("chip_id");
  record.command = text("command");
  record.image_sha256 = text("image_sha256");
  const auto written = json.find("written");
  if (written != json.end() && written->is_array()) {
    std::vector<qvflash::WrittenRange> ranges;
    // One malformed pair discards the whole list. From [[0,4096],[8192]] written stays unset,
    // since keeping only the first range would claim that less was written than the line says.
    bool whole = true;
    for (const Json& range : *written) {
      if (!range.is_array() || range.size() != 2 || !range[0].is_number_unsigned() ||
          !range[1].is_number_unsigned()) {
        whole = false;
        break;
      }
      ranges.push_back({range[0].get<uint32_t>(), range[1].get<uint32_t>()});
    }
    if (whole) record.written = std::move(ranges);
  }
  const auto half = json.find("half_written");
  record.half_written = half != json.end() && half->is_boolean() && half->get<bool>();
  record.path = folder + "/" + record.sha256 + ".bin";
  record.origin = BackupOrigin::index;
  return record;
}

// board0-BFB7-20261216T154301Z.bin, or with -2, -3 ... before .bin.
std::optional<BackupRecord> parse_old_name(const std::string& name) {
  int board = 0;
  char chip[5] = {};
  char stamp[17] = {};
  int consumed = 0;
  // %n is not counted in the result, hence 3. The widths 4 and 16 each leave room for the
  // terminator in their arrays. For "board0-BFB7-20261216T154301Z-2.bin" consumed is 28 and the
  // rest is "-2.bin".
  if (std::sscanf(name.c_str(), "board%1d-%4[0-9A-F]-%16[0-9TZ]%n", &board, chip, stamp,
                  &consumed) != 3)
    return std::nullopt;
  std::string rest = name.substr(static_cast<size_t>(consumed));
  // Drops the counter, so that "-2.bin" becomes ".bin" and both forms meet the same test below.
  if (rest.size() > 1 && rest[0] == '-') {
    size_t digits = 1;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])) != 0)
      ++digits;
    rest = rest.substr(digits);
  }
  // The widths in the scan are upper bounds only, so a shorter chip ID or stamp would match there;
  // the exact lengths are required here.
  if (rest != ".bin" || std::strlen(chip) != 4 || std::strlen(stamp) != 16) return std::nullopt;
  std::tm parts{};
  if (std::sscanf(stamp, "%4d%2d%2dT%2d%2d%2dZ", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                  &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6)
    return std::nullopt;
  // struct tm counts years from 1900 and months from 0: 2026 and 12 become 126 and 11.
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  BackupRecord record;
  // The stamp is UTC, so timegm is used and not mktime, which would apply the local time zone. The
  // path, size and digest are left for the caller to fill in.
  record.time = ::timegm(&parts);
  record.board = board;
  record.chip_id = chip;
  record.origin = BackupOrigin::old_name;
  return record;
}

// A digest of the index that prune_if_due can test without reading any backup record. It holds
// only for the index length and the limits stored in it.
struct Summary {
  // The index's length when this was written; any other length means that the index has changed
  // since and the rest is stale.
  uint64_t index_bytes = 0;
  // The sizes of the stored files added up, a file that several runs share counted once.
  uint64_t bytes = 0;
  BackupLimits limits;
  // The earliest time at which a backup outside the newest keep_last reaches the age limit; the
  // maximum means that none is waiting for that.
  int64_t due = std::numeric_limits<int64_t>::max();
  std::map<std::string, std::vector<int64_t>> recent;  // newest first, keep_last at most
};

std::optional<Summary> read_summary(const std::string& path) {
  bool missing = false;
  std::string text;
  try {
    text = read_text(path, &missing, false);
  } catch (const RunError&) {
    // Not a regular file either: the summary is rebuilt, and replaces it.
    return std::nullopt;
  }
  const Json json = Json::parse(text, nullptr, false);
  if (missing || !json.is_object()) return std::nullopt;
  // at() throws on a missing key and get() on a wrong type. Either one discards the whole summary,
  // so a half-filled one is never compared.
  try {
    Summary summary;
    summary.index_bytes = json.at("index_bytes").get<uint64_t>();
    summary.bytes = json.at("bytes").get<uint64_t>();
    // The limits are an array read by position: days, last, size, in the order write_summary puts
    // them.
    summary.limits.keep_days = json.at("limits").at(0).get<int64_t>();
    summary.limits.keep_last = json.at("limits").at(1).get<int64_t>();
    summary.limits.keep_size = json.at("limits").at(2).get<uint64_t>();
    summary.due = json.at("due").get<int64_t>();
    for (const auto& [key, times] : json.at("recent").items())
      summary.recent[key] = times.get<std::vector<int64_t>>();
    return summary;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void write_summary(const std::string& folder, const Summary& summary) {
  Json recent = Json::object();
  for (const auto& [key, times] : summary.recent) recent[key] = times;
  // The inner braces around the three limits hold plain numbers and so make a JSON array, whereas
  // the pairs that begin with a string make an object.
  const Json json = {
      {"index_bytes", summary.index_bytes},
      {"bytes", summary.bytes},
      {"limits", {summary.limits.keep_days, summary.limits.keep_last, summary.limits.keep_size}},
      {"due", summary.due},
      {"recent", recent}};
  const std::string text = json.dump() + "\n";
  try {
    // Not flushed to the disk: one lost or cut short is seen as stale and costs one full
    // prune, never a wrong one.
    replace_file(folder, folder + "/" + kSummaryName, text.data(), text.size(), false);
  } catch (const RunError&) {
    // The same: the next run prunes in full.
  }
}

// exists tells a file that is missing, or is not a regular one, from an empty file, since both
// give 0.
uint64_t file_size(const std::string& path, bool* exists) {
  struct stat info;
  *exists = ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
  return *exists ? static_cast<uint64_t>(info.st_size) : 0;
}

// Whether the regular file at path holds exactly data.
bool holds(const std::string& path, std::span<const uint8_t> data) {
  // Every failure counts as "does not hold", which makes add write the file anew. A symbolic link
  // is not followed, so it too is replaced by a real file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The lengths are compared first, so a file of another size is ruled out without reading it.
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<uint64_t>(info.st_size) != data.size())
    return false;
  std::vector<uint8_t> chunk(64 * 1024);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), data.size() - done));
    if (got < 0 && errno == EINTR) continue;
    // A read of zero here means that the file became shorter after its size was taken.
    if (got <= 0) return false;
    if (std::memcmp(chunk.data(), data.data() + done, static_cast<size_t>(got)) != 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// Days turned into seconds, 30 giving 2,592,000. A count whose product would not fit in 64 bits
// becomes the maximum, in effect no age limit, because signed overflow is undefined.
int64_t age_limit_seconds(const BackupLimits& limits) {
  return limits.keep_days > std::numeric_limits<int64_t>::max() / kDay
             ? std::numeric_limits<int64_t>::max()
             : limits.keep_days * kDay;
}

// b must not be negative, or the subtraction itself could overflow; callers pass an age made from
// limits of 0 or more.
int64_t add_saturated(int64_t a, int64_t b) {
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// What the next fast check needs of the records that stay.
Summary summarize(const std::vector<BackupRecord>& records, const BackupLimits& limits,
                  const std::set<std::string>& keep, uint64_t index_bytes) {
  // Expects the records oldest first and already pruned, and index_bytes as the index's length
  // after any rewrite.
  Summary summary;
  summary.index_bytes = index_bytes;
  summary.limits = limits;
  std::unordered_set<std::string> counted;
  for (const BackupRecord& record : records)
    if (counted.insert(record.path).second) summary.bytes += record.size;
  const int64_t age = age_limit_seconds(limits);
  // Walked newest first, so the first keep_last of each board and chip fill recent and every later
  // one can only bring due forward. With keep_last 2, an age of 1000 and times 100, 200 and 300,
  // recent is 300, 200 and due is 1100. Digests in keep do not move due, as a prune with that set
  // would not remove them.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    std::vector<int64_t>& recent = summary.recent[board_chip_key(*it)];
    if (static_cast<int64_t>(recent.size()) < limits.keep_last) {
      recent.push_back(it->time);
    } else if (it->sha256.empty() || keep.count(it->sha256) == 0) {
      summary.due = std::min(summary.due, add_saturated(it->time, age));
    }
  }
  return summary;
}

// The backups that unfinished journals need: the chip as it was before each (its
// backup), and what each writes, which for a restore is its source backup (a write's
// image digest keeps a backup only if one has those very bytes: no harm). nullopt when a
// journal cannot be read, which may name any.
std::optional<std::set<std::string>> journal_needs() {
  const std::string folder = qvflash::journal_folder();
  std::optional<std::set<std::string>> needs = qvflash::journal_backups(folder);
  if (!needs) return needs;
  std::vector<std::string> unreadable;
  // Text that is not a digest could match no backup, so it is left out of the set.
  for (const qvflash::Journal& journal : qvflash::pending_journals(folder, &unreadable))
    if (is_digest(journal.image_sha256)) needs->insert(journal.image_sha256);
  if (!unreadable.empty()) return std::nullopt;
  return needs;
}

}  // namespace

// The request is tried in turn as nothing at all (the newest backup of this board and chip), as a
// path that exists, and as the start of a digest, so a file wins over a digest of the same
// spelling. Failures are not thrown: status, code and error are filled in and record stays empty.
BackupChoice choose_backup(const std::vector<BackupRecord>& records, const std::string& wanted,
                           int board, const std::string& chip_id, const std::string& folder) {
  BackupChoice choice;
  if (wanted.empty()) {
    // Records come oldest first, so the first match from the end is the newest.
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // A snapshot of a half-written chip is kept to be named, never taken for the chip
      // as it was.
      if (it->board == board && it->chip_id == chip_id && !it->half_written) {
        choice.record = *it;
        return choice;
      }
    }
    choice.status = kFileError;
    choice.code = "no_backup";
    choice.error = "no backup of board " + std::to_string(board) + "'s chip " + chip_id + " in " +
                   folder + " (qvflash-cli backups lists them)";
    return choice;
  }

  struct stat info;
  if (::stat(wanted.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) {
      choice.status = kFileError;
      choice.code = "no_backup";
      choice.error = wanted + ": is not a regular file";
      return choice;
    }
    // A file of the store keeps what the index says of it (its chip above all).
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // Device and inode are compared instead of path text, so a relative path or a link to a
      // stored file is still recognized. Where several runs share the file, the newest record
      // wins.
      struct stat other;
      if (::stat(it->path.c_str(), &other) == 0 && other.st_dev == info.st_dev &&
          other.st_ino == info.st_ino) {
        choice.record = *it;
        return choice;
      }
    }
    const size_t slash = wanted.rfind('/');
    std::optional<BackupRecord> named =
        parse_old_name(slash == std::string::npos ? wanted : wanted.substr(slash + 1));
    // For a file the store has no record of, a name in the old pattern still supplies the board
    // and the chip. The time in such a name is not kept: the file's modification time replaces it
    // below.
    choice.record = named ? *named : BackupRecord{};
    choice.record->origin = BackupOrigin::file;
    choice.record->path = wanted;
    choice.record->size = static_cast<uint64_t>(info.st_size);
    choice.record->time = info.st_mtime;
    return choice;
  }

  // Digests are stored in lower case, so one typed in capitals is lowered before it is compared.
  std::string prefix = wanted;
  std::transform(prefix.begin(), prefix.end(), prefix.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // At least six characters are asked for, so that a short word is not taken for a digest.
  const bool hex = prefix.size() >= 6 && prefix.size() <= 64 &&
                   std::all_of(prefix.begin(), prefix.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    choice.status = kFileError;
    choice.code = "no_backup";
    choice.error = wanted + ": no such file, nor a backup's digest";
    return choice;
  }
  std::set<std::string> digests;
  const BackupRecord* best = nullptr;
  for (const BackupRecord& record : records) {
    // A record without a digest compares unequal to any prefix and so can never be chosen this
    // way.
    if (record.sha256.compare(0, prefix.size(), prefix) != 0) continue;
    digests.insert(record.sha256);
    // The newest, and one of this board and chip before any other.
    const bool ours = record.board == board && record.chip_id == chip_id;
    // A later record replaces the best so far unless that one is of this board and chip and the
    // new one is not. With ours, another board's, then ours again, the first is kept over the
    // second and gives way to the third.
    if (best == nullptr || ours || !(best->board == board && best->chip_id == chip_id))
      best = &record;
  }
  // Distinct digests are counted, not records, so several runs that share one image are not
  // ambiguous.
  if (digests.size() > 1) {
    choice.status = kUsage;
    choice.code = "ambiguous_digest";
    choice.error = wanted + ": the start of " + std::to_string(digests.size()) +
                   " backups' digests; give more of it";
  } else if (best == nullptr) {
    choice.status = kFileError;
    choice.code = "no_backup";
    choice.error = wanted + ": no backup in " + folder + " has this digest";
  } else {
    choice.record = *best;
  }
  return choice;
}

// Newest first, the reverse of the order the records come in. Values that are not known become
// null instead of an empty string or a negative board.
nlohmann::ordered_json backup_list(const std::vector<BackupRecord>& records) {
  // Counts the records that share an image, by digest, or by path where there is none. The lookup
  // further down must form its key in the same way, or it would insert and report 0.
  std::unordered_map<std::string, int> runs;
  for (const BackupRecord& record : records)
    ++runs[record.sha256.empty() ? record.path : record.sha256];
  Json list = Json::array();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const char* origin = it->origin == BackupOrigin::index      ? "index"
                         : it->origin == BackupOrigin::old_name ? "old_name"
                                                                : "unlisted";
    list.push_back(
        {{"time", format_backup_time(it->time)},
         {"board", it->board < 0 ? Json(nullptr) : Json(it->board)},
         {"label", it->label.empty() ? Json(nullptr) : Json(it->label)},
         {"chip_id", it->chip_id.empty() ? Json(nullptr) : Json(it->chip_id)},
         {"size", it->size},
         {"sha256", it->sha256.empty() ? Json(nullptr) : Json(it->sha256)},
         {"runs", runs[it->sha256.empty() ? it->path : it->sha256]},
         {"command", it->command.empty() ? Json(nullptr) : Json(it->command)},
         {"image_sha256", it->image_sha256.empty() ? Json(nullptr) : Json(it->image_sha256)},
         {"half_written", it->half_written},
         {"path", it->path},
         {"origin", origin}});
  }
  return list;
}

// Built from the JSON list and not from the records, so the table shows what the report holds.
// Reading a const value with [] needs the key to exist; backup_list writes every key used here.
std::string backup_table(const nlohmann::ordered_json& list) {
  const auto text = [](const Json& value, const char* none) {
    return value.is_string()           ? value.get<std::string>()
           : value.is_number_integer() ? std::to_string(value.get<int64_t>())
                                       : std::string(none);
  };
  std::string table;
  char line[256];
  std::snprintf(line, sizeof(line), "%-20s  %-5s %-6s %-5s %9s  %-12s  %s\n", "TIME", "BOARD",
                "LABEL", "CHIP", "SIZE", "DIGEST", "RUNS");
  table += line;
  for (const Json& backup : list) {
    // Twelve characters are enough to be typed back as a digest, since choose_backup accepts six
    // or more.
    const std::string digest = text(backup["sha256"], "-").substr(0, 12);
    std::snprintf(line, sizeof(line), "%-20s  %-5s %-6s %-5s %9s  %-12s  %d\n",
                  backup["time"].get<std::string>().c_str(), text(backup["board"], "-").c_str(),
                  text(backup["label"], "-").c_str(), text(backup["chip_id"], "-").c_str(),
                  size_text(backup["size"].get<uint64_t>()).c_str(), digest.c_str(),
                  backup["runs"].get<int>());
    table += line;
  }
  return table;
}

// UTC in a fixed form that parse_backup_time reads back: 0 gives 1970-01-01T00:00:00Z, twenty
// characters for present-day years, the width of the table's first column.
std::string format_backup_time(int64_t time) {
  const std::time_t seconds = static_cast<std::time_t>(time);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::optional<int64_t> parse_backup_time(const std::string& text) {
  std::tm parts{};
  int consumed = 0;
  // sscanf answers 6 even when the final Z is missing, but then %n is not reached and consumed
  // stays 0. Comparing it with the length therefore refuses a missing Z as well as any text after
  // it.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ%n", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &consumed) != 6 ||
      static_cast<size_t>(consumed) != text.size())
    return std::nullopt;
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return static_cast<int64_t>(::timegm(&parts));
}

// Units are powers of 1024: "512M" is 512 shifted left by 20, or 536,870,912. A number without a
// unit is bytes.
std::optional<uint64_t> parse_size(const std::string& text) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0)
    ++digits;
  // Eighteen digits always fit in 64 bits, so stoull below cannot throw for its range.
  if (digits == 0 || digits > 18) return std::nullopt;
  uint64_t value = std::stoull(text.substr(0, digits));
  std::string unit = text.substr(digits);
  if (unit == "B") unit.clear();
  // "KiB", "MiB" and the like shrink to their first letter; "MB" has two characters, is left alone
  // and is refused below.
  if (unit.size() == 3 && unit.compare(1, 2, "iB") == 0) unit.resize(1);
  int shift = 0;
  if (unit == "K" || unit == "k")
    shift = 10;
  else if (unit == "M")
    shift = 20;
  else if (unit == "G")
    shift = 30;
  else if (unit == "T")
    shift = 40;
  else if (!unit.empty())
    return std::nullopt;
  // Tested before the shift, which would drop the high bits without a sign. For T the largest
  // value is 16,777,215, so 16777216T is refused.
  if (value > (std::numeric_limits<uint64_t>::max() >> shift)) return std::nullopt;
  return value << shift;
}

// An empty text means that the option was not given, and the limit already in place stays.
void apply_limit_overrides(BackupLimits& limits, const std::string& days, const std::string& last,
                           const std::string& size) {
  const auto count = [](const std::string& text, const char* option) {
    // The digits are checked first because parse_size alone would accept a unit, and "3K" is no
    // count of days or backups.
    const std::optional<uint64_t> value =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })
            ? parse_size(text)
            : std::nullopt;
    // The cap of 2 to the power 40 keeps the value well inside int64_t for the cast below.
    if (!value || *value > uint64_t{1} << 40)
      throw RunError{kUsage,
                     std::string(option) + ": \"" + text + "\" is not a whole number, 0 or more",
                     "usage"};
    return static_cast<int64_t>(*value);
  };
  if (!days.empty()) limits.keep_days = count(days, "--keep-days");
  if (!last.empty()) limits.keep_last = count(last, "--keep-last");
  if (!size.empty()) {
    const std::optional<uint64_t> value = parse_size(size);
    if (!value)
      throw RunError{kUsage, "--keep-size: \"" + size + "\" is not a size (bytes, 512M, 1G)",
                     "usage"};
    limits.keep_size = *value;
  }
}

std::string config_file() {
  return xdg_folder("XDG_CONFIG_HOME", ".config") + "/qvflash/config.toml";
}

BackupLimits load_backup_limits() { return load_backup_limits(config_file()); }

// A file that is not there gives the default limits; one that is there but cannot be read or
// understood throws, so a prune does not run on defaults in place of what the user set.
BackupLimits load_backup_limits(const std::string& path) {
  BackupLimits limits;
  bool missing = false;
  const std::string text = read_text(path, &missing);
  if (missing) return limits;
  toml::table root;
  try {
    root = toml::parse(text, path);
  } catch (const toml::parse_error& error) {
    std::string description(error.description());
    // Line breaks in the parser's text are replaced to keep the error on one line.
    std::replace(description.begin(), description.end(), '\n', ' ');
    throw RunError{kFileError,
                   path + ":" + std::to_string(error.source().begin.line) + ": " + description,
                   "bad_config"};
  }
  const toml::node* section = root.get("backups");
  if (section == nullptr) return limits;
  // Always throws, so the code after a call to it may use the value or pointer just tested.
  const auto bad = [&](const toml::node& node, const std::string& what) {
    throw RunError{kFileError, path + ":" + std::to_string(node.source().begin.line) + ": " + what,
                   "bad_config"};
  };
  const toml::table* table = section->as_table();
  if (table == nullptr) bad(*section, "backups must be a table ([backups])");
  for (const auto& [key, node] : *table) {
    const std::string name(key.str());
    if (name == "keep_days" || name == "keep_last") {
      // value_exact does no conversion: 3.0 and "3" are both refused.
      const std::optional<int64_t> value = node.value_exact<int64_t>();
      if (!value || *value < 0) bad(node, "backups." + name + " must be a whole number, 0 or more");
      (name == "keep_days" ? limits.keep_days : limits.keep_last) = *value;
    } else if (name == "keep_size") {
      // An integer is taken as bytes and a string goes through parse_size. A negative integer
      // fails the first test and is no string either, so value stays empty and the key is refused.
      std::optional<uint64_t> value;
      if (const std::optional<int64_t> number = node.value_exact<int64_t>(); number && *number >= 0)
        value = static_cast<uint64_t>(*number);
      else if (const std::optional<std::string> size = node.value_exact<std::string>())
        value = parse_size(*size);
      if (!value)
        bad(node, "backups.keep_size must be bytes, or a size such as \"512M\" or \"1G\"");
      limits.keep_size = *value;
    } else {
      // An unknown key is an error so that a misspelt limit does not go unnoticed while the
      // default applies.
      bad(node, "unknown key \"" + name + "\" in [backups] (keep_days, keep_last, keep_size)");
    }
  }
  return limits;
}

// Deletes nothing: it returns the positions to remove, in ascending order, from records given
// oldest first. The first pass drops what is both past the age limit and outside the newest
// keep_last; the second drops the oldest of the rest until the size fits, whatever their age or
// rank. Digests in keep survive both, so the total may stay above keep_size.
std::vector<size_t> select_for_pruning(const std::vector<BackupRecord>& records,
                                       const BackupLimits& limits,
                                       const std::set<std::string>& keep, int64_t now) {
  // A record without a digest cannot be matched with keep, which is why prune_locked has old files
  // digested when a journal names any.
  const auto kept = [&](const BackupRecord& record) {
    return !record.sha256.empty() && keep.count(record.sha256) != 0;
  };
  std::vector<bool> removed(records.size(), false);
  const int64_t age = age_limit_seconds(limits);
  std::unordered_map<std::string, int64_t> newer;  // per board and chip, seen so far
  for (size_t i = records.size(); i-- > 0;) {
    const BackupRecord& record = records[i];
    // The newest of a board and chip gets rank 0, so keep_last 2 holds ranks 0 and 1. Records held
    // by keep take up a rank too.
    const int64_t rank = newer[board_chip_key(record)]++;
    // A backup whose age equals the limit exactly is no longer young; one dated in the future
    // gives a negative difference and is.
    const bool young = now - record.time < age;
    removed[i] = !kept(record) && !young && rank >= limits.keep_last;
  }

  // The size: each file once, however many runs share it.
  std::unordered_map<std::string, int> users;
  uint64_t total = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (removed[i]) continue;
    // users ends up with the number of remaining records per file, and the first of them adds the
    // file's size.
    if (users[records[i].path]++ == 0) total += records[i].size;
  }
  // Space is freed only when the last record of a file goes. With two runs sharing a 4-byte file,
  // then one of another 4-byte file, and a limit of 4, the total is 8: removing the first frees
  // nothing, removing the second frees 4, and the loop stops.
  for (size_t i = 0; i < records.size() && total > limits.keep_size; ++i) {
    if (removed[i] || kept(records[i])) continue;
    removed[i] = true;
    if (--users[records[i].path] == 0) total -= records[i].size;
  }

  std::vector<size_t> chosen;
  for (size_t i = 0; i < records.size(); ++i)
    if (removed[i]) chosen.push_back(i);
  return chosen;
}

BackupStore::BackupStore(std::string folder) : folder_(std::move(folder)) {}

// Takes the lock and gives it up at once, so it shows that the store could be locked but reserves
// nothing; a later add may still have to wait.
void BackupStore::wait_until_free() { FolderLock lock(folder_, lock_limit_, waiting_); }

// The image goes to the disk before its index line, so no line names an image that was not stored.
// If appending the line fails, the file remains and records() lists it as unlisted.
BackupStore::Added BackupStore::add(BackupRecord record, std::span<const uint8_t> data) {
  // Only the form of the digest is checked. It is not computed from data here, so the caller must
  // pass the one that belongs to these bytes.
  if (!is_digest(record.sha256))
    throw RunError{kFileError, folder_ + ": a backup without its digest", "file_error"};
  FolderLock lock(folder_, lock_limit_, waiting_);
  Added added;
  added.path = folder_ + "/" + record.sha256 + ".bin";
  record.size = data.size();
  // Named by its digest, a file of that name should hold these bytes already; it is
  // compared all the same (a read, no write), since the chip is about to be erased on the
  // strength of it and a file damaged since it was stored would leave no true backup.
  if (!holds(added.path, data)) {
    replace_file(folder_, added.path, reinterpret_cast<const char*>(data.data()), data.size(),
                 true);
    added.written = true;
  }

  const std::string index = folder_ + "/" + kIndexName;
  // Read access is needed as well, for the look at the last byte below. O_APPEND puts each write
  // at the end of the file.
  const int fd = ::open(index.c_str(),
                        O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW, 0644);
  if (fd < 0) fail(index, "cannot be opened (" + reason() + ")");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0) fail(index, "cannot be read (" + reason() + ")");
  if (!S_ISREG(info.st_mode)) fail(index, "is not a regular file");
  // The length before this line serves three ends: taking a failed write back, telling whether the
  // index is new, and matching the summary.
  const off_t before = info.st_size;
  std::string line = record_line(record).dump() + "\n";
  // A line cut short by an earlier version must not swallow this one.
  char last = '\n';
  // The added line break becomes part of line, so the length used for the summary counts it too.
  if (before > 0 && ::pread(fd, &last, 1, before - 1) == 1 && last != '\n') line.insert(0, "\n");
  try {
    write_all(fd, line.data(), line.size(), index);
    if (::fdatasync(fd) != 0) fail(index, "cannot be written (" + reason() + ")");
  } catch (const RunError&) {
    // The line is there whole or not at all: what was written of it is taken back.
    if (::ftruncate(fd, before) != 0) {
      // Nothing more can be done; the reader skips a line that does not parse.
    }
    throw;
  }
  // An index that was empty may have just been created, and its name lasts only once the folder is
  // flushed.
  if (before == 0) sync_folder(folder_);

  // The fast check's summary follows the index, when it was current before this line.
  const std::string summary_path = folder_ + "/" + kSummaryName;
  // A summary for any other length did not describe the index as it was, so it is left alone
  // instead of being brought forward from a wrong start.
  if (std::optional<Summary> summary = read_summary(summary_path);
      summary && summary->index_bytes == static_cast<uint64_t>(before)) {
    summary->index_bytes = static_cast<uint64_t>(before) + line.size();
    if (added.written) summary->bytes += data.size();
    std::vector<int64_t>& recent = summary->recent[board_chip_key(record)];
    // Keeps the list newest first even when the clock has gone back: 200 goes between 300 and 100.
    // With keep_last 2 the loop below then drops 100 and brings due to 100 plus the age limit if
    // that is earlier. With keep_last 0 the new time itself is dropped.
    recent.insert(std::upper_bound(recent.begin(), recent.end(), record.time, std::greater<>()),
                  record.time);
    while (static_cast<int64_t>(recent.size()) > summary->limits.keep_last) {
      // Pushed out of the newest: from now on its age alone keeps it.
      summary->due =
          std::min(summary->due, add_saturated(recent.back(), age_limit_seconds(summary->limits)));
      recent.pop_back();
    }
    write_summary(folder_, *summary);
  }
  return added;
}

// Takes no lock. A prune replaces the index by a rename, so a listing beside it reads the old
// index or the new one whole. Digesting old files means reading each in full, so it is done only
// when asked for.
std::vector<BackupRecord> BackupStore::records(bool digest_old) {
  std::vector<BackupRecord> records;
  bool missing = false;
  const std::string text = read_text(folder_ + "/" + kIndexName, &missing, false);
  std::unordered_set<std::string> listed;
  std::unordered_map<std::string, std::optional<uint64_t>> sizes;  // per file, stat once
  size_t start = 0;
  // Every line is counted, including those that do not parse, because prune_locked finds its lines
  // again by this number.
  for (size_t line = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::optional<BackupRecord> record = parse_line(text.substr(start, end - start), folder_);
    start = end + 1;
    if (!record) continue;
    record->line = line;
    // Noted before the file is looked up, so the folder scan below does not list an indexed image
    // a second time.
    listed.insert(record->sha256);
    // Many runs can name one file, so it is looked up once. The entry starts as an empty optional
    // and stays so when the file is gone.
    auto [size, fresh] = sizes.try_emplace(record->path);
    if (fresh) {
      bool exists = false;
      const uint64_t bytes = file_size(record->path, &exists);
      if (exists) size->second = bytes;
    }
    if (!size->second) continue;  // its file is gone: nothing to list or restore
    // The size on the disk takes the place of the one in the index, since it is what a removal
    // would free.
    record->size = *size->second;
    records.push_back(std::move(*record));
  }

  std::vector<BackupRecord> others;
  DIR* dir = ::opendir(folder_.c_str());
  // A store never made (a dry run makes no folder) holds nothing.
  if (dir == nullptr && errno == ENOENT) return records;
  if (dir == nullptr) fail(folder_, "cannot be read (" + reason() + ")");
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    std::optional<BackupRecord> record;
    // 64 digest characters and the four of ".bin" make 68.
    if (name.size() == 68 && name.compare(64, 4, ".bin") == 0 && is_digest(name.substr(0, 64))) {
      if (listed.count(name.substr(0, 64)) != 0) continue;
      record.emplace();
      record->sha256 = name.substr(0, 64);
      record->origin = BackupOrigin::unlisted;
    } else {
      record = parse_old_name(name);
      if (!record) continue;
    }
    record->path = folder_ + "/" + name;
    struct stat info;
    if (::stat(record->path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    record->size = static_cast<uint64_t>(info.st_size);
    // An old name carries its own time; a file named only by its digest has nothing better than
    // its modification time.
    if (record->origin == BackupOrigin::unlisted) record->time = info.st_mtime;
    others.push_back(std::move(*record));
  }
  ::closedir(dir);
  // readdir gives no fixed order, so equal times are settled by path to make each listing come out
  // alike.
  std::sort(others.begin(), others.end(), [](const BackupRecord& a, const BackupRecord& b) {
    return a.time != b.time ? a.time < b.time : a.path < b.path;
  });
  if (digest_old) {
    for (BackupRecord& record : others) {
      if (!record.sha256.empty()) continue;
      bool too_large = false;
      try {
        record.sha256 = qvflash::sha256_hex(read_image(record.path, uint64_t{1} << 32, &too_large));
      } catch (const RunError&) {
        // An empty or unreadable old file has no digest; it is listed without one.
      }
    }
  }
  std::vector<BackupRecord> merged;
  merged.reserve(records.size() + others.size());
  // On equal times std::merge takes from its first range first, so indexed records come before the
  // others.
  std::merge(records.begin(), records.end(), others.begin(), others.end(),
             std::back_inserter(merged),
             [](const BackupRecord& a, const BackupRecord& b) { return a.time < b.time; });
  return merged;
}

PruneResult BackupStore::prune(const BackupLimits& limits, const std::set<std::string>& keep,
                               bool dry_run, int64_t now) {
  FolderLock lock(folder_, lock_limit_, waiting_);
  return prune_locked(limits, keep, dry_run, now);
}

PruneResult BackupStore::prune_if_due(const BackupLimits& limits, const std::set<std::string>& keep,
                                      int64_t now) {
  FolderLock lock(folder_, lock_limit_, waiting_);
  const std::optional<Summary> summary = read_summary(folder_ + "/" + kSummaryName);
  struct stat info;
  // A missing index counts as length 0, the same value prune_locked stores in that case.
  const uint64_t index_bytes =
      ::stat((folder_ + "/" + kIndexName).c_str(), &info) == 0 ? info.st_size : 0;
  // With the index and the limits unchanged, a backup can fall due only by time reaching due or by
  // the total passing keep_size. This path reads neither the index nor the journals, and the
  // result comes back without checked being set.
  if (summary && summary->index_bytes == index_bytes && summary->limits == limits &&
      now < summary->due && summary->bytes <= limits.keep_size)
    return PruneResult{};
  return prune_locked(limits, keep, false, now);
}

// The caller must hold the folder's lock; taking it here as well would wait on the caller's own.
PruneResult BackupStore::prune_locked(const BackupLimits& limits,
                                      const std::set<std::string>& keep_given, bool dry_run,
                                      int64_t now) {
  PruneResult result;
  result.checked = true;
  const std::optional<std::set<std::string>> journals = journal_needs();
  // An unreadable journal might name any backup, so nothing at all is removed and held carries the
  // reason.
  if (!journals) {
    result.held = qvflash::journal_folder() + ": a journal cannot be read; no backup is removed";
    return result;
  }
  std::set<std::string> keep = keep_given;
  keep.insert(journals->begin(), journals->end());

  // Old files need digests only when there are journal digests to compare them with, which spares
  // reading them otherwise.
  std::vector<BackupRecord> records = this->records(!journals->empty());
  const std::vector<size_t> chosen = select_for_pruning(records, limits, keep, now);
  std::vector<bool> removed(records.size(), false);
  for (size_t i : chosen) removed[i] = true;

  std::vector<BackupRecord> remaining;
  std::unordered_set<std::string> still_named;
  bool index_changes = false;
  for (size_t i = 0; i < records.size(); ++i) {
    if (removed[i]) {
      result.removed.push_back(records[i]);
      // Removing a file that no line names leaves the index as it is, so only indexed records call
      // for a rewrite.
      index_changes = index_changes || records[i].origin == BackupOrigin::index;
    } else {
      still_named.insert(records[i].path);
      remaining.push_back(records[i]);
    }
  }
  std::unordered_set<std::string> deleted;
  for (const BackupRecord& record : result.removed) {
    // A file goes only when no remaining record names it, and it is counted once even if several
    // removed runs shared it.
    if (still_named.count(record.path) != 0 || !deleted.insert(record.path).second) continue;
    result.files.push_back(record.path);
    result.freed += record.size;
  }
  // A dry run returns the same result as a real one would, with nothing on the disk changed.
  if (dry_run) return result;

  const std::string index = folder_ + "/" + kIndexName;
  // The index is replaced before any file is deleted. A run that stops in between leaves files
  // that records() still lists as unlisted, not lines whose files have gone.
  if (index_changes) {
    // The lines that stay, as they were (those that do not parse too: they are not this
    // tool's to throw away), in a new index renamed over the old.
    std::unordered_set<size_t> kept_lines;
    for (const BackupRecord& record : remaining)
      if (record.origin == BackupOrigin::index) kept_lines.insert(record.line);
    bool missing = false;
    // The lock is still held, so this is the text that records() numbered and the line numbers
    // match.
    const std::string text = read_text(index, &missing, false);
    std::string kept_text;
    size_t start = 0;
    for (size_t line = 0; start < text.size(); ++line) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string content = text.substr(start, end - start);
      start = end + 1;
      // A line of a backup stays if it is kept; one whose file is gone goes with it.
      const bool backup_line = parse_line(content, folder_).has_value();
      // The condition picks its test by kind: a backup's line stays if its number was kept, any
      // other line stays unless it is empty.
      if (backup_line ? kept_lines.count(line) != 0 : !content.empty()) kept_text += content + "\n";
    }
    replace_file(folder_, index, kept_text.data(), kept_text.size(), true);
  }
  for (const std::string& path : result.files) {
    // A file already gone counts as removed; any other failure ends the prune before the summary
    // is written.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      fail(path, "cannot be removed (" + reason() + ")");
  }
  struct stat info;
  // Measured after the rewrite, because the summary is valid only for the index as it now stands.
  const uint64_t index_bytes = ::stat(index.c_str(), &info) == 0 ? info.st_size : 0;
  write_summary(folder_, summarize(remaining, limits, keep, index_bytes));
  return result;
}

// Fills in the report and returns the exit status, the same number it stores there. A RunError
// from any step below ends in the handler, and parts of the report already filled in stay.
int run_backups(const Options& options, Console& console, Json& report) {
  report["command"] = "backups";
  const bool prune = options.action == "prune";
  try {
    // Only a prune that removes may need the folder made; a listing leaves no trace.
    const std::string folder = backup_folder(prune && !options.dry_run);
    report["folder"] = folder;
    BackupStore store(folder);
    store.on_wait([&] { console.note("waiting for the backup store: another process holds it"); });
    if (prune) {
      BackupLimits limits = load_backup_limits();
      apply_limit_overrides(limits, options.keep_days, options.keep_last, options.keep_size);
      struct stat info;
      // A missing folder, as on a dry run before any backup, gives an empty result, since the lock
      // could not be taken on it. The empty keep set still protects what unfinished journals need:
      // prune_locked adds those digests itself.
      const PruneResult result = ::stat(folder.c_str(), &info) != 0 && errno == ENOENT
                                     ? PruneResult{}
                                     : store.prune(limits, {}, options.dry_run, std::time(nullptr));
      report["prune"] = {{"dry_run", options.dry_run},
                         {"limits",
                          {{"keep_days", limits.keep_days},
                           {"keep_last", limits.keep_last},
                           {"keep_size", limits.keep_size}}},
                         {"removed", backup_list(result.removed)},
                         {"files", result.files},
                         {"freed", result.freed}};
      if (!result.held.empty()) {
        report["prune"]["held"] = result.held;
        console.note(result.held);
      }
    }
    // Read after the prune, so the list shows what is left; after a dry run it still holds the
    // backups reported as removable.
    const std::vector<BackupRecord> records = store.records(true);
    report["backups"] = backup_list(records);
    // Runs that share an image count as one file, so the number and the total describe the disk
    // and not the index.
    std::unordered_set<std::string> counted;
    uint64_t total = 0;
    for (const BackupRecord& record : records)
      if (counted.insert(record.path).second) total += record.size;
    report["files"] = counted.size();
    report["total_size"] = total;
    report["result"] = "ok";
    report["exit_status"] = kSuccess;
    return kSuccess;
  } catch (const RunError& error) {
    report["result"] = "failed";
    report["error"] = error.message;
    // The status and the error's own code go in together, so the report's error code and its exit
    // status come from the same error.
    report["error_code"] = error_code_of(error.status, error.code);
    report["exit_status"] = error.status;
    console.error(error.message);
    return error.status;
  }
}

}  // namespace qvcli
