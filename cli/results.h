// What a finished run says to people on standard output: for one board a line of what
// happened ("erased 3 sectors, programmed 522248 bytes in 17 s, verified"), for several
// a table whose last column is what the command is for (the chip of id, the file of
// read, the plan of a dry run), and a last line that counts the outcomes.
#pragma once

#include <string>

#include "cli/json.h"
#include "cli/records.h"

namespace qvcli {

struct ResultStyle {
  bool color = false;
  int width = 0;  // columns a row may take; 0: no limit (not a terminal)
};

// The board's result word: "ok", "differs" (a verify that found the chip different),
// "interrupted" or "failed".
std::string result_word(const Json& board);
// What happened on one board, in a few words, or why it failed; with_time adds how long
// it took where the words would leave it out (a table has a column for it).
std::string what_happened(const Json& board, bool with_time = true);
// What each command did, in a few words, for its row of the command table: the board's
// report as its record, and " in 1.2 s" or nothing where a table shows the time in its own
// column. A report that lacks a field its record must have is said as such (the report
// cannot be read, and why) in place of these words.
namespace what {
std::string id(const BoardResult& board, const std::string& in_time);
std::string read(const BoardResult& board, const std::string& in_time);
std::string blank_check(const BoardResult& board, const std::string& in_time);
std::string erase(const BoardResult& board, const std::string& in_time);
std::string program(const BoardResult& board, const std::string& in_time);
std::string verify(const BoardResult& board, const std::string& in_time);
std::string autorun(const BoardResult& board, const std::string& in_time);
std::string write(const BoardResult& board, const std::string& in_time);
std::string diff(const BoardResult& board, const std::string& in_time);
std::string restore(const BoardResult& board, const std::string& in_time);
// journal's own lines say what it found; the table's cell says that it looked.
std::string journal(const BoardResult& board, const std::string& in_time);
}  // namespace what

// "3 of 4 boards written, 1 failed: board 3".
std::string outcome_line(const Json& report);

// The one line of a one-board run (nothing for a failure: its error line said it).
void print_summary(const Json& report, const ResultStyle& style);
// list: one row a board the driver reports, the unusable ones marked.
void print_list(const Json& report, const ResultStyle& style);
// backups: what a prune removed (or would), the backups newest first, the store's size.
void print_backups(const Json& report, const ResultStyle& style);
// The results table of a several-board run, and its outcome line.
void print_results(const Json& report, const ResultStyle& style);

}  // namespace qvcli
