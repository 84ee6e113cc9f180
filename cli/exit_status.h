// The exit statuses of qvflash-cli, as the manual page lists them.
#pragma once

namespace qvcli {

enum ExitStatus : int {
  kSuccess = 0,
  kBoardSaidNo = 1,  // mismatch, program or erase failed, not blank, reads disagree
  kUsage = 2,        // wrong usage
  kNoBoard = 3,      // no driver, a missing entry point, no such board, refused or in use
  kFileError = 4,    // a file cannot be read or written, or an image does not fit
  kInterrupted = 130,
};

}  // namespace qvcli
