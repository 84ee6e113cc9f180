#include "cli/session.h"

#include <csignal>
#include <cstdio>
#include <cstring>

#include "board/board_types.h"
#include "cli/report.h"
#include "cli/units.h"
#include "platform/kernel/kernel.h"

namespace qvcli {

std::atomic<bool> g_stop{false};

namespace {

// The board object ends the process when the driver is missing, unless told otherwise:
// here the run ends with the driver's status and its line, the board object unwinding
// out of its constructor.
// The window's texts name the original platform's library; the command line says plainly
// which library it looked for and where.
[[noreturn]] void driver_missing(const char* text, const char* reason) {
  std::string line = "the driver library libvorniq.so ";
  if (reason == nullptr || *reason == '\0') {
    // It loaded, but lacks one of the six calls: the window's text names which.
    const char* missing = std::strstr(text, "missing entry point");
    line += "cannot be used: ";
    line += missing != nullptr ? missing : text;
    throw RunError{kNoBoard, line, "no_driver"};
  }
  const std::string why = reason;
  // The loader names the path it tried when a file was there and would not load.
  if (why.find('/') != std::string::npos) {
    line += "cannot be loaded: ";
    line += why;
  } else {
    line += "was not found; looked in ";
    line += kernel::LibrarySearchPlaces();
  }
  throw RunError{kNoBoard, line, "no_driver"};
}

void on_stop_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

// The report's error_code of those faults.
std::string code_of(const qvflash::Outcome& outcome) {
  switch (outcome.status) {
    case qvflash::Status::command_refused:
      return "command_refused";
    case qvflash::Status::unstable:
      return "reads_disagree";
    default:
      return "no_answer";
  }
}

// What went wrong in identification or the check after it, with the address and the
// driver's answer.
std::string describe(const qvflash::Outcome& outcome) {
  const std::string at = "0x" + hex(outcome.address, 5);
  switch (outcome.status) {
    case qvflash::Status::command_refused:
      return "the driver refused the command write at " + at + " (answer 0x" +
             hex(outcome.answer, 8) + ")";
    case qvflash::Status::no_byte:
      return "a read at " + at + " answered 0x" + hex(outcome.answer, 8) + ", no byte";
    case qvflash::Status::unstable:
      return "the ID byte at " + at + " read 0x" + hex(outcome.expected, 2) + ", then 0x" +
             hex(outcome.found, 2);
    default:
      return std::string(qvflash::status_name(outcome.status)) + " at " + at;
  }
}

}  // namespace

BoardSession::BoardSession() {
  CDriverBoard::SetDriverMissingHandler(driver_missing);
  board_ = std::make_unique<CDriverBoard>();
}

BoardSession::~BoardSession() { close(); }

void BoardSession::close() {
  if (board_) board_->Close();
}

BoardIdentity BoardSession::open(int index, qvflash::IdWaits waits) {
  if (index < 0 || index >= static_cast<int>(MAX_BOARDS))
    throw RunError{kUsage, "a board index is 0 to 3", "usage"};
  if (!board_->Search()) {
    std::string line = "no such board: the driver lists no board of a type the tool knows";
    if (const std::string skipped = left_out(); !skipped.empty()) line += " (" + skipped + ")";
    throw RunError{kNoBoard, line, "no_board"};
  }
  if (static_cast<uint32_t>(index) >= board_->GetCount()) {
    std::string line = "no such board (" + count_text(board_->GetCount(), "usable board");
    if (const std::string skipped = left_out(); !skipped.empty()) line += "; " + skipped;
    line += ")";
    throw RunError{kNoBoard, line, "no_board"};
  }
  // Why is the driver's to say (the emulator writes its own line); another program that
  // holds the board is only one of the reasons, so the tool does not guess.
  if (!board_->Open(static_cast<DWORD>(index)))
    throw RunError{kNoBoard, "the board refused to open (the driver did not answer BD_OK)",
                   "board_refused"};

  BoardIdentity identity;
  identity.index = index;
  identity.position = board_->GetBus().dwPosition;
  identity.type = board_->GetCurrentType();
  identity.label = board_->GetName(static_cast<DWORD>(index));
  // The window's identification trusts every answer; here a refused command write (the
  // chip perhaps left in identification mode, reading its IDs everywhere), a read that is
  // no byte or IDs that change between two reads end the run before anything is read.
  qvflash::FlashOps flash = ops(nullptr);
  const qvflash::Outcome identified = flash.identify(waits, identity.chip_id);
  if (!identified.ok())
    throw RunError{kNoBoard, "identification: " + describe(identified), code_of(identified)};
  identity.chip = qvflash::find_chip(identity.chip_id);
  identity.model = qvflash::model_name(identity.type, board_->IsOldRevision() != 0);
  // A board that went during identification reads as the erased array's 0xFF IDs, and its
  // revision probe's -1 as the old revision: only a board that still answers is believed.
  if (const qvflash::Outcome answered = flash.confirm_answers(); !answered.ok())
    throw RunError{kNoBoard,
                   "the board stopped answering after identification: " + describe(answered),
                   code_of(answered)};
  return identity;
}

std::string BoardSession::left_out() {
  tDalvList list;
  DWORD listed = 0;
  if (!board_->Discover(&list, &listed)) return {};
  std::string unknown;
  uint64_t count = 0;
  for (DWORD position = 0; position < list.dwCount; ++position) {
    // 0xFFFFFFFF marks a position without a board, which leaves nothing out.
    if (*qvflash::type_label(list.dwType[position]) != '\0' || list.dwType[position] == 0xFFFFFFFFu)
      continue;
    char text[48];
    std::snprintf(text, sizeof(text), "%sposition %u, type 0x%08X", count == 0 ? "" : "; ",
                  position, list.dwType[position]);
    unknown += text;
    ++count;
  }
  std::string text;
  if (count != 0)
    text = count_text(count, "board") + " of a type the tool does not know (" + unknown + ")";
  if (listed > list.dwCount) {
    if (!text.empty()) text += "; ";
    text += "positions " + std::to_string(list.dwCount) + " to " + std::to_string(listed - 1) +
            " (the driver lists " + std::to_string(listed) + "; the tool looks at the first " +
            std::to_string(list.dwCount) + ")";
  }
  return text;
}

void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A closed terminal or a dropped SSH session: stop and close the board as for Ctrl-C.
  sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qvcli
