#include "cli/session.h"

#include <csignal>
#include <cstring>

#include "board/board_types.h"

namespace qvcli {

std::atomic<bool> g_stop{false};

namespace {

// The board object ends the process when the driver is missing, unless told otherwise:
// here the run ends with the driver's status and its line, the board object unwinding
// out of its constructor.
[[noreturn]] void driver_missing(const char* text, const char* reason) {
  std::string line = text;
  if (reason != nullptr && *reason != '\0') line += std::string(" (") + reason + ")";
  throw RunError{kNoBoard, line, "no_driver"};
}

void on_stop_signal(int) { g_stop.store(true, std::memory_order_relaxed); }

}  // namespace

BoardSession::BoardSession() {
  CDriverBoard::SetDriverMissingHandler(driver_missing);
  board_ = std::make_unique<CDriverBoard>();
}

BoardSession::~BoardSession() { close(); }

void BoardSession::close() {
  if (board_) board_->Close();
}

BoardIdentity BoardSession::open(int index) {
  if (index < 0 || index >= static_cast<int>(MAX_BOARDS))
    throw RunError{kUsage, "a board index is 0 to 3", "usage"};
  if (!board_->Search())
    throw RunError{kNoBoard, "no such board: the driver found none", "no_board"};
  if (static_cast<uint32_t>(index) >= board_->GetCount())
    throw RunError{kNoBoard,
                   "no such board (" + std::to_string(board_->GetCount()) +
                       (board_->GetCount() == 1 ? " board" : " boards") + " found)",
                   "no_board"};
  if (!board_->Open(static_cast<DWORD>(index)))
    throw RunError{kNoBoard, "the board refused to open (in use by another program?)",
                   "board_refused"};

  BoardIdentity identity;
  identity.index = index;
  identity.position = board_->GetBus().dwPosition;
  identity.type = board_->GetCurrentType();
  identity.label = board_->GetName(static_cast<DWORD>(index));
  identity.chip_id = board_->IdentifyChip();
  identity.chip = qvflash::find_chip(identity.chip_id);
  identity.model = qvflash::model_name(identity.type, board_->IsOldRevision() != 0);
  return identity;
}

void install_signal_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace qvcli
