// The exit statuses of qvflash-cli, as the manual page lists them, and the one error
// type that carries a status up to whoever reports it.
#pragma once

#include <string>

namespace qvcli {

enum ExitStatus : int {
  kSuccess = 0,
  kBoardSaidNo = 1,  // mismatch, program or erase failed, not blank, reads disagree
  kUsage = 2,        // wrong usage
  kNoBoard = 3,      // no driver, a missing entry point, no such board, refused or in use
  kFileError = 4,    // a file cannot be read or written, or an image does not fit
  kInterrupted = 130,
};

// A run that cannot go on: the exit status and the one line that says why. A file's
// line names the file; a board's line leaves the board out, which whoever shows it
// puts in front.
struct RunError {
  int status;
  std::string message;
  // The machine-readable word beside the message in the report ("no_board"); empty: the
  // exit status's own word (error_code_of).
  std::string code = {};
};

// The report's error_code of an error: its own code, or the word of its exit status.
inline std::string error_code_of(int status, const std::string& code) {
  if (!code.empty()) return code;
  switch (status) {
    case kBoardSaidNo:
      return "board_said_no";
    case kUsage:
      return "usage";
    case kNoBoard:
      return "board_problem";
    case kFileError:
      return "file_error";
    case kInterrupted:
      return "interrupted";
    default:
      return "failed";
  }
}

}  // namespace qvcli
