// Files of the command line: images read whole, outputs that appear whole or not at
// all, and the backup folder. Every refusal is a RunError of status kFileError whose
// line names the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/status.h"

namespace qvcli {

// The whole of a regular file, at most limit bytes (more than any chip holds). An empty
// file, a file that is not a regular file and a file longer than limit are refused
// (RunError, kFileError); too_large tells the last apart.
std::vector<uint8_t> read_image(const std::string& path, uint64_t limit, bool* too_large);

// Thrown when stop was set while the data was going out.
struct Interrupted {};

// Writes data to path: into a new file beside it, then renamed over the name, so that
// the file appears whole or not at all. An existing regular file is kept unless
// overwrite; a symbolic link to one is refused, never replaced by a file. A character
// device or a FIFO (also through a link) is written in place, and a name of one of this
// process's descriptors (/dev/stdout, /dev/fd/N) through that descriptor; "-" writes to
// standard output. stop, when set, ends the writing with Interrupted.
void write_whole_file(const std::string& path, std::span<const uint8_t> data, bool overwrite,
                      const std::atomic<bool>* stop = nullptr);

// $XDG_STATE_HOME/qvflash/backups (default ~/.local/state/qvflash/backups), created
// when missing.
std::string backup_folder();

// A new file in the backup folder for this board and chip, named by the UTC time:
// board0-BFB7-20261216T154301Z.bin (with -2, -3 ... when that name is taken).
std::string write_backup(int board_index, uint32_t chip_id, std::span<const uint8_t> data);

}  // namespace qvcli
