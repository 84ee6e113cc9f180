// Files of the command line: images read whole, outputs that appear whole or not at
// all, and the backup folder. Every refusal is a RunError of status kFileError whose
// line names the file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "cli/status.h"

namespace qvcli {

// No chip of this family is larger; an image beyond it is refused before it is read
// whole into memory.
constexpr uint64_t kLargestImage = 16u << 20;

// The whole of a regular file, at most limit bytes (more than any chip holds). An empty
// file, a file that is not a regular file and a file longer than limit are refused
// (RunError, kFileError); too_large tells the last apart. "-" reads standard input to
// its end (a pipe or a file, not a terminal), with the same refusals.
std::vector<uint8_t> read_image(const std::string& path, uint64_t limit, bool* too_large);

// Refuses, as read_image would, an image that cannot be opened or is not a regular
// file, without reading it: a check before any board is opened or worker started.
void check_image_readable(const std::string& path);

// Refuses, as write_whole_file would, an output it could not write (a folder, an
// existing file without overwrite, a folder that is missing or not writable), before
// the chip is read. "-" and devices pass.
void check_output(const std::string& path, bool overwrite);

// The folder and every missing folder above it, made as mkdir -p makes them (mode
// before the umask); refuses a path that is there but no folder.
void make_folder(const std::string& folder, mode_t mode);

// The name an image goes by in messages: "standard input" for "-", else its path.
std::string image_name(const std::string& path);

// A several-board run's image (a file or "-"): the bytes read once by the parent become
// its standard input as a file in memory, which each worker opens anew as its own (through the
// parent's /proc/PID/fd/0, as it is spawned) so that every worker reads all of it from
// the start.
void hand_on_standard_input(std::span<const uint8_t> data);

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
// when missing unless !create (a dry run, a listing: they leave no folder behind).
std::string backup_folder(bool create = true);

}  // namespace qvcli
