#include "cli/results.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "cli/sector_map.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "cli/units.h"

namespace qvcli {
namespace {

const Json& chip_of(const Json& board) {
  static const Json none = Json::object();
  return board.contains("chip") && board["chip"].is_object() ? board["chip"] : none;
}

double total_ms(const Json& board) {
  double ms = 0;
  for (const Json& step : board.value("steps", Json::array())) ms += step.value("duration_ms", 0.0);
  return ms;
}

const Json* step_named(const Json& board, const std::string& name) {
  if (!board.contains("steps")) return nullptr;
  for (const Json& step : board["steps"])
    if (step.value("name", "") == name) return &step;
  return nullptr;
}

// The error without the board in front, which the row or line names already.
std::string reason(const Json& board) {
  std::string text = board.value("error", std::string("failed"));
  const Json where = board.value("board", Json::object());
  const int index = board.contains("index") && board["index"].is_number()
                        ? board["index"].get<int>()
                        : where.value("index", 0);
  const std::string own = "board " + std::to_string(index) + ": ";
  if (text.compare(0, own.size(), own) == 0) text.erase(0, own.size());
  return text;
}

std::string chip_text(const Json& chip) {
  if (!chip.contains("id")) return "-";
  std::string text = chip.value("id", "");
  if (chip.value("known", false))
    text += " " + chip.value("name", "") + ", " + size_text(chip.value("size", uint64_t{0}));
  else
    text += ", not known to the tool";
  return text;
}

// "erased 3 sectors" / "chip erased" from a write's or an erase's erase step.
std::string erase_text(const Json& step) {
  if (step.value("chip_erase", true)) return "chip erased";
  return "erased " + count_text(step.value("sectors", uint64_t{0}), "sector");
}

// What a write did or, in a dry run, would do.
std::string write_text(const Json& board, const std::string& in_time) {
  const Json& plan = board["plan"];
  const uint64_t program = plan.value("program_bytes", uint64_t{0});
  const uint64_t sectors = plan.value("erased_sectors", uint64_t{0});
  if (plan.value("equal", false)) return "the chip holds the image already";
  if (board.value("dry_run", false)) {
    std::string erase = plan.value("chip_erase", false)
                            ? "chip erase (" + count_text(sectors, "sector") + ")"
                            : "erase " + count_text(sectors, "sector");
    if (sectors == 0) erase = "erase nothing";
    return "dry run: would " + erase + ", program " + count_text(program, "byte") + ", about " +
           duration_text(plan.value("estimate_ms", 0.0)) + "; nothing done";
  }
  std::string text;
  if (const Json* erase = step_named(board, "erase")) text = erase_text(*erase) + ", ";
  // Sector erases go sector by sector, each erased and programmed back in one step.
  const Json* by_sector = step_named(board, "write");
  if (by_sector != nullptr && by_sector->value("erased", uint64_t{0}) > 0)
    text = "erased " + count_text(by_sector->value("erased", uint64_t{0}), "sector") + ", ";
  const Json* programmed = by_sector != nullptr ? by_sector : step_named(board, "program");
  const uint64_t count = programmed ? programmed->value("programmed", program) : program;
  text += "programmed " + count_text(count, "byte") + in_time + ", verified";
  return text;
}

}  // namespace

std::string result_word(const Json& board) {
  const int status = board.value("exit_status", int{kNoBoard});
  if (status == kSuccess) return "ok";
  if (status == kInterrupted) return "interrupted";
  if (board.value("command", "") == "verify" && board.contains("failure") &&
      board["failure"].value("status", "") == "mismatch")
    return "differs";
  if (board.value("error_code", "") == "differs") return "differs";
  return "failed";
}

std::string what_happened(const Json& board, bool with_time) {
  if (board.value("exit_status", int{kNoBoard}) != kSuccess) return reason(board);
  const std::string command = board.value("command", "");
  const Json& chip = chip_of(board);
  const std::string in_time = with_time ? " in " + duration_text(total_ms(board)) : "";
  if (command == "id") return "chip " + chip_text(chip);
  if (command == "read") {
    const Json output = board.value("output", Json::object());
    return size_text(output.value("size", uint64_t{0})) + " read twice (both reads equal) into " +
           output.value("path", std::string("-")) + in_time;
  }
  if (command == "blank-check") return "blank";
  if (command == "erase") return "chip erased" + in_time + ", blank";
  if (command == "program") {
    const Json* step = step_named(board, "program");
    return "programmed " + count_text(step ? step->value("bytes", uint64_t{0}) : 0, "byte") +
           in_time + ", each byte read back";
  }
  if (command == "verify") {
    const Json* step = step_named(board, "verify");
    return count_text(step ? step->value("bytes", uint64_t{0}) : 0, "byte") +
           " verified: the chip holds the image";
  }
  if (command == "auto") {
    if (board.value("same", false)) return "the same logic has been written before";
    const Json* step = step_named(board, "program");
    return "chip erased, programmed " +
           count_text(step ? step->value("bytes", uint64_t{0}) : 0, "byte") + in_time +
           ", verified";
  }
  if (command == "write" && board.contains("plan")) return write_text(board, in_time);
  if (command == "diff") return "the chip holds the image";
  return command + " ok";
}

std::string outcome_line(const Json& report) {
  static const std::map<std::string, std::string> kDone = {
      {"id", "identified"}, {"read", "read"},          {"blank-check", "blank"},
      {"erase", "erased"},  {"program", "programmed"}, {"verify", "verified"},
      {"auto", "written"},  {"write", "written"},      {"diff", "equal"}};
  const std::string command = report.value("command", "");
  const Json& boards = report["boards"];
  size_t good = 0;
  // Outcome word -> the boards that had it, in the order of the table.
  std::vector<std::pair<std::string, std::vector<int>>> others;
  bool dry_run = false;
  for (const Json& board : boards) {
    dry_run |= board.value("dry_run", false);
    const std::string word = result_word(board);
    if (word == "ok") {
      ++good;
      continue;
    }
    auto it = others.begin();
    while (it != others.end() && it->first != word) ++it;
    if (it == others.end()) it = others.insert(others.end(), {word, {}});
    it->second.push_back(board["board"].value("index", 0));
  }
  const auto found = kDone.find(command);
  std::string verb = found != kDone.end() ? found->second : "done";
  if (dry_run) verb = "planned (dry run)";
  std::string line =
      std::to_string(good) + " of " + count_text(boards.size(), "board") + " " + verb;
  for (const auto& [word, indexes] : others) {
    line += ", " + std::to_string(indexes.size()) + " " + word + ":";
    for (size_t i = 0; i < indexes.size(); ++i)
      line += std::string(i == 0 ? " board " : ", ") + std::to_string(indexes[i]);
  }
  return line;
}

namespace {

void print_map(const Json& record, const ResultStyle& style) {
  if (!record.contains("sector_map")) return;
  SectorMap map;
  map.sector_size = record.value("sector_size", uint32_t{0});
  for (char fate : record["sector_map"].get<std::string>())
    map.sectors.push_back(static_cast<SectorFate>(fate));
  for (const std::string& line : map_lines(map, style.width)) std::printf("%s\n", line.c_str());
}

// diff: the ranges that differ (the first twenty, and how many more), then the map of
// what a write would do.
void print_diff(const Json& report, const ResultStyle& style) {
  const Json& diff = report["diff"];
  const std::string who = "board " + std::to_string(report["board"].value("index", 0)) + ": ";
  if (diff.value("equal", false)) {
    std::printf("%sthe chip holds the image (%s compared)\n", who.c_str(),
                count_text(diff.value("compared_bytes", uint64_t{0}), "byte").c_str());
  } else {
    const Json& ranges = diff["ranges"];
    std::printf("%s%s differ in %s:\n", who.c_str(),
                count_text(diff.value("differing_bytes", uint64_t{0}), "byte").c_str(),
                count_text(ranges.size(), "range").c_str());
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < std::min(kShown, ranges.size()); ++i) {
      const Json& range = ranges[i];
      char line[96];
      std::snprintf(line, sizeof(line), "  0x%05X-0x%05X  %s", range.value("start", 0u),
                    range.value("end", 0u),
                    count_text(range.value("bytes", uint64_t{0}), "byte").c_str());
      std::printf("%s\n", line);
    }
    if (ranges.size() > kShown)
      std::printf("  and %zu more (--json lists them all)\n", ranges.size() - kShown);
  }
  print_map(diff, style);
}

}  // namespace

void print_summary(const Json& report, const ResultStyle& style) {
  if (report.value("command", "") == "diff" && report.contains("diff")) {
    print_diff(report, style);
    return;
  }
  if (report.value("exit_status", 0) != 0) return;
  const std::string command = report.value("command", "");
  const Json& board = report["board"];
  std::string line = "board " + std::to_string(board.value("index", 0));
  if (command == "id")
    line += " " + board.value("label", std::string()) + " " + board.value("model", std::string());
  line += ": " + what_happened(report);
  std::printf("%s\n", style.width > 0 ? wrap_words(line, style.width, "  ").c_str() : line.c_str());
  if (report.value("dry_run", false) && report.contains("plan")) print_map(report["plan"], style);
}

void print_list(const Json& report, const ResultStyle& style) {
  // A search that failed has said so on standard error; a table head alone would read as
  // "no boards".
  if (report.value("exit_status", 0) != 0) return;
  auto row = [&](const std::string& text) {
    std::printf("%s\n", style.width > 0 ? fit_text(text, style.width).c_str() : text.c_str());
  };
  if (report["boards"].empty()) {
    row("no boards found");
    return;
  }
  char text[200];
  std::snprintf(text, sizeof(text), "%-5s  %-8s  %-10s  %-6s  %-10s  %s", "INDEX", "POSITION",
                "TYPE", "LABEL", "MODEL", "CHIP");
  row(text);
  for (const Json& entry : report["boards"]) {
    const bool usable = entry.value("usable", false);
    std::string detail = usable ? "" : "unknown type: not usable";
    if (entry.contains("chip"))
      detail = chip_text(entry["chip"]);
    else if (entry.contains("error"))
      detail = "cannot be opened: " + reason(entry);
    // A type code is any 32-bit answer of the driver: a column wide enough for all.
    std::snprintf(text, sizeof(text), "%-5s  %-8u  %-10u  %-6s  %-10s  %s",
                  usable ? std::to_string(entry["index"].get<int>()).c_str() : "-",
                  entry["position"].get<unsigned>(), entry["type"].get<unsigned>(),
                  entry.value("label", "-").c_str(), entry.value("model", "-").c_str(),
                  detail.c_str());
    row(text);
  }
}

void print_results(const Json& report, const ResultStyle& style) {
  // The cells first, so that each column is as wide as its widest cell and the last one,
  // what happened, keeps as much of the width as there is.
  struct Row {
    std::string board, label, chip, result, time, what, word;
  };
  std::vector<Row> rows = {{"BOARD", "LABEL", "CHIP", "RESULT", "TIME", "WHAT", ""}};
  for (const Json& board : report["boards"]) {
    const Json& chip = chip_of(board);
    const std::string word = result_word(board);
    rows.push_back({std::to_string(board["board"].value("index", 0)),
                    board["board"].value("label", std::string("-")),
                    chip.value("name", chip.value("id", std::string("-"))), word,
                    duration_text(total_ms(board)), what_happened(board, false), word});
  }
  size_t widths[5] = {};
  for (const Row& row : rows) {
    const std::string* cells[] = {&row.board, &row.label, &row.chip, &row.result, &row.time};
    for (size_t i = 0; i < 5; ++i) widths[i] = std::max(widths[i], cells[i]->size());
  }
  auto pad = [](const std::string& text, size_t width, bool right) {
    const std::string fill(width > text.size() ? width - text.size() : 0, ' ');
    return right ? fill + text : text + fill;
  };
  for (const Row& row : rows) {
    // Padded before it is painted: the colour codes take no columns.
    const std::string result = paint(pad(row.result, widths[3], false), tone_of(row.word),
                                     style.color && !row.word.empty());
    const std::string text = pad(row.board, widths[0], false) + "  " +
                             pad(row.label, widths[1], false) + "  " +
                             pad(row.chip, widths[2], false) + "  " + result + "  " +
                             pad(row.time, widths[4], true) + "  " + row.what;
    std::printf("%s\n", style.width > 0 ? fit_text(text, style.width).c_str() : text.c_str());
  }
  const std::string last = outcome_line(report);
  std::printf("%s\n", style.width > 0 ? wrap_words(last, style.width, "  ").c_str() : last.c_str());
}

}  // namespace qvcli
