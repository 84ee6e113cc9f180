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

// The backups (their SHA-256) that the journals in folder name: a store that removes
// backups must keep these, since finishing such a write may need them. A journal that
// cannot be read may name any backup, so the answer is then nullopt: remove none.
std::optional<std::set<std::string>> journal_backups(const std::string& folder);

}  // namespace qvflash
