// The options' one description: what the parser takes, and what a worker of a
// several-board run is given back for its board.
#include "cli/command_line.h"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

qvcli::ParsedLine Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "qvflash-cli");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  return qvcli::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

struct Case {
  const char* name;
  std::vector<std::string> line;    // as the user gave it
  std::vector<std::string> worker;  // board 2's worker, less "qvflash-cli"
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class cli_worker_arguments : public testing::TestWithParam<Case> {};

TEST_P(cli_worker_arguments, carry_every_option_a_board_needs) {
  const Case& c = GetParam();
  const qvcli::ParsedLine parsed = Parse(c.line);
  ASSERT_FALSE(parsed.exit_now);
  std::vector<std::string> args = qvcli::worker_arguments(parsed.options, 2);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.front(), "qvflash-cli");
  args.erase(args.begin());
  EXPECT_EQ(args, c.worker);

  // The worker parses its arguments back into the same options for its one board.
  const qvcli::ParsedLine back = Parse(args);
  ASSERT_FALSE(back.exit_now);
  const qvcli::Options& mine = parsed.options;
  const qvcli::Options& its = back.options;
  EXPECT_TRUE(its.worker);
  EXPECT_EQ(its.boards, std::vector<int>{2});
  EXPECT_EQ(its.command, mine.command);
  EXPECT_EQ(its.image, mine.image);
  EXPECT_EQ(its.size, mine.size);
  EXPECT_EQ(its.no_backup, mine.no_backup);
  EXPECT_EQ(its.force, mine.force);
  EXPECT_EQ(its.dry_run, mine.dry_run);
  EXPECT_EQ(its.id_waits, mine.id_waits);
  // What the parent prints, logs and times stays with the parent.
  EXPECT_FALSE(its.json);
  EXPECT_FALSE(its.quiet);
  EXPECT_TRUE(its.log_file.empty());
}

INSTANTIATE_TEST_SUITE_P(
    lines, cli_worker_arguments,
    testing::Values(Case{"write_everything",
                         {"--json", "write", "-b", "all", "--size", "128K", "--no-backup",
                          "--dry-run", "--force", "--log", "runs.log", "-q", "--timeout", "5",
                          "logic.bin"},
                         {"--worker", "write", "-b", "2", "--force", "--size", "131072",
                          "--no-backup", "--dry-run", "--", "logic.bin"}},
                    Case{"image_named_like_an_option",
                         {"program", "-b", "0,2", "--", "-x.bin"},
                         {"--worker", "program", "-b", "2", "--", "-x.bin"}},
                    Case{"read_into_a_folder",
                         {"read", "-b", "0,2", "-o", "out", "--force"},
                         {"--worker", "read", "-b", "2", "-o", "out/board2.bin", "--force"}},
                    Case{"erase_plain", {"erase", "-b", "all"}, {"--worker", "erase", "-b", "2"}},
                    Case{"id_waits_reach_the_workers",
                         {"id", "-b", "all", "--id-waits"},
                         {"--worker", "id", "--id-waits", "-b", "2"}},
                    // The run's own limit reaches each worker, which prunes after its backup.
                    Case{"restore_a_digest_with_a_limit",
                         {"restore", "-b", "all", "--keep-last", "3", "--keep-size", "64M",
                          "--force", "0123abcd"},
                         {"--worker", "restore", "-b", "2", "--force", "--keep-last", "3",
                          "--keep-size", "64M", "--", "0123abcd"}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(cli_command_line, every_command_is_a_row) {
  for (const qvcli::Command& command : qvcli::commands()) {
    SCOPED_TRACE(command.name);
    EXPECT_EQ(qvcli::find_command(command.name), &command);
    // A command runs alone or on boards, never both.
    EXPECT_EQ(command.run_alone != nullptr, (command.needs & qvcli::kNeedsBoard) == 0);
  }
  EXPECT_EQ(qvcli::find_command("flash"), nullptr);
}

}  // namespace
