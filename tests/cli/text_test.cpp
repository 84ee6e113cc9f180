// The words and the fitting of what qvflash-cli shows, in process: units, the progress
// line at every width, messages broken at blanks, and the terminal decisions.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/records.h"
#include "cli/results.h"
#include "cli/sector_map.h"
#include "cli/suggest.h"
#include "cli/terminal.h"
#include "cli/units.h"

namespace {

using namespace qvcli;

// Each row calls the formatter while the table is built, so a failure shows the text beside the
// expected one. The inputs sit at the changes of unit. 8191 B is 7.999 KiB and its decimal is cut
// to 7.9, while 59800 ms goes the other way: it rounds to 60 s and so must move on to the minutes
// form, 1:00 min, not read "60 s". The plural applies to 0 as well as to 2523.
TEST(UnitsTest, SayWhatTheyMean) {
  struct Row {
    std::string got;
    const char* expected;
  };
  const Row rows[] = {
      {size_text(0), "0 B"},
      {size_text(1023), "1023 B"},
      {size_text(1024), "1 KiB"},
      {size_text(8191), "7.9 KiB"},  // never rounded up to 8 KiB it has not reached
      {size_text(512 * 1024), "512 KiB"},
      {size_text(1536 * 1024), "1.5 MiB"},
      {duration_text(450), "450 ms"},
      {duration_text(4240), "4.2 s"},
      {duration_text(17000), "17 s"},
      {duration_text(85418), "1:25 min"},
      {duration_text(59800), "1:00 min"},
      {count_text(1, "sector"), "1 sector"},
      {count_text(0, "sector"), "0 sectors"},
      {count_text(2523, "byte"), "2523 bytes"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.got, row.expected);
}

TEST(FitTest, ProgressLineDropsTheRateThenTheBarAndNeverWraps) {
  // The amount brings its own two leading blanks. That is why it can follow the bar, or the head
  // directly once the bar is gone, without the spacing changing.
  const ProgressParts parts = {.head = "board 0: program",
                               .bar = progress_bar(0.5, 10),
                               .amount = "  50%  64 KiB/128 KiB",
                               .rate = "48 KiB/s  1.3 s left"};
  const std::string full =
      "board 0: program  [#####.....]  50%  64 KiB/128 KiB  48 KiB/s  1.3 s left";
  // The lengths decide the cases below: the full line takes 73 columns, the one without the rate
  // 51 and the one without the bar 37.
  const std::string no_rate = "board 0: program  [#####.....]  50%  64 KiB/128 KiB";
  const std::string no_bar = "board 0: program  50%  64 KiB/128 KiB";
  EXPECT_EQ(fit_progress(parts, 120), full);
  // A line exactly as wide as the limit still fits. One column less, 72, drops the whole rate and
  // not just its last character; 50 columns then drop the bar too.
  EXPECT_EQ(fit_progress(parts, static_cast<int>(full.size())), full);
  EXPECT_EQ(fit_progress(parts, static_cast<int>(full.size()) - 1), no_rate);
  EXPECT_EQ(fit_progress(parts, static_cast<int>(no_rate.size()) - 1), no_bar);
  // At 20 columns even the shortest form is too long, so it is cut to "board 0: program  50" and
  // stays on one row.
  EXPECT_EQ(fit_progress(parts, 20), no_bar.substr(0, 20));
  // Colour takes no columns, and a cut line still ends the colour.
  const std::string red = paint("failed: program failed at 0x00010", Tone::bad, true);
  // The 33 columns are the plain text alone; the string itself is longer by the escape codes that
  // paint puts around it.
  EXPECT_EQ(display_width(red), 33u);
  // The cut must count columns, not bytes: counting the opening escape code would leave fewer than
  // ten visible characters. Without the closing code, the colour would run on into whatever is
  // printed next.
  const std::string cut = fit_text(red, 10);
  EXPECT_EQ(display_width(cut), 10u);
  EXPECT_EQ(cut.substr(cut.size() - 4), "\033[0m");
}

// The message is wrapped, then put back together line by line and compared with the original,
// which shows a lost, doubled or split word at once.
TEST(FitTest, MessagesBreakAtBlanksAndKeepEveryWord) {
  const std::string text =
      "qvflash-cli: board 3: program: program failed at 0x00010: expected 0x70, found 0xFF";
  const std::string wrapped = wrap_words(text, 40, "  ");
  std::istringstream in(wrapped);
  std::string joined;
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    // The length is checked before the indent is taken off, so the two blanks count towards the 40
    // columns.
    EXPECT_LE(line.size(), 40u) << line;
    if (lines > 0) {
      EXPECT_EQ(line.substr(0, 2), "  ");
      line.erase(0, 2);
    }
    // Each break stands for one blank of the text, so joining with one blank must give the text
    // back exactly.
    joined += (joined.empty() ? "" : " ") + line;
  }
  // The first line ends after "program: program" at 38 columns. The second ends at "0x70," because
  // "found" would bring it to 41, and the third holds the rest.
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(joined, text);
}

// Colour and redrawing are decided apart. NO_COLOR takes away the colour but leaves the redrawn
// display, and --color=always brings colour to a pipe without making it a terminal to redraw on. A
// dumb terminal loses both under the automatic choices.
TEST(DecisionTest, ColourAndRedrawOnlyWhereTheyCanBeShown) {
  struct Row {
    const char* name;
    TerminalFacts facts;
    ColorChoice color;
    bool coloured;
    ConsoleMode mode;  // of --progress=auto
  };
  const TerminalFacts tty = {.is_terminal = true, .dumb = false, .no_color = false};
  const TerminalFacts dumb = {.is_terminal = true, .dumb = true, .no_color = false};
  const TerminalFacts no_color = {.is_terminal = true, .dumb = false, .no_color = true};
  const TerminalFacts pipe = {.is_terminal = false, .dumb = false, .no_color = false};
  const Row rows[] = {
      {"terminal", tty, ColorChoice::automatic, true, ConsoleMode::terminal},
      {"TERM=dumb", dumb, ColorChoice::automatic, false, ConsoleMode::lines},
      {"NO_COLOR", no_color, ColorChoice::automatic, false, ConsoleMode::terminal},
      {"pipe", pipe, ColorChoice::automatic, false, ConsoleMode::lines},
      {"--color=always on a pipe", pipe, ColorChoice::always, true, ConsoleMode::lines},
      {"--color=always over NO_COLOR", no_color, ColorChoice::always, true, ConsoleMode::terminal},
      {"--color=never", tty, ColorChoice::never, false, ConsoleMode::terminal},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(use_color(row.color, row.facts), row.coloured);
    EXPECT_EQ(console_mode(ProgressChoice::automatic, row.facts, false), row.mode);
  }
  // An explicit choice of the bar wins over the facts, even on a pipe. The last argument wins over
  // the choice in turn: when it is true, the mode is quiet although json was asked for.
  EXPECT_EQ(console_mode(ProgressChoice::bar, pipe, false), ConsoleMode::terminal);
  EXPECT_EQ(console_mode(ProgressChoice::json, tty, true), ConsoleMode::quiet);
}

}  // namespace

namespace {

// A 256 KiB chip of 4 KiB sectors: one sector programmed only, one erased, the rest the
// same; the map's rows, legend and counts at a narrow and at no width.
TEST(SectorMapTest, OneCharacterASectorWithLegendAndCounts) {
  // 256 KiB in sectors of 4 KiB gives 64 sectors, so a sector's number is its address divided by
  // 0x1000.
  std::vector<uint8_t> current(256 * 1024, 0xFF);
  std::vector<uint8_t> target = current;
  target[0x1000] = 0x00;  // sector 1: a bit cleared, no erase needed
  current[0x23000] = 0x00;
  target[0x23000] = 0x01;  // sector 0x23: needs its 1 back
  // The callback answers by address, and is true only for 0x23000, the start of sector 0x23. That
  // sector comes out as E; sector 1 also differs, but gets false and comes out as p.
  const qvcli::SectorMap map = qvcli::map_sectors(
      4096, current, target, [](uint32_t address) { return address == 0x23000; });
  EXPECT_EQ(map.text().size(), 64u);
  EXPECT_EQ(map.text().substr(0, 4), ".p..");
  EXPECT_EQ(map.text()[0x23], 'E');
  EXPECT_EQ(map.count(qvcli::SectorFate::unchanged), 62u);

  const std::vector<std::string> lines = qvcli::map_lines(map, 0);
  // A row covers 64 KiB, 16 sectors, so the chip needs four rows. Width 0 means no limit, and the
  // blocks are not put side by side.
  ASSERT_EQ(lines.size(), 4u + 2u);  // a row a 64 KiB block, the legend, the counts
  EXPECT_EQ(lines[0], "0x00000  .p..............");
  // Row 2 starts at sector 0x20, so sector 0x23 is its fourth character.
  EXPECT_EQ(lines[2], "0x20000  ...E............");
  EXPECT_EQ(lines[5], "64 sectors: 62 unchanged, 1 programmed only, 1 erased and programmed");

  // At 60 columns three blocks share a row; nothing is wider than the terminal.
  const std::vector<std::string> narrow = qvcli::map_lines(map, 60);
  // The address and its blanks take 9 columns, three blocks 48 and the blanks between them 2: 59
  // in all. A fourth block would need 76, so the next row starts at 0x30000.
  EXPECT_EQ(narrow[0], "0x00000  .p.............. ................ ...E............");
  EXPECT_EQ(narrow[1].substr(0, 9), "0x30000  ");
  for (const std::string& text : narrow) {
    // An entry may hold line feeds of its own, so the width is measured for each line within it.
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) EXPECT_LE(line.size(), 60u) << line;
  }
}

}  // namespace

namespace {

// An empty result means that no command is near enough to suggest, as for "flash" and "x".
// Swapped, missing and doubled letters are covered, and also "blank", which is six characters
// short of "blank-check" but is its beginning.
TEST(SuggestTest, NearestCommandOrOption) {
  const std::vector<std::string> commands = {"list",    "id",     "read", "blank-check", "erase",
                                             "program", "verify", "auto", "write",       "diff"};
  struct Row {
    const char* word;
    const char* expected;
  };
  const Row rows[] = {
      {"wrte", "write"},     {"wirte", "write"}, {"progam", "program"}, {"blank", "blank-check"},
      {"reed", "read"},      {"lst", "list"},    {"flash", ""},         {"x", ""},
      {"veryify", "verify"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(qvcli::nearest(row.word, commands), row.expected) << row.word;
  EXPECT_EQ(qvcli::nearest("--sise", {"--size", "--force", "--dry-run"}), "--size");
}

// Each command's row says what its run did, from the report's own fields; a compare that
// found the chip equal says so for every command that compares.
// A board's report as a run of that command writes it: the fields every report has, and
// the command's own.
Json BoardReport(const char* command, Json fields) {
  Json board = {{"command", command},
                {"exit_status", 0},
                {"result", "ok"},
                {"board", {{"index", 2}, {"label", "GRB2A"}}},
                {"steps", Json::array()}};
  // The given fields are laid over the defaults, so a caller's "steps" replaces the empty array.
  // An empty {} arrives as a JSON null, which has no items and leaves the defaults as they are.
  for (const auto& [key, value] : fields.items()) board[key] = value;
  return board;
}

// The step goes through StepRecord and its conversion to JSON, so these reports use the field
// names the program itself writes.
Json Step(const char* name, uint64_t bytes) {
  StepRecord step;
  step.name = name;
  step.result = "ok";
  step.bytes = bytes;
  step.duration_ms = 1.5;
  return step;
}

TEST(ResultsTest, EveryCommandSaysWhatItDid) {
  ChipRecord chip;
  chip.id = "BFB7";
  chip.known = true;
  chip.name = "SST39SF040";
  chip.size = 524288;
  FileRecord output;
  output.path = "a.bin";
  output.size = 524288;
  PlanRecord equal_plan;
  equal_plan.equal = true;
  PlanRecord dry_plan;
  dry_plan.erased_sectors = 2;
  dry_plan.program_bytes = 8192;
  dry_plan.estimate_ms = 250;
  RestoreRecord restored;
  // Longer than the 12 digits that the restore row expects, so that row also checks the
  // shortening.
  restored.sha256 = "0123456789abcdef";
  restored.time = "2026-12-17 10:00:00";
  struct Row {
    Json board;
    const char* expected;
  };
  const Row rows[] = {
      {BoardReport("id", {{"chip", chip}}), "chip BFB7 SST39SF040, 512 KiB"},
      {BoardReport("read", {{"output", output}}),
       "512 KiB read twice (both reads equal) into a.bin"},
      {BoardReport("blank-check", {}), "blank"},
      {BoardReport("erase", {}), "chip erased, blank"},
      {BoardReport("program", {{"steps", {Step("program", 4096)}}}),
       "programmed 4096 bytes, each byte read back"},
      {BoardReport("verify", {{"steps", {Step("verify", 4096)}}}),
       "4096 bytes verified: the chip holds the image"},
      {BoardReport("auto", {{"equal", true}}), "the same logic has been written before"},
      {BoardReport("auto", {{"equal", false}, {"steps", {Step("program", 4096)}}}),
       "chip erased, programmed 4096 bytes, verified"},
      {BoardReport("write", {{"equal", true}, {"plan", equal_plan}}),
       "the chip holds the image already"},
      {BoardReport("write", {{"equal", false}, {"dry_run", true}, {"plan", dry_plan}}),
       "dry run: would erase 2 sectors, program 8192 bytes"},
      {BoardReport("diff", {{"equal", true}}), "the chip holds the image"},
      {BoardReport("restore", {{"equal", true}, {"plan", equal_plan}, {"restore", restored}}),
       "the chip holds backup 0123456789ab of 2026-12-17 10:00:00 already"},
  };
  for (const Row& row : rows) {
    const std::string text = what_happened(row.board, false);
    // The expected words need only occur in the text, so a row does not fix what else is said
    // around them.
    EXPECT_NE(text.find(row.expected), std::string::npos)
        << row.board["command"] << ": " << text << " (expected " << row.expected << ")";
  }
  // This loop guards commands added later: one that has no run_alone must give its own what, and a
  // done other than the plain "done".
  for (const Command& command : commands()) {
    if (command.run_alone != nullptr) continue;
    EXPECT_NE(command.what, nullptr) << command.name << " says nothing of what it did";
    EXPECT_STRNE(command.done, "done") << command.name << " has no verb of its own";
  }
}

// The records read back what they wrote, and a report that lacks a field its record must
// have is said to be unreadable, naming the field, never shown with a "-" or a 0.
TEST(ResultsTest, RecordsReadWhatTheyWroteAndRefuseWhatIsMissing) {
  PlanRecord plan;
  plan.chip_erase = true;
  plan.sector_size = 4096;
  plan.erase_sectors = {0, 4096};
  plan.erased_sectors = 2;
  plan.program_bytes = 5000;
  // The counts agree with each other: 5000 bytes programmed and 3192 restored make 8192, the two
  // erased sectors of 4096.
  plan.restore_bytes = 3192;
  plan.estimate_ms = 12.5;
  const Json written = plan;
  EXPECT_FALSE(written.contains("sector_map")) << "an empty optional is left out";
  const PlanRecord read = written.get<PlanRecord>();
  // The records are compared through their JSON, so a field dropped or changed on reading shows up
  // when it is written again.
  EXPECT_EQ(Json(read), written);

  const Json board =
      BoardReport("write", {{"plan", plan}, {"steps", {Step("erase", 2), Step("program", 5000)}}});
  EXPECT_EQ(read_board_result(board).step("program")->bytes, 5000u);

  struct Cut {
    const char* what;
    Json board;
    const char* names;
  };
  // Each bad report is a copy of the good one with a single field removed or changed, so the
  // message can only be about that field. Index 1 of the steps is the "program" step.
  Json no_bytes = board;
  no_bytes["steps"][1].erase("bytes");
  Json no_plan_field = board;
  no_plan_field["plan"].erase("program_bytes");
  Json no_index = board;
  no_index["board"].erase("index");
  Json wrong_type = board;
  wrong_type["plan"]["equal"] = "yes";
  // For a missing field the whole phrase is expected; for a wrong type only its start, up to the
  // field's name.
  const Cut cuts[] = {
      {"a step without its bytes", no_bytes, "the step record has no \"bytes\""},
      {"a plan without its program bytes", no_plan_field,
       "the plan record has no \"program_bytes\""},
      {"a board without its index", no_index, "the board record has no \"index\""},
      {"a field of another type", wrong_type, "the plan record's \"equal\""},
  };
  for (const Cut& cut : cuts) {
    const std::string text = what_happened(cut.board, false);
    EXPECT_NE(text.find("the report cannot be read"), std::string::npos)
        << cut.what << ": " << text;
    EXPECT_NE(text.find(cut.names), std::string::npos) << cut.what << ": " << text;
    // The cut reports still carry exit_status 0 and result "ok", so the word must come from the
    // failed reading and not from what the report claims.
    EXPECT_EQ(result_word(cut.board), "failed") << cut.what;
  }
}

}  // namespace
