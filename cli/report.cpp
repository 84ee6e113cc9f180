#include "cli/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/clock.h"
#include "cli/console.h"

namespace qvcli {

std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "%0*X", digits, value);
  return text;
}

Json chip_record(const BoardIdentity& identity, uint64_t size_given) {
  Json chip = {{"id", hex(identity.chip_id, 4)}, {"known", identity.chip != nullptr}};
  if (identity.chip != nullptr) {
    chip["name"] = identity.chip->name;
    chip["size"] = identity.chip->size;
    chip["sector_size"] = identity.chip->sector_size;
  } else if (size_given != 0) {
    chip["size"] = size_given;
  }
  return chip;
}

Json file_record(const std::string& path, std::span<const uint8_t> data,
                 const std::string& sha256) {
  return Json{{"path", path}, {"size", data.size()}, {"sha256", sha256}};
}

void append_log(const std::string& path, const Json& board) {
  const bool has_chip = board.contains("chip") && board["chip"].is_object();  // null: never opened
  Json line = {{"time", utc_time(false)},
               {"command", board.value("command", "")},
               {"board", board.value("board", Json::object())},
               {"chip_id", has_chip ? board["chip"].value("id", "") : ""},
               {"image", board.contains("image") ? board["image"] : Json(nullptr)},
               {"backup", board.contains("backup") ? board["backup"] : Json(nullptr)},
               {"steps", board.value("steps", Json::array())},
               {"result", board.value("result", "failed")},
               {"exit_status", board.value("exit_status", 0)}};
  if (board.contains("error")) line["error"] = board["error"];
  const std::string text = line.dump() + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    std::fprintf(stderr, "qvflash-cli: %s: the log cannot be written (%s)\n", path.c_str(),
                 std::strerror(errno));
  if (fd >= 0) ::close(fd);
}

void print_summary(const Json& report) {
  const std::string command = report.value("command", "");
  if (command == "list") {
    std::printf("%-5s %-8s %-4s %-6s %-10s %-5s %s\n", "INDEX", "POSITION", "TYPE", "LABEL",
                "MODEL", "CHIP", "NAME / SIZE");
    for (const auto& entry : report["boards"]) {
      const bool usable = entry["usable"].get<bool>();
      std::string chip = "-";
      std::string detail = usable ? "" : "unknown type: not usable";
      if (entry.contains("chip")) {
        chip = entry["chip"]["id"].get<std::string>();
        detail = entry["chip"]["known"].get<bool>()
                     ? entry["chip"]["name"].get<std::string>() + ", " +
                           human_bytes(entry["chip"]["size"].get<double>())
                     : "chip not known to the tool";
      } else if (entry.contains("error")) {
        detail = "cannot be opened (in use or refused)";
      }
      std::printf("%-5s %-8u %-4u %-6s %-10s %-5s %s\n",
                  usable ? std::to_string(entry["index"].get<int>()).c_str() : "-",
                  entry["position"].get<unsigned>(), entry["type"].get<unsigned>(),
                  entry.value("label", "-").c_str(), entry.value("model", "-").c_str(),
                  chip.c_str(), detail.c_str());
    }
    if (report["boards"].empty() && report.value("exit_status", 0) == 0)
      std::printf("no boards found\n");
    return;
  }
  if (report.value("exit_status", 0) != 0) return;
  const Json& board = report["board"];
  const Json chip =
      report.contains("chip") && report["chip"].is_object() ? report["chip"] : Json::object();
  std::string who = "board " + std::to_string(board.value("index", 0));
  if (command == "id") {
    std::string detail = chip.value("known", false) ? chip["name"].get<std::string>() + ", " +
                                                          human_bytes(chip["size"].get<double>())
                                                    : "not known to the tool";
    std::printf("%s %s %s: chip %s %s\n", who.c_str(), board.value("label", "").c_str(),
                board.value("model", "").c_str(), chip.value("id", "").c_str(), detail.c_str());
  } else if (command == "blank-check") {
    std::printf("%s: blank\n", who.c_str());
  } else if (command == "write" && report.contains("plan")) {
    const Json& plan = report["plan"];
    if (plan["equal"].get<bool>()) {
      std::printf("%s: the chip holds the image already\n", who.c_str());
    } else {
      std::printf(
          "%s: %s %u sectors, program %u bytes (%u of the chip's own put back), about %.0f ms%s\n",
          who.c_str(), plan["chip_erase"].get<bool>() ? "chip erase," : "erase",
          plan["erased_sectors"].get<unsigned>(), plan["program_bytes"].get<unsigned>(),
          plan["restore_bytes"].get<unsigned>(), plan["estimate_ms"].get<double>(),
          report.value("dry_run", false) ? " (dry run: nothing done)" : "");
    }
  } else if (command == "auto" && report.value("same", false)) {
    std::printf("%s: the same logic has been written before\n", who.c_str());
  } else {
    std::printf("%s: %s ok\n", who.c_str(), command.c_str());
  }
}

void print_results(const Json& report) {
  std::printf("%-6s %-6s %-12s %-34s %9s  %s\n", "BOARD", "LABEL", "CHIP", "DONE", "TIME",
              "RESULT");
  for (const Json& board : report["boards"]) {
    std::string done;
    double ms = 0;
    for (const Json& step : board.value("steps", Json::array())) {
      ms += step.value("duration_ms", 0.0);
      const std::string name = step.value("name", "");
      if (name == "erase" && step.contains("sectors"))
        done += "erased " + std::to_string(step["sectors"].get<int>()) + " sectors, ";
      else if (name == "erase")
        done += "chip erased, ";
      if (name == "program")
        done += "programmed " +
                std::to_string(step.value("programmed", step.value("bytes", uint64_t{0}))) + " B, ";
    }
    if (board.value("same", false) ||
        (board.contains("plan") && board["plan"].value("equal", false)))
      done = "already holds the image";
    if (done.size() >= 2 && done.compare(done.size() - 2, 2, ", ") == 0)
      done.resize(done.size() - 2);
    if (done.empty()) done = "-";
    // A board that never opened has a null chip.
    const Json chip =
        board.contains("chip") && board["chip"].is_object() ? board["chip"] : Json::object();
    std::string chip_text = chip.value("name", chip.value("id", std::string("-")));
    char time[32];
    std::snprintf(time, sizeof(time), "%.0f ms", ms);
    const int status = board.value("exit_status", 0);
    std::string result = status == 0 ? "ok" : "failed (" + std::to_string(status) + ")";
    std::printf("%-6d %-6s %-12s %-34s %9s  %s\n", board["board"].value("index", 0),
                board["board"].value("label", std::string("-")).c_str(), chip_text.c_str(),
                done.c_str(), time, result.c_str());
  }
}

}  // namespace qvcli
