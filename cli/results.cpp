#include "cli/results.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli/backups.h"
#include "cli/command_line.h"
#include "cli/records.h"
#include "cli/report.h"
#include "cli/sector_map.h"
#include "cli/status.h"
#include "cli/terminal.h"
#include "cli/units.h"

namespace qvcli {
namespace {

// The error without the board in front, which the row or line names already.
std::string reason(const std::string& error, int index) {
  std::string text = error;
  const std::string own = "board " + std::to_string(index) + ": ";
  if (text.compare(0, own.size(), own) == 0) text.erase(0, own.size());
  return text;
}

std::string chip_text(const std::optional<ChipRecord>& chip) {
  if (!chip) return "-";
  std::string text = chip->id;
  if (chip->known)
    text += " " + chip->name.value_or("") + ", " + size_text(chip->size.value_or(0));
  else
    text += ", not known to the tool";
  return text;
}

// "0x7F000-0x7FFFF": first and last address, as the journal names its ranges.
std::string range_text(uint32_t first, uint32_t last) {
  return "0x" + hex(first, 5) + "-0x" + hex(last, 5);
}

// "erased 3 sectors" / "chip erased" from a write's or an erase's erase step.
std::string erase_text(const StepRecord& step) {
  if (step.chip_erase.value_or(true)) return "chip erased";
  return "erased " + count_text(step.sectors.value_or(0), "sector");
}

uint64_t step_bytes(const BoardResult& board, const char* name) {
  const StepRecord* step = board.step(name);
  return step != nullptr ? step->bytes : 0;
}

// What a write did or, in a dry run, would do.
std::string write_text(const BoardResult& board, const PlanRecord& plan,
                       const std::string& in_time) {
  const uint64_t program = plan.program_bytes;
  const uint64_t sectors = plan.erased_sectors;
  if (board.equal.value_or(plan.equal)) return "the chip holds the image already";
  if (board.dry_run.value_or(false)) {
    std::string erase = plan.chip_erase ? "chip erase (" + count_text(sectors, "sector") + ")"
                                        : "erase " + count_text(sectors, "sector");
    if (sectors == 0) erase = "erase nothing";
    return "dry run: would " + erase + ", program " + count_text(program, "byte") + ", about " +
           duration_text(plan.estimate_ms) + "; nothing done";
  }
  std::string text;
  if (const StepRecord* erase = board.step("erase")) text = erase_text(*erase) + ", ";
  // Sector erases go sector by sector, each erased and programmed back in one step.
  const StepRecord* by_sector = board.step("write");
  if (by_sector != nullptr && by_sector->erased.value_or(0) > 0)
    text = "erased " + count_text(*by_sector->erased, "sector") + ", ";
  const StepRecord* programmed = by_sector != nullptr ? by_sector : board.step("program");
  const uint64_t count = programmed ? programmed->programmed.value_or(program) : program;
  text += "programmed " + count_text(count, "byte") + in_time + ", verified";
  return text;
}

// The board's report as its record, or why it cannot be read (a RecordError).
BoardResult result_of(const Json& board) { return read_board_result(board); }

std::string result_word_of(const BoardResult& board) {
  if (board.exit_status == kSuccess) return "ok";
  if (board.exit_status == kInterrupted) return "interrupted";
  if (board.command == "verify" && board.failure && board.failure->status == "mismatch")
    return "differs";
  if (board.error_code.value_or("") == "differs") return "differs";
  return "failed";
}

std::string what_happened_of(const BoardResult& board, bool with_time) {
  if (board.exit_status != kSuccess)
    return reason(board.error.value_or("failed"), board.board.index);
  const std::string in_time = with_time ? " in " + duration_text(board.total_ms()) : "";
  const Command* row = find_command(board.command);
  if (row != nullptr && row->what != nullptr) return row->what(board, in_time);
  return board.command + " ok";
}

// Said in place of what a board did when its report lacks what its record must have: a
// fault of the tool, shown rather than papered over with a "-".
std::string unreadable(const RecordError& error) {
  return std::string("the report cannot be read (") + error.what() + ")";
}

}  // namespace

std::string result_word(const Json& board) {
  try {
    return result_word_of(result_of(board));
  } catch (const RecordError&) {
    return "failed";
  }
}

namespace what {

std::string id(const BoardResult& board, const std::string& /*in_time*/) {
  return "chip " + chip_text(board.chip);
}

std::string read(const BoardResult& board, const std::string& in_time) {
  if (!board.output) return "read" + in_time;
  return size_text(board.output->size) + " read twice (both reads equal) into " +
         board.output->path + in_time;
}

std::string blank_check(const BoardResult& /*board*/, const std::string& /*in_time*/) {
  return "blank";
}

std::string erase(const BoardResult& board, const std::string& in_time) {
  if (!board.region || !board.plan) return "chip erased" + in_time + ", blank";
  // A region: what was erased for it, and what beside it was programmed back.
  const PlanRecord& plan = *board.plan;
  const std::string region = range_text(board.region->start, board.region->end);
  if (board.equal.value_or(plan.equal)) return region + " blank already: nothing erased";
  std::string erased = "chip erased";
  if (!plan.chip_erase && !plan.erase_sectors.empty()) {
    const auto [first, last] =
        std::minmax_element(plan.erase_sectors.begin(), plan.erase_sectors.end());
    erased = "erased " + count_text(plan.erase_sectors.size(), "sector") + " (" +
             range_text(*first, *last + plan.sector_size - 1) + ")";
  }
  const StepRecord* by_sector = board.step("write");
  const uint64_t back = by_sector != nullptr ? by_sector->programmed.value_or(plan.restore_bytes)
                                             : plan.restore_bytes;
  std::string text = erased + in_time;
  if (back != 0) text += ", " + count_text(back, "byte") + " outside the region programmed back";
  return text + "; " + region + " blank";
}

std::string program(const BoardResult& board, const std::string& in_time) {
  return "programmed " + count_text(step_bytes(board, "program"), "byte") + in_time +
         ", each byte read back";
}

std::string verify(const BoardResult& board, const std::string& /*in_time*/) {
  return count_text(step_bytes(board, "verify"), "byte") + " verified: the chip holds the image";
}

std::string autorun(const BoardResult& board, const std::string& in_time) {
  if (board.equal.value_or(false)) return "the same logic has been written before";
  return "chip erased, programmed " + count_text(step_bytes(board, "program"), "byte") + in_time +
         ", verified";
}

std::string write(const BoardResult& board, const std::string& in_time) {
  if (!board.plan) return "written";
  return write_text(board, *board.plan, in_time);
}

std::string diff(const BoardResult& /*board*/, const std::string& /*in_time*/) {
  return "the chip holds the image";
}

std::string restore(const BoardResult& board, const std::string& in_time) {
  if (!board.plan || !board.restore) return "restored";
  std::string backup = "backup " + board.restore->sha256.substr(0, 12);
  if (board.restore->time) backup += " of " + *board.restore->time;
  if (board.equal.value_or(false)) return "the chip holds " + backup + " already";
  if (board.dry_run.value_or(false)) return backup + ": " + write_text(board, *board.plan, in_time);
  return "restored " + backup + ": " + write_text(board, *board.plan, in_time);
}

std::string journal(const BoardResult& /*board*/, const std::string& /*in_time*/) {
  return "its journal looked at";
}

}  // namespace what

std::string what_happened(const Json& board, bool with_time) {
  try {
    return what_happened_of(result_of(board), with_time);
  } catch (const RecordError& error) {
    return unreadable(error);
  }
}

std::string outcome_line(const Json& report) {
  const std::string command = report.value("command", "");
  const Json& boards = report["boards"];
  size_t good = 0;
  // Outcome word -> the boards that had it, in the order of the table.
  std::vector<std::pair<std::string, std::vector<int>>> others;
  bool dry_run = false;
  for (const Json& entry : boards) {
    std::string word = "failed";
    int index = -1;
    try {
      const BoardResult board = result_of(entry);
      dry_run |= board.dry_run.value_or(false);
      word = result_word_of(board);
      index = board.board.index;
    } catch (const RecordError&) {
      // Counted as failed; its row says why.
    }
    if (word == "ok") {
      ++good;
      continue;
    }
    auto it = others.begin();
    while (it != others.end() && it->first != word) ++it;
    if (it == others.end()) it = others.insert(others.end(), {word, {}});
    it->second.push_back(index);
  }
  const Command* row = find_command(command);
  std::string verb = row != nullptr ? row->done : "done";
  if (dry_run) verb = "planned (dry run)";
  std::string line =
      std::to_string(good) + " of " + count_text(boards.size(), "board") + " " + verb;
  for (const auto& [word, indexes] : others) {
    line += ", " + std::to_string(indexes.size()) + " " + word + ":";
    for (size_t i = 0; i < indexes.size(); ++i)
      line += std::string(i == 0 ? " board " : ", ") +
              (indexes[i] < 0 ? std::string("?") : std::to_string(indexes[i]));
  }
  return line;
}

namespace {

void print_map(const std::optional<std::string>& fates, uint32_t sector_size,
               const ResultStyle& style) {
  if (!fates) return;
  SectorMap map;
  map.sector_size = sector_size;
  for (char fate : *fates) map.sectors.push_back(static_cast<SectorFate>(fate));
  for (const std::string& line : map_lines(map, style.width)) std::printf("%s\n", line.c_str());
}

// diff: the ranges that differ (the first twenty, and how many more), then the map of
// what a write would do.
void print_diff(const BoardResult& board, const DiffRecord& diff, const ResultStyle& style) {
  const std::string who = "board " + std::to_string(board.board.index) + ": ";
  if (diff.equal) {
    std::printf("%sthe chip holds the image (%s compared)\n", who.c_str(),
                count_text(diff.compared_bytes, "byte").c_str());
  } else {
    std::printf("%s%s differ in %s:\n", who.c_str(),
                count_text(diff.differing_bytes, "byte").c_str(),
                count_text(diff.ranges.size(), "range").c_str());
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < std::min(kShown, diff.ranges.size()); ++i) {
      const DiffRange& range = diff.ranges[i];
      char line[96];
      std::snprintf(line, sizeof(line), "  0x%05X-0x%05X  %s", range.start, range.end,
                    count_text(range.bytes, "byte").c_str());
      std::printf("%s\n", line);
    }
    if (diff.ranges.size() > kShown)
      std::printf("  and %zu more (--json lists them all)\n", diff.ranges.size() - kShown);
  }
  print_map(diff.sector_map, diff.sector_size, style);
}

}  // namespace

void print_backups(const Json& report, const ResultStyle& /*style*/) {
  if (report.value("exit_status", 0) != 0) return;  // its error line said why
  if (report.contains("prune")) {
    const Json& prune = report["prune"];
    std::printf("%s %s, %s, %s\n", prune.value("dry_run", false) ? "prune would remove" : "pruned",
                count_text(prune["removed"].size(), "backup").c_str(),
                count_text(prune["files"].size(), "file").c_str(),
                size_text(prune["freed"].get<uint64_t>()).c_str());
  }
  std::fputs(backup_table(report["backups"]).c_str(), stdout);
  std::printf("%s in %s, %s, in %s\n", count_text(report["backups"].size(), "backup").c_str(),
              count_text(report["files"].get<uint64_t>(), "file").c_str(),
              size_text(report["total_size"].get<uint64_t>()).c_str(),
              report["folder"].get<std::string>().c_str());
}

void print_summary(const Json& report, const ResultStyle& style) {
  // A failure has said so on standard error, and its report may be no board's (a usage
  // error): nothing more to read.
  if (report.value("exit_status", 0) != 0 && !report.contains("diff")) return;
  std::string line;
  try {
    const BoardResult board = result_of(report);
    if (board.command == "diff" && board.diff) {
      print_diff(board, *board.diff, style);
      return;
    }
    if (board.exit_status != kSuccess) return;
    line = "board " + std::to_string(board.board.index);
    if (board.command == "id")
      line += " " + board.board.label.value_or("") + " " + board.board.model.value_or("");
    line += ": " + what_happened_of(board, true);
    std::printf("%s\n",
                style.width > 0 ? wrap_words(line, style.width, "  ").c_str() : line.c_str());
    if (board.dry_run.value_or(false) && board.plan)
      print_map(board.plan->sector_map, board.plan->sector_size, style);
  } catch (const RecordError& error) {
    line = unreadable(error);
    std::printf("%s\n",
                style.width > 0 ? wrap_words(line, style.width, "  ").c_str() : line.c_str());
  }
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
      detail = chip_text(entry["chip"].get<ChipRecord>());
    else if (entry.contains("error"))
      detail = "cannot be opened: " +
               reason(entry["error"].get<std::string>(), entry["index"].get<int>());
    // A type code is any 32-bit answer of the driver; 0xFFFFFFFF is the driver's "no
    // board of any type here", which reads as a word rather than as 4294967295.
    const unsigned type = entry["type"].get<unsigned>();
    const std::string type_text = type == 0xFFFFFFFFu ? "none" : std::to_string(type);
    std::snprintf(text, sizeof(text), "%-5s  %-8u  %-10s  %-6s  %-10s  %s",
                  usable ? std::to_string(entry["index"].get<int>()).c_str() : "-",
                  entry["position"].get<unsigned>(), type_text.c_str(),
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
  for (const Json& entry : report["boards"]) {
    try {
      const BoardResult board = result_of(entry);
      const std::string word = result_word_of(board);
      const std::string chip = board.chip ? board.chip->name.value_or(board.chip->id) : "-";
      rows.push_back({std::to_string(board.board.index), board.board.label.value_or("-"), chip,
                      word, duration_text(board.total_ms()), what_happened_of(board, false), word});
    } catch (const RecordError& error) {
      rows.push_back({"?", "-", "-", "failed", "-", unreadable(error), "failed"});
    }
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
    const std::string lead = pad(row.board, widths[0], false) + "  " +
                             pad(row.label, widths[1], false) + "  " +
                             pad(row.chip, widths[2], false) + "  " + result + "  " +
                             pad(row.time, widths[4], true) + "  ";
    std::string text = lead + row.what;
    if (style.width > 0 && display_width(text) > static_cast<size_t>(style.width)) {
      // What happened is the row's point: broken at blanks under its own column rather
      // than cut, while its longest word (a file's path) fits there; else on lines of
      // its own below the row.
      const size_t column = display_width(lead);
      size_t longest = 0;
      for (size_t start = 0; start <= row.what.size();) {
        const size_t end = std::min(row.what.find(' ', start), row.what.size());
        longest = std::max(longest, display_width(row.what.substr(start, end - start)));
        start = end + 1;
      }
      if (column + std::max<size_t>(longest, 16) <= static_cast<size_t>(style.width)) {
        const std::string what = wrap_words(row.what, style.width - static_cast<int>(column), "");
        text = lead;
        for (char c : what) {
          text += c;
          if (c == '\n') text += std::string(column, ' ');
        }
      } else {
        text = fit_text(lead, style.width);
        text += "\n  ";
        text += wrap_words(row.what, style.width - 2, "  ");
      }
    }
    std::printf("%s\n", text.c_str());
  }
  const std::string last = outcome_line(report);
  std::printf("%s\n", style.width > 0 ? wrap_words(last, style.width, "  ").c_str() : last.c_str());
}

}  // namespace qvcli
