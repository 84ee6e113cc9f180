// The lines between a worker and its parent: what the writer puts on a real stream, the
// reader takes back as it was, in whatever pieces a pipe hands it over; a line cut short
// or not one of ours is no event.
#include "cli/worker_protocol.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using qvcli::AliveEvent;
using qvcli::EndEvent;
using qvcli::ErrorEvent;
using qvcli::EventReader;
using qvcli::EventWriter;
using qvcli::Json;
using qvcli::ProgressEvent;
using qvcli::ReportEvent;
using qvcli::StepEvent;
using qvcli::StepUnit;
using qvcli::WorkerEvent;

// Everything written through a pipe, as a worker's standard output is.
std::string WrittenThroughPipe(const std::vector<WorkerEvent>& events) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::FILE* stream = ::fdopen(fds[1], "w");
  EventWriter writer(stream);
  for (const WorkerEvent& event : events) writer.write(event);
  std::fclose(stream);
  std::string bytes;
  char buffer[4096];
  for (ssize_t got; (got = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
    bytes.append(buffer, static_cast<size_t>(got));
  ::close(fds[0]);
  return bytes;
}

// One of each kind, with what could break a line: quotes, a newline and non-ASCII in the
// texts, the largest count, a rate that is no round number, an end without its count.
const std::vector<WorkerEvent> kEvents = {
    StepEvent{.step = "read", .total = 524288, .passes = 2, .unit = StepUnit::bytes},
    StepEvent{.step = "erase \"all\"", .total = 48, .passes = 1, .unit = StepUnit::sectors},
    StepEvent{.step = "chip erase", .total = 0, .passes = 1, .unit = StepUnit::none},
    ProgressEvent{.done = 4096, .total = std::numeric_limits<uint64_t>::max(), .rate = 1.0 / 3},
    EndEvent{.step = "program", .result = "ok", .done = 195789},
    EndEvent{.step = "verify", .result = "differs", .done = std::nullopt},
    ErrorEvent{.text = "board 2: program failed at 0x02F00\nexpected 0xA7, found 0xFF \xC2\xB5"},
    ReportEvent{.report = Json{{"command", "write"},
                               {"board", {{"index", 2}}},
                               {"steps", Json::array({{{"name", "read"}, {"bytes", 1}}})},
                               {"exit_status", 1}}},
    AliveEvent{},
};

TEST(cli_worker_protocol, the_reader_takes_back_what_the_writer_wrote_in_any_pieces) {
  const std::string bytes = WrittenThroughPipe(kEvents);
  // One line an event, whatever its texts hold.
  EXPECT_EQ(static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n')), kEvents.size());
  for (const size_t piece : {size_t{1}, size_t{7}, size_t{64}, bytes.size()}) {
    SCOPED_TRACE(piece);
    EventReader reader;
    std::vector<WorkerEvent> read;
    for (size_t at = 0; at < bytes.size(); at += piece)
      for (WorkerEvent& event : reader.feed(std::string_view(bytes).substr(at, piece)))
        read.push_back(std::move(event));
    EXPECT_EQ(read, kEvents);
    EXPECT_TRUE(reader.pending().empty());
  }
}

// The lines themselves, word for word, as parents and captured streams know them.
TEST(cli_worker_protocol, lines_keep_their_words_and_order) {
  const struct {
    WorkerEvent event;
    const char* line;
  } rows[] = {
      {StepEvent{.step = "read", .total = 131072, .passes = 2, .unit = StepUnit::bytes},
       R"({"event":"step","step":"read","total":131072,"passes":2,"unit":"bytes"})"},
      {StepEvent{.step = "erase", .total = 3, .passes = 1, .unit = StepUnit::sectors},
       R"({"event":"step","step":"erase","total":3,"passes":1,"unit":"sectors"})"},
      {ProgressEvent{.done = 10, .total = 20, .rate = 2.5},
       R"({"event":"progress","done":10,"total":20,"rate":2.5})"},
      {EndEvent{.step = "verify", .result = "ok", .done = 20},
       R"({"event":"end","step":"verify","result":"ok","done":20})"},
      {ErrorEvent{.text = "board 1: no such board"},
       R"({"event":"error","text":"board 1: no such board"})"},
      {ReportEvent{.report = Json{{"exit_status", 0}}},
       R"({"event":"report","report":{"exit_status":0}})"},
      {AliveEvent{}, R"({"event":"alive"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(qvcli::encode(row.event), row.line);
}

// A text that is not UTF-8 (a Latin-1 file name in an error) still makes its line, its
// bad byte read back as U+FFFD and the rest as it was.
TEST(cli_worker_protocol, a_text_that_is_not_utf8_still_makes_its_line) {
  const std::string line = qvcli::encode(ErrorEvent{.text = "board 0: caf\xE9.bin: no such file"});
  const std::optional<WorkerEvent> back = qvcli::decode(line);
  ASSERT_TRUE(back.has_value()) << line;
  EXPECT_EQ(std::get<ErrorEvent>(*back).text, "board 0: caf\xEF\xBF\xBD.bin: no such file");
}

// Lines that are not ours are passed over and the next one still counts; a line the
// worker did not finish (it died mid-write) is never an event, however much of it came.
TEST(cli_worker_protocol, foreign_and_cut_lines_are_no_events) {
  const std::string good = qvcli::encode(EndEvent{.step = "read", .result = "ok", .done = 5});
  const std::string cut = good.substr(0, good.size() - 1);  // the closing brace missing
  const std::vector<std::string> foreign = {
      "driver: hello",                          // a driver printing to standard output
      "[1,2,3]",                                // JSON, but no object
      R"({"event":"heartbeat"})",               // a kind this parent does not know
      R"({"step":"read"})",                     // no kind at all
      R"({"event":"progress","done":"many"})",  // a count that is no number
      R"({"event":"report"})",                  // a report without one
      cut,                                      // ended by a newline, yet cut
      "",
  };
  EventReader reader;
  for (const std::string& line : foreign) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(qvcli::decode(line).has_value());
    EXPECT_TRUE(reader.feed(line + "\n").empty());
  }
  EXPECT_EQ(reader.feed(good + "\n"), std::vector<WorkerEvent>{*qvcli::decode(good)});

  EXPECT_TRUE(reader.feed(cut).empty()) << "a line without its newline was taken";
  EXPECT_EQ(reader.pending(), cut);
  EXPECT_EQ(reader.feed("}\n").size(), 1u) << "the rest of the line completes it";
}

}  // namespace
