// The configuration: what a good one gives the tool, and what a bad one says.
#include <algorithm>

#include "sim_fixture.h"

namespace {

// One configuration and the search answer it must give. The count is compared on its own and need
// not equal the number of types listed, because [search] can override it.
struct SearchCase {
  const char* name;
  const char* toml;
  int32_t result;
  uint32_t count;
  std::vector<uint32_t> types;  // the first entries of the record
};

// Shown by name in test lists and failures instead of as raw bytes.
void PrintTo(const SearchCase& row, std::ostream* out) { *out << row.name; }

class SearchAnswers : public SimTest, public ::testing::WithParamInterface<SearchCase> {};

// The record is checked whatever the search returns, since a configured failure still fills it in.
TEST_P(SearchAnswers, fill_the_record) {
  const SearchCase& row = GetParam();
  configure(row.toml);
  // Zeroed on purpose: the unused positions must read 0xFFFFFFFF afterwards, so the test also
  // proves that the search writes them and doesn't just leave them alone.
  tDalvList list{};
  EXPECT_EQ(VORNIQ_BDSearch(&list), row.result);
  EXPECT_EQ(list.dwCount, row.count);
  for (size_t position = 0; position < row.types.size(); ++position) {
    EXPECT_EQ(list.dwType[position], row.types[position]) << "position " << position;
  }
  // Everything after the listed types, up to BD_MAX_POSITIONS, must be marked as unknown, even
  // when the reported count is larger, as in the row that reports six boards but has two.
  for (size_t position = row.types.size(); position < BD_MAX_POSITIONS; ++position) {
    EXPECT_EQ(list.dwType[position], 0xFFFFFFFFu) << "position " << position;
  }
}

// A board without a position takes the one after the board before it. In the gap row the boards
// land on 0, 3 and 4, so the count is 5 and positions 1 and 2 read as unknown. Negative numbers
// are kept as their 32-bit pattern: -2 becomes 0xFFFFFFFE. The names are used as they stand, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    sim_config, SearchAnswers,
    ::testing::Values(
        SearchCase{"no_boards", "", BD_OK, 0, {}},
        SearchCase{"one_default_board", "[[board]]\n", BD_OK, 1, {4}},
        SearchCase{"positions_follow_each_other",
                   "[[board]]\ntype = 7\n[[board]]\ntype = 1\n",
                   BD_OK,
                   2,
                   {7, 1}},
        SearchCase{"a_gap_reads_as_an_unknown_type",
                   "[[board]]\ntype = 0\n[[board]]\nposition = 3\ntype = 2\n[[board]]\ntype = 5\n",
                   BD_OK,
                   5,
                   {0, 0xFFFFFFFF, 0xFFFFFFFF, 2, 5}},
        SearchCase{"six_reported", "[search]\ncount = 6\n[[board]]\n[[board]]\n", BD_OK, 6, {4, 4}},
        SearchCase{
            "largest_count", "[search]\ncount = 4294967295\n[[board]]\n", BD_OK, 0xFFFFFFFF, {4}},
        SearchCase{"minus_one_count", "[search]\ncount = -1\n", BD_OK, 0xFFFFFFFF, {}},
        SearchCase{"largest_type",
                   "[[board]]\ntype = 4294967295\n[[board]]\ntype = -2\n",
                   BD_OK,
                   2,
                   {0xFFFFFFFF, 0xFFFFFFFE}},
        SearchCase{"the_search_fails", "[search]\nresult = 0\n[[board]]\n", 0, 1, {4}},
        SearchCase{"the_search_answers_minus_one", "[search]\nresult = -1\n", -1, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

using sim_config = SimTest;

// Shows that the keys are accepted together and that most of them take effect. The limits of 100,
// 1000 and 100000 for the counting faults lie well beyond the few calls made here; a test that
// grew much longer would start to run into them.
TEST_F(sim_config, every_key_at_once) {
  std::string file = path("all.bin");
  configure(
      "# every key the emulator knows\n"
      "[search]\nresult = 128\ncount = 2\n"
      "[[board]]\nposition = 1\ntype = 4\nversion = -1\nchip = \"Am29F040B\"\n"
      "file = \"" +
      file +
      "\"\nprogram_us = 1\nwait = \"spin\"\n"
      "[board.faults]\nrefuse_open = false\nstuck_at_0 = [{ address = 0, count = 1, mask = 1 }]\n"
      "stuck_at_1 = [{ address = 1, mask = 0x80 }]\nweak = [{ address = 2, fails = 1 }]\n"
      "write_fails_at = 100\ndisappear_after = 1000\nkill_at_call = 100000\nerase_busy_ms = 0\n"
      "unstable = [{ address = 3, count = 1, mask = 0x10 }]\n"
      "[[board]]\nfaults = { refuse_open = true }\n");
  tDalvList list{};
  ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  // The boards sit at positions 1 and 2, which alone would give a count of 3; the configured 2
  // wins.
  EXPECT_EQ(list.dwCount, 2u);
  EXPECT_EQ(list.dwType[1], 4u);
  EXPECT_EQ(list.dwType[2], 4u) << "the next board follows position 1";
  // The second board carries only refuse_open, written as an inline table, which must work just
  // like the [board.faults] form.
  EXPECT_EQ(VORNIQ_BDOpen(2, 3, 1), VSIM_REFUSED);
  ASSERT_EQ(VORNIQ_BDOpen(1, 3, 1), BD_OK);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(1, IO_VERSION, 0, 0, 0)), 0xFFFFFFFFu);
  // The last argument is the board position. 0x555 and 0x2AA are command addresses for the
  // Am29F040B configured here; an SST chip would not take them.
  write(0x555, 0xAA, 1);
  write(0x2AA, 0x55, 1);
  write(0x555, 0x90, 1);
  EXPECT_EQ(read(1, 1), 0xA4u);
  // Leaves identification, so that the reads below see the cells and their faults instead of the
  // chip's codes.
  write(0, 0xF0, 1);
  // Bit 0 is stuck at 0, so the erased 0xFF reads as 0xFE. The cell after it has bit 7 stuck at 1,
  // which doesn't show while the cell is erased.
  EXPECT_EQ(read(0, 1), 0xFEu);
  EXPECT_EQ(read(1, 1), 0xFFu);
  // The weak cell has fails = 1, so this first program leaves it at 0xFF.
  program(2, 0x00, 1);
  EXPECT_EQ(read(2, 1), 0xFFu);
  // An unstable cell changes between reads: the first gives 0xFF, the second 0xFF ^ 0x10, which is
  // 0xEF. The order of these two lines matters, and so would another read of cell 3 before them.
  EXPECT_EQ(read(3, 1), 0xFFu);
  EXPECT_EQ(read(3, 1), 0xEFu);
  EXPECT_TRUE(std::filesystem::exists(file));
}

// A bad configuration and the complaint it must cause. The message starts with the line number,
// counted from 1; a trailing '*' means that only the text before it is compared. It must not be
// empty, because its last character is looked at.
struct ErrorCase {
  const char* name;
  std::string toml;
  std::string message;  // after "<vsim_configure>:"
};

// Shown by name in test lists and failures instead of as raw bytes.
void PrintTo(const ErrorCase& row, std::ostream* out) { *out << row.name; }

class ConfigErrors : public SimTest, public ::testing::WithParamInterface<ErrorCase> {};

// A bad configuration: one line on stderr, no boards, and a search that still answers.
TEST_P(ConfigErrors, are_reported_with_their_line_and_leave_no_boards) {
  const ErrorCase& row = GetParam();
  // A good board comes first, so that finding none at the end proves the bad text removed it and
  // didn't merely fail to add one.
  configure("[[board]]\n");
  ::testing::internal::CaptureStderr();
  // The text goes in as a C string and ends at its first NUL: of the six bytes in the
  // binary_garbage row, the parser gets three.
  EXPECT_NE(vsim_configure(row.toml.c_str()), 0);
  std::string said = ::testing::internal::GetCapturedStderr();
  // The row for a misspelt "colour" key thus expects "<vsim_configure>:2: unknown key "colour"".
  std::string expected = "<vsim_configure>:" + row.message;
  if (row.message.back() == '*') {  // toml++'s own wording for a syntax error: only its start
    expected.pop_back();
    // rfind with position 0 can match only at the very start, which makes it a test for a prefix.
    EXPECT_EQ(said.rfind(expected, 0), 0u) << said;
  } else {
    EXPECT_EQ(said, expected + "\n");
  }
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  // The stored error is the printed line without its newline, so a caller who never sees stderr
  // gets the same text.
  EXPECT_EQ(said, std::string(vsim_last_error()) + "\n");
  tDalvList list{};
  // A value the search has to overwrite; with a zeroed record, a search that wrote nothing would
  // pass too.
  list.dwCount = 99;
  EXPECT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  EXPECT_EQ(list.dwCount, 0u);
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_NO_BOARD);
}

// Messages are compared whole, so this list must match the emulator's chips in both names and
// order. A chip added to the emulator has to be added here as well.
const std::string kKnownChips =
    "(known: SST39SF010A, SST39SF020A, SST39SF040, Am29F040B, MX29F040, Am29F010B, AT49F040)";

// Limits in the messages depend on the chip. A range from 0x7FFFF on a chip of 0x80000 bytes has
// room for one cell, hence "1 to 1" for count; on SST39SF010A the last address is 131071, so
// 0x20000 is refused. In position_taken_by_the_next the third board follows position 0 and so
// lands on 1, which is taken; the line given is that of its own header.
INSTANTIATE_TEST_SUITE_P(
    sim_config, ConfigErrors,
    ::testing::Values(
        ErrorCase{"syntax", "[[board]]\ntype = \n", "2: *"},
        ErrorCase{"unclosed_table", "[search\n", "1: *"},
        ErrorCase{"binary_garbage", std::string("\x01\xff\xfe\x00zz", 6), "1: *"},
        ErrorCase{"integer_too_large_for_toml", "[[board]]\ntype = 99999999999999999999\n", "2: *"},
        ErrorCase{"unknown_top_key", "\ncolour = 1\n", "2: unknown key \"colour\""},
        ErrorCase{"unknown_search_key", "[search]\nresult = 128\ncuont = 1\n",
                  "3: unknown key \"cuont\" in [search]"},
        ErrorCase{"unknown_board_key", "[[board]]\ntyep = 4\n",
                  "2: unknown key \"tyep\" in [[board]]"},
        ErrorCase{"unknown_fault_key", "[[board]]\n[board.faults]\nstuck = 1\n",
                  "3: unknown key \"stuck\" in [board.faults]"},
        ErrorCase{"unknown_stuck_key",
                  "[[board]]\nfaults.stuck_at_1 = [{ address = 0, mask = 1, bit = 2 }]\n",
                  "2: unknown key \"bit\" in board.faults.stuck_at_1"},
        ErrorCase{"unknown_chip", "[[board]]\n\nchip = \"SST39SF080\"\n",
                  "3: unknown chip \"SST39SF080\" " + kKnownChips},
        ErrorCase{"chip_names_are_exact", "[[board]]\nchip = \"sst39sf040\"\n",
                  "2: unknown chip \"sst39sf040\" " + kKnownChips},
        ErrorCase{"type_as_text", "[[board]]\ntype = \"4\"\n", "2: board.type must be an integer"},
        ErrorCase{"type_as_float", "[[board]]\ntype = 4.0\n", "2: board.type must be an integer"},
        ErrorCase{"type_past_32_bits", "[[board]]\ntype = 4294967296\n",
                  "2: board.type must be -2147483648 to 4294967295, not 4294967296"},
        ErrorCase{"version_below_32_bits", "[[board]]\nversion = -2147483649\n",
                  "2: board.version must be -2147483648 to 4294967295, not -2147483649"},
        ErrorCase{"search_result_as_bool", "[search]\nresult = true\n",
                  "2: search.result must be an integer"},
        ErrorCase{"search_as_value", "search = 1\n", "1: search must be a table, written [search]"},
        ErrorCase{"board_as_table", "[board]\ntype = 4\n",
                  "1: board must be an array of tables, written [[board]]"},
        ErrorCase{"board_of_numbers", "board = [1, 2]\n",
                  "1: each board must be a table, written [[board]]"},
        ErrorCase{"position_16", "[[board]]\nposition = 16\n",
                  "2: board.position must be 0 to 15, not 16"},
        ErrorCase{"position_twice", "[[board]]\nposition = 3\n[[board]]\nposition = 3\n",
                  "4: board position 3 is given twice"},
        ErrorCase{"position_taken_by_the_next",
                  "[[board]]\nposition = 1\n[[board]]\nposition = 0\n[[board]]\n",
                  "5: board position 1 is given twice"},
        ErrorCase{"seventeen_boards",
                  [] {
                    std::string text;
                    for (int i = 0; i < 17; ++i) text += "[[board]]\n";
                    return text;
                  }(),
                  "17: a board after position 15 needs a position, and there is none"},
        ErrorCase{"file_as_number", "[[board]]\nfile = 3\n", "2: board.file must be a string"},
        ErrorCase{"file_empty", "[[board]]\nfile = \"\"\n", "2: board.file must not be empty"},
        ErrorCase{"program_us_negative", "[[board]]\nprogram_us = -1\n",
                  "2: board.program_us must be 0 to 1000000, not -1"},
        ErrorCase{"call_us_past_a_second", "[[board]]\nposition = 2\ncall_us = 1000001\n",
                  "3: board.call_us must be 0 to 1000000, not 1000001"},
        ErrorCase{"call_us_as_float", "[[board]]\ncall_us = 0.5\n",
                  "2: board.call_us must be an integer"},
        ErrorCase{"id_past_two_bytes", "[[board]]\nid = 0x10000\n",
                  "2: board.id must be 0 to 65535, not 65536"},
        ErrorCase{"wait_unknown", "[[board]]\nwait = \"poll\"\n",
                  "2: board.wait must be \"sleep\" or \"spin\", not \"poll\""},
        ErrorCase{"wait_as_bool", "[[board]]\nwait = true\n", "2: board.wait must be a string"},
        ErrorCase{"faults_as_value", "[[board]]\nfaults = true\n",
                  "2: board.faults must be a table, written [board.faults]"},
        ErrorCase{"refuse_open_as_number", "[[board]]\n[board.faults]\nrefuse_open = 1\n",
                  "3: board.faults.refuse_open must be true or false"},
        ErrorCase{"stuck_as_table",
                  "[[board]]\n[board.faults]\nstuck_at_0 = { address = 0, mask = 1 }\n",
                  "3: board.faults.stuck_at_0 must be an array of tables, e.g. [{ address = 0, "
                  "mask = 0x01 }]"},
        ErrorCase{"stuck_without_mask",
                  "[[board]]\n[board.faults]\nstuck_at_0 = [{ address = 0 }]\n",
                  "3: board.faults.stuck_at_0 needs an address and a mask"},
        ErrorCase{"stuck_past_the_chip",
                  "[[board]]\nchip = \"SST39SF010A\"\n[board.faults]\nstuck_at_0 = [{ address = "
                  "0x20000, mask = 1 }]\n",
                  "4: board.faults.stuck_at_0.address must be 0 to 131071, not 131072"},
        ErrorCase{"stuck_range_past_the_chip",
                  "[[board]]\n[board.faults]\nstuck_at_1 = [{ address = 0x7FFFF, count = 2, mask = "
                  "1 }]\n",
                  "3: board.faults.stuck_at_1.count must be 1 to 1, not 2"},
        ErrorCase{"stuck_mask_past_a_byte",
                  "[[board]]\n[board.faults]\nstuck_at_1 = [{ address = 0, mask = 0x100 }]\n",
                  "3: board.faults.stuck_at_1.mask must be 0 to 255, not 256"},
        ErrorCase{"unstable_mask_flipping_nothing",
                  "[[board]]\n[board.faults]\nunstable = [{ address = 0x1234, mask = 0 }]\n",
                  "3: board.faults.unstable.mask must be 1 to 255, not 0"},
        ErrorCase{"unstable_without_mask",
                  "[[board]]\n[board.faults]\n\nunstable = [{ address = 0x1234 }]\n",
                  "4: board.faults.unstable needs an address and a mask"},
        ErrorCase{"unstable_past_the_chip",
                  "[[board]]\nchip = \"SST39SF010A\"\n[board.faults]\nunstable = [{ address = "
                  "0x1FFFF, count = 2, mask = 1 }]\n",
                  "4: board.faults.unstable.count must be 1 to 1, not 2"},
        ErrorCase{"unstable_as_number", "[[board]]\n[board.faults]\nunstable = 1\n",
                  "3: board.faults.unstable must be an array of tables, e.g. [{ address = 0, "
                  "mask = 0x01 }]"},
        ErrorCase{"weak_without_address", "[[board]]\n[board.faults]\nweak = [{ fails = 2 }]\n",
                  "3: board.faults.weak needs an address"},
        ErrorCase{"weak_never_failing",
                  "[[board]]\n[board.faults]\nweak = [{ address = 0, fails = 0 }]\n",
                  "3: board.faults.weak.fails must be 1 to 4294967295, not 0"},
        ErrorCase{"write_fails_at_zero", "[[board]]\n[board.faults]\nwrite_fails_at = 0\n",
                  "3: board.faults.write_fails_at must be 1 to 4294967295, not 0"},
        ErrorCase{"kill_at_call_zero", "[[board]]\n[board.faults]\nkill_at_call = 0\n",
                  "3: board.faults.kill_at_call must be 1 to 4294967295, not 0"},
        ErrorCase{"disappear_after_negative", "[[board]]\n[board.faults]\ndisappear_after = -5\n",
                  "3: board.faults.disappear_after must be 0 to 4294967295, not -5"},
        ErrorCase{"erase_busy_ms_too_long", "[[board]]\n[board.faults]\nerase_busy_ms = 600001\n",
                  "3: board.faults.erase_busy_ms must be 0 to 600000, not 600001"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same kinds of error, but reached through the environment variable: the message now begins
// with the file's path, and a line number follows only when the file could be read and its content
// is at fault.
TEST_F(sim_config, a_bad_file_names_itself) {
  struct Case {
    const char* name;
    std::string file;
    std::string message;
  };
  write_file(path("bad.toml"), "[[board]]\n\n\nchip = 5\n");
  // One byte over the limit. A line of '#' is a valid TOML comment, so nothing but the size can be
  // the reason for the refusal.
  write_file(path("big.toml"), std::string(1024 * 1024 + 1, '#'));
  std::filesystem::create_directory(path("folder.toml"));
  const Case cases[] = {
      {"missing", path("missing.toml"),
       path("missing.toml") + ": cannot read it: No such file or directory"},
      {"a folder", path("folder.toml"), path("folder.toml") + ": not a regular file"},
      {"too large", path("big.toml"),
       path("big.toml") + ": larger than 1 MiB, not an emulator configuration"},
      {"a bad line", path("bad.toml"), path("bad.toml") + ":4: board.chip must be a string"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    // Has to be set before vsim_reset(), which is what loads the named file.
    qvtest::SetEnv("VORNIQ_SIM_CONFIG", row.file);
    ::testing::internal::CaptureStderr();
    vsim_reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.message + "\n");
    EXPECT_EQ(vsim_last_error(), row.message);
    tDalvList list{};
    EXPECT_EQ(VORNIQ_BDSearch(&list), BD_OK);
    // A file that can't be used leaves no boards at all; the emulator doesn't fall back to its
    // default board, which would hide the mistake.
    EXPECT_EQ(list.dwCount, 0u);
  }
}

// Types 2 and 0 are chosen because the default board has type 4, so the answers can only come from
// the file.
TEST_F(sim_config, the_environment_names_the_file) {
  write_file(path("good.toml"), "[[board]]\ntype = 2\n[[board]]\ntype = 0\n");
  qvtest::SetEnv("VORNIQ_SIM_CONFIG", path("good.toml"));
  vsim_reset();
  EXPECT_STREQ(vsim_last_error(), "");
  tDalvList list{};
  ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  EXPECT_EQ(list.dwCount, 2u);
  EXPECT_EQ(list.dwType[0], 2u);
  EXPECT_EQ(list.dwType[1], 0u);
  qvtest::SetEnv("VORNIQ_SIM_CONFIG", "");
  vsim_reset();
  ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  EXPECT_EQ(list.dwType[0], 4u) << "an empty variable means the default board";
}

// The error text describes the latest configuration only. A null pointer is refused like bad text,
// and an empty string is a good configuration without boards.
TEST_F(sim_config, a_good_configuration_clears_the_error) {
  ::testing::internal::CaptureStderr();
  EXPECT_NE(vsim_configure("nonsense"), 0);
  EXPECT_NE(vsim_configure(nullptr), 0);
  ::testing::internal::GetCapturedStderr();
  EXPECT_STRNE(vsim_last_error(), "");
  configure("");
  EXPECT_STREQ(vsim_last_error(), "");
}

}  // namespace

namespace {

// The example in sim/README.md is what people copy; it has to stay a good configuration.
TEST_F(sim_config, the_readme_example_is_taken) {
  std::string readme = file_text(VSIM_README_FILE);
  size_t start = readme.find("```toml\n");
  ASSERT_NE(start, std::string::npos);
  // Skips the opening fence: three backticks, "toml" and the newline are 8 characters.
  start += 8;
  std::string example = readme.substr(start, readme.find("```", start) - start);
  // Loaded from a file, not as text, because relative names in a configuration are taken from its
  // folder; the board's contents file then lands in the test's own folder, where the last line
  // looks for it.
  write_file(path("example.toml"), example);
  ASSERT_EQ(vsim_configure_file(path("example.toml").c_str()), 0) << vsim_last_error();
  tDalvList list{};
  ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
  EXPECT_EQ(list.dwCount, 2u);
  EXPECT_EQ(list.dwType[1], 5u);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(static_cast<uint32_t>(VORNIQ_IO_STATUS(0, IO_VERSION, 0, 0, 0)), 0xFFFFFFFFu);
  EXPECT_TRUE(std::filesystem::exists(path("grb2a.bin")));
}

}  // namespace
