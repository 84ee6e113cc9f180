/*
 * Builds the JSON pieces that describe a run and appends one line for each report it is given to a
 * log file. The chip and file descriptions are filled in as record structs and become Json on
 * return. The log takes two calls in order: open_log checks the path and hands back a descriptor,
 * then append_log writes to it and leaves it open for the next line.
 */
#include "cli/report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/clock.h"
#include "cli/records.h"

namespace qvcli {

std::string hex(uint32_t value, int digits) {
  // Eight hex digits hold any 32-bit value, so only a digits above 15 would be cut here; 0x1F with
  // digits 4 gives "001F".
  char text[16];
  std::snprintf(text, sizeof(text), "%0*X", digits, value);
  return text;
}

Json chip_record(const BoardIdentity& identity, uint64_t size_given) {
  ChipRecord chip;
  chip.id = hex(identity.chip_id, 4);
  chip.known = identity.chip != nullptr;
  if (identity.chip != nullptr) {
    chip.name = identity.chip->name;
    chip.size = identity.chip->size;
    chip.sector_size = identity.chip->sector_size;
  } else if (size_given != 0) {
    // Used only for an unknown chip: a known one keeps its own size, whatever was given.
    chip.size = size_given;
  }
  return chip;
}

Json file_record(const std::string& path, std::span<const uint8_t> data,
                 const std::string& sha256) {
  return FileRecord{.path = path, .size = data.size(), .sha256 = sha256};
}

std::string station_name(const std::string& given) {
  if (!given.empty()) return given;
  // Zero-filled and offered one byte short, so the name ends in a null even when the host's name
  // is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof(host) - 1) != 0) return "";
  return host;
}

Json with_header(const Json& report, const std::string& station) {
  Json out = {{"schema", kReportSchema}, {"version", kVersion}, {"station", station}};
  // A field of the report replaces a header field of the same name.
  for (const auto& [key, value] : report.items()) out[key] = value;
  return out;
}

int open_log(const std::string& path, std::string& problem) {
  struct stat info;
  // A failed stat passes: the file may not exist yet, and the open below creates it or reports the
  // error.
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    problem = path + ": the log is not a regular file";
    return -1;
  }
  // O_NONBLOCK: a FIFO put there after the check does not hold the tool at the open.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    problem = path + ": the log cannot be opened (" + std::strerror(errno) + ")";
    return -1;
  }
  // Asked of the descriptor, since the path may name something else by now than it did at the
  // stat.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    problem = path + ": the log is not a regular file";
    return -1;
  }
  return fd;
}

bool append_log(int fd, const std::string& path, const std::string& station, const Json& board) {
  const bool has_chip = board.contains("chip") && board["chip"].is_object();
  Json line = {{"schema", kReportSchema},
               {"version", kVersion},
               {"time", utc_time(false)},
               {"station", station},
               {"command", board.value("command", "")},
               {"board", board.value("board", Json::object())},
               {"chip", has_chip ? board["chip"] : Json(nullptr)},
               {"image", board.contains("image") ? board["image"] : Json(nullptr)},
               {"backup", board.contains("backup") ? board["backup"] : Json(nullptr)},
               {"steps", board.value("steps", Json::array())},
               {"result", board.value("result", "failed")},
               {"exit_status", board.value("exit_status", 0)}};
  if (board.contains("boards")) line["boards"] = board["boards"];  // list's search
  if (board.contains("error")) {
    line["error"] = board["error"];
    line["error_code"] = board.value("error_code", "failed");
  }
  const std::string text = json_text(line) + "\n";
  ::flock(fd, LOCK_EX);
  struct stat info;
  // Taken after the lock, as the length to cut back to; -1 means unknown, and then nothing is cut.
  const off_t before = ::fstat(fd, &info) == 0 ? info.st_size : -1;
  size_t done = 0;
  // Kept apart from errno, which the calls after the loop may change before the message is made.
  int error = 0;
  while (done < text.size()) {
    // A short write goes on where it stopped: after 120 of 300 bytes, the next call offers the
    // last 180.
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of 0 bytes sets no errno, so it is reported as a full disk and ends the loop.
      error = written < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(written);
  }
  // A part of a line would make the next line unreadable too: it goes again.
  if (error != 0 && done > 0 && before >= 0 && ::ftruncate(fd, before) != 0) error = errno;
  ::flock(fd, LOCK_UN);
  if (error == 0) return true;
  std::fprintf(stderr, "qvflash-cli: %s: the log cannot be written (%s)\n", path.c_str(),
               std::strerror(error));
  return false;
}

}  // namespace qvcli
