// The backup store: every chip saved before an erase or a program, kept once per
// content. A folder ($XDG_STATE_HOME/qvflash/backups) holds <sha256>.bin files and
// index.jsonl, one JSON line a backup run (time, board, label, chip, size, digest, the
// run's command and image). The files of earlier versions, board0-BFB7-<time>.bin, stay
// where they are and are listed, restored and pruned beside the store's own.
//
// A limit keeps the folder from filling a station's disk: every backup of the last
// keep_days days, and at least the keep_last newest of each board and chip, but never
// more than keep_size bytes in all, the oldest out first. Pruning never removes a backup
// the current run made or writes back, nor one that an unfinished write's journal names
// (its backup, and a restore's source).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "board/flash/journal.h"
#include "cli/json.h"

namespace qvcli {

struct Options;
class Console;

struct BackupLimits {
  int64_t keep_days = 30;
  int64_t keep_last = 10;
  uint64_t keep_size = uint64_t{1} << 30;
  bool operator==(const BackupLimits&) const = default;
};

// The limits of $XDG_CONFIG_HOME/qvflash/config.toml (default ~/.config/...), table
// [backups]: keep_days, keep_last, keep_size (bytes, or text such as "512M"). A missing
// file gives the defaults; a bad one, and one that cannot be read or is no regular file
// (a folder, a FIFO), throws RunError (kFileError) with file, line and reason.
BackupLimits load_backup_limits();
BackupLimits load_backup_limits(const std::string& path);
std::string config_file();

// "1G", "512M", "64K", "1000": bytes; nullopt when the text is no size.
std::optional<uint64_t> parse_size(const std::string& text);

// A run's --keep-days, --keep-last and --keep-size over limits (an empty text leaves its
// limit as it is); a bad one throws RunError (kUsage).
void apply_limit_overrides(BackupLimits& limits, const std::string& days, const std::string& last,
                           const std::string& size);

enum class BackupOrigin {
  index,     // a line of index.jsonl, its file <sha256>.bin
  old_name,  // board0-BFB7-20261216T154301Z.bin of an earlier version
  unlisted,  // a <sha256>.bin no line names (its line was never written)
  file,      // a file named on the command line, outside the store
};

struct BackupRecord {
  int64_t time = 0;  // seconds since 1970, UTC
  int board = -1;    // -1: not known
  std::string label;
  std::string chip_id;  // "BFB7"; empty: not known
  uint64_t size = 0;
  std::string sha256;  // of the contents; empty for an old-named file not yet digested
  std::string command;
  std::string image_sha256;  // empty: the run had no image
  // Where the run was to change the chip (nullopt: not said, a line of an earlier
  // version); a restore of this backup with nothing else to go by takes every other
  // byte as the chip's own still.
  std::optional<std::vector<qvflash::WrittenRange>> written;
  // Taken of a chip with an unfinished write on it: never the board's newest for a
  // restore that names no backup.
  bool half_written = false;
  std::string path;  // the file
  BackupOrigin origin = BackupOrigin::index;
  size_t line = 0;  // of the index, counted from 0, for a record of the index
};

struct PruneResult {
  std::vector<BackupRecord> removed;  // the runs taken out of the list, oldest first
  std::vector<std::string> files;     // the files deleted (or that would be)
  uint64_t freed = 0;                 // their bytes
  bool checked = false;               // false: nothing could be due, the list was not read
  std::string held;                   // why nothing was removed although it may be due
};

// Which of records (oldest first) the limits take out, as indexes into records. A record
// whose digest is in keep is never chosen; its file still counts towards keep_size.
std::vector<size_t> select_for_pruning(const std::vector<BackupRecord>& records,
                                       const BackupLimits& limits,
                                       const std::set<std::string>& keep, int64_t now);

// How long a run waits for the store's lock before it gives up: the store's own users
// hold it for one backup or one prune, seconds on the slowest disk.
constexpr std::chrono::milliseconds kStoreLockLimit{60'000};

class BackupStore {
 public:
  // The folder must exist (backup_folder() makes it), except for records().
  explicit BackupStore(std::string folder);

  const std::string& folder() const { return folder_; }

  // Every wait for the lock ends after limit (RunError kFileError, "store_locked") or
  // when g_stop is set (RunError kInterrupted); waiting is called once when one begins.
  void set_lock_limit(std::chrono::milliseconds limit) { lock_limit_ = limit; }
  void on_wait(std::function<void()> waiting) { waiting_ = std::move(waiting); }
  // Returns once no other process holds the lock (taken and given back), as above.
  void wait_until_free();

  struct Added {
    std::string path;
    bool written = false;  // false: the same contents were stored already
  };
  // Stores data under its digest (record.sha256, which the caller has computed) unless
  // the store holds it, then appends record's line to the index. Both are on the disk
  // when it returns; a failure throws RunError (kFileError) and leaves no line.
  Added add(BackupRecord record, std::span<const uint8_t> data);

  // Every backup, oldest first: the index's lines, then the old-named and unlisted
  // files by their time. digest_old computes the digests of old-named files.
  std::vector<BackupRecord> records(bool digest_old);

  // Applies limits now (dry_run: only says what would go). keep: digests to keep besides
  // the journals' (the current run's backup).
  PruneResult prune(const BackupLimits& limits, const std::set<std::string>& keep, bool dry_run,
                    int64_t now);
  // The same at the end of a run that made a backup, but without reading the index when
  // nothing can be due: a station's index of thousands of lines costs no time then.
  PruneResult prune_if_due(const BackupLimits& limits, const std::set<std::string>& keep,
                           int64_t now);

 private:
  PruneResult prune_locked(const BackupLimits& limits, const std::set<std::string>& keep,
                           bool dry_run, int64_t now);

  std::string folder_;
  std::chrono::milliseconds lock_limit_ = kStoreLockLimit;
  std::function<void()> waiting_;
};

// The backup that restore writes: wanted is empty (the newest of this board and chip),
// a file, or a digest or the start of one (at least 6 hex digits). records as
// BackupStore::records(true) gives them. Without a record, status and error say why: 4
// when there is none, 2 when the digest's start fits several.
struct BackupChoice {
  std::optional<BackupRecord> record;
  int status = 0;
  std::string error;
  std::string code;  // the report's error_code: no_backup or ambiguous_digest
};
BackupChoice choose_backup(const std::vector<BackupRecord>& records, const std::string& wanted,
                           int board, const std::string& chip_id, const std::string& folder);

// The list of backups, newest first, as the report and the table give it: each with
// "runs", how many backups share its file.
Json backup_list(const std::vector<BackupRecord>& records);
// The table of backup_list for a human: time, board, label, chip, size, digest, runs.
std::string backup_table(const Json& list);

// backups: the list, newest first; backups prune [--dry-run]: the limit applied now.
int run_backups(const Options& options, Console& console, Json& report);

// The UTC time of an index line, 2026-12-16T15:43:01Z, and back (nullopt when not one).
std::string format_backup_time(int64_t time);
std::optional<int64_t> parse_backup_time(const std::string& text);

}  // namespace qvcli
