// The unfinished write. Before a write erases anything it saves, for its board and chip,
// the chip's own bytes that the erases take away and that the write must program back
// (the bytes beyond the image in each erased sector), with the image's digest, the plan
// and the backup's digest. The file is made durable before the first erase (written
// beside, flushed, renamed, the folder flushed) and removed once the final verify has
// passed. A write that is cut short by a signal, a power cut, a board that goes or a
// worker that is ended leaves it behind; the next write of the same image finds it and
// puts those bytes back, and restore finishes it from the backup.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace qvflash {

// A journal that cannot be written, read or removed; message names the file.
struct JournalError {
  std::string message;
};

// Bytes of the chip as they were, from start on.
struct KeptRange {
  uint32_t start = 0;
  std::vector<uint8_t> bytes;

  uint32_t end() const { return start + static_cast<uint32_t>(bytes.size()); }
};

// Addresses [start, end) of the chip.
struct WrittenRange {
  uint32_t start = 0;
  uint32_t end = 0;

  bool operator==(const WrittenRange&) const = default;
};

// A write of another image that a write was forced past, left unfinished: what it was
// and where it puts its bytes.
struct UnfinishedWrite {
  std::string command;
  std::string image_path;
  std::string image_sha256;
  std::string source_sha256;
  std::vector<WrittenRange> written;
};

struct Journal {
  int board = 0;         // the board's index, as the window numbers its buttons
  uint16_t chip_id = 0;  // manufacturer * 256 + device
  uint32_t chip_size = 0;
  std::string created;  // UTC, 2026-12-16T15:43:01Z
  std::string image_path;
  uint32_t image_size = 0;
  std::string image_sha256;  // empty for an erase of a region, which has no image
  // Where the write puts bytes of its own (the image's, a region's 0xFF), in address
  // order: the same image elsewhere is another write. A journal of an earlier version,
  // which wrote images from address 0 only, reads as [0, image_size).
  std::vector<WrittenRange> written;
  std::optional<std::string> backup_sha256;  // null: the write ran with --no-backup
  std::string backup_path;                   // empty without a backup
  // What wrote: write, erase or restore (empty in a journal of an earlier version).
  std::string command;
  // A restore's: the backup it writes back (its image_sha256 too), which a store that
  // prunes must keep while the restore is unfinished.
  std::string source_sha256;
  // The SHA-256 of the chip's bytes that the write neither erases nor programs (every
  // address outside written and kept, in address order), as they were: the chip the
  // journal was made on still holds them. Empty in a journal of an earlier version.
  std::string untouched_sha256;
  // While a write forced past an unfinished write of another image goes on: that one,
  // whose journal this write leaves behind once it is done.
  std::optional<UnfinishedWrite> unfinished;
  // That journal, left behind: the digest of the image written over it. Its own bytes
  // may hold that image's, so they tell nothing of the chip.
  std::string left_by;
  // The plan as it was carried out: one chip erase, or these sectors.
  bool chip_erase = false;
  uint32_t sector_size = 0;
  std::vector<uint32_t> erase_sectors;
  // What the erases take away and the write puts back, in address order, none
  // overlapping another.
  std::vector<KeptRange> kept;

  uint64_t kept_bytes() const;
  // The chip's own bytes: every byte the journal keeps, written over chip.
  void put_back_into(std::span<uint8_t> chip) const;
  // The ranges kept, as 0x01000-0x01FFF, 0x03000-0x03FFF (inclusive ends).
  std::string ranges_text() const;
};

// The SHA-256 of chip's bytes at the addresses that journal neither writes nor keeps,
// in address order: its untouched_sha256 when chip is the chip as it was.
std::string untouched_digest(const Journal& journal, std::span<const uint8_t> chip);

// A byte of chip (the whole chip as read now) that the write of journal cannot have
// left there, so that chip is not the one it was made on.
struct ForeignByte {
  uint32_t address = 0;
  uint8_t found = 0;
  std::string could_be;  // what the byte could hold there: "0x5A or 0xFF"
  uint64_t count = 0;    // such bytes in all
};
// Checks every byte: a kept one holds its kept value or 0xFF (erased); one of the
// write's own, when reference (the backup the journal names) and target (the chip as
// the write leaves it) are both known, holds reference's, target's, both ANDed, or
// 0xFF in an erased sector; any other matches untouched_sha256 (else reference). The
// first such byte, or nullopt. untouched is set when only the digest told them apart.
std::optional<ForeignByte> foreign_byte(const Journal& journal, std::span<const uint8_t> chip,
                                        std::span<const uint8_t> reference,
                                        std::span<const uint8_t> target, bool* untouched = nullptr);

// The bytes of original (the chip as it was) that erasing [start, end) loses beyond the
// image: [max(start, image_size), end), added to kept and merged with what it holds.
void keep_range(std::vector<KeptRange>& kept, std::span<const uint8_t> original,
                uint32_t image_size, uint32_t start, uint32_t end);

// $XDG_STATE_HOME/qvflash/journals (default ~/.local/state/qvflash/journals); not
// created here.
std::string journal_folder();
// The journal of one board and chip in folder: board0-BFB7.json.
std::string journal_path(const std::string& folder, int board, uint16_t chip_id);

// Durable: in a new file beside path, flushed, renamed over path, the folder flushed.
// The folder is created when missing. A journal there before stays whole until the new
// one has replaced it.
void save_journal(const std::string& path, const Journal& journal);
// The journal at path; nothing when there is none. A file that cannot be read or is not
// a whole journal of this format throws.
std::optional<Journal> load_journal(const std::string& path);
// Removes it, the folder flushed; a journal already gone is no error.
void remove_journal(const std::string& path);

// Every journal in folder (a missing folder holds none). unreadable takes the paths of
// files named as journals that cannot be read, which a caller that deletes anything a
// journal may name must treat as naming everything.
std::vector<Journal> pending_journals(const std::string& folder,
                                      std::vector<std::string>* unreadable = nullptr);

// The backups (their SHA-256) that the journals in folder name (a write's backup, a
// restore's source and backup): a store that removes
// backups must keep these, since finishing such a write may need them. A journal that
// cannot be read may name any backup, so the answer is then nullopt: remove none.
std::optional<std::set<std::string>> journal_backups(const std::string& folder);

}  // namespace qvflash
