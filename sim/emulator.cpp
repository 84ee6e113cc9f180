/*
 * Holds the process's one emulator and carries out the driver and control calls on its board
 * positions. A configuration, from the environment, a text or a file, replaces every board at once
 * through take. Calls on an open board are first counted by take_call, which may find the board
 * gone; they then reach the board, and the position's g_fast_read record is rebuilt. That record
 * lets VORNIQ_IO_STATUS skip this code, so whatever changes a board's state or the log's must
 * refresh or empty it.
 */
#include "sim/emulator.h"

#ifdef _WIN32
#include <io.h>
#include <shlobj.h>
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>

#include "sim/config_reader.h"
#include "sim/vorniq_sim.h"

namespace vsim {

FastRead g_fast_read[BD_MAX_POSITIONS];

namespace {

// A type code no tool knows, reported for the positions between configured boards.
constexpr uint32_t kNoBoardType = 0xFFFFFFFFu;

// A plain pointer rather than a static object, so that unload_emulator decides when the emulator
// goes.
Emulator* g_emulator = nullptr;

#ifdef _WIN32
// %LOCALAPPDATA%, or the user's local application data folder when it is unset or not
// absolute. Empty when neither is known.
std::string state_home() {
  const char* local = std::getenv("LOCALAPPDATA");
  // Accepts a drive path such as C:\x or a network path such as \\server\x; C:x and \x are refused
  // because they depend on the current drive or folder. The tests stop at the first mismatch, so a
  // short string is not read past its end.
  auto absolute = [](const char* path) {
    return path != nullptr &&
           ((path[0] != '\0' && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
            (path[0] == '\\' && path[1] == '\\'));
  };
  if (absolute(local)) return local;
  char folder[MAX_PATH] = "";
  if (::SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder) ==
          S_OK &&
      absolute(folder))
    return folder;
  return {};
}
constexpr const char* kDefaultContents = "\\qvflash\\board0.bin";
#else
// $XDG_STATE_HOME, or ~/.local/state when it is unset, empty or relative (the XDG rules
// say to ignore a relative one). Empty when there is no home folder at all.
std::string state_home() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return state;
  const char* home = std::getenv("HOME");
  // A relative HOME counts as none, and the password database is asked instead.
  std::string folder = home != nullptr && home[0] == '/' ? home : "";
  if (folder.empty()) {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    // A user without an entry gives 0 with found null, so both are tested. pw_dir points into
    // buffer and has to be copied before the block ends.
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      folder = found->pw_dir;
    }
  }
  return folder.empty() ? folder : folder + "/.local/state";
}
// Starts with the separator because it is appended directly: /home/u/.local/state becomes
// /home/u/.local/state/qvflash/board0.bin.
constexpr const char* kDefaultContents = "/qvflash/board0.bin";
#endif

}  // namespace

Emulator& emulator() {
  if (g_emulator == nullptr) g_emulator = new Emulator;
  return *g_emulator;
}

// Runs when the library is unloaded or the process exits, after every static object of
// the tool is gone, so that no board is left mapped or locked behind a caller.
__attribute__((destructor)) static void unload_emulator() {
  delete g_emulator;
  g_emulator = nullptr;
}

Emulator::~Emulator() { close_all(); }

void Emulator::report(const std::string& line) {
  last_error_ = line;
  std::string text = line + "\n";
  // One write, so that the line stays whole beside the tool's own output.
#ifdef _WIN32
  int done = ::_write(2, text.data(), static_cast<unsigned>(text.size()));
#else
  ssize_t done = ::write(STDERR_FILENO, text.data(), text.size());
#endif
  (void)done;
}

void Emulator::close_all() {
  for (uint32_t position = 0; position < BD_MAX_POSITIONS; ++position) {
    // Emptied before the board closes, since closing releases the cells that the record points to.
    g_fast_read[position] = FastRead{nullptr, nullptr, 0};
    if (boards_[position]) boards_[position]->close();
  }
}

// Old boards are closed and destroyed before new ones are made, so a contents file named in both
// configurations is released first. Positions index boards_ directly and must be below
// BD_MAX_POSITIONS. The new boards start closed, with empty fast records. last_error_ is left
// alone, so an error reported just before survives.
void Emulator::take(EmulatorConfig config) {
  close_all();
  for (auto& board : boards_) board.reset();
  config_ = std::move(config);
  for (const BoardConfig& board : config_.boards) {
    boards_[board.position] = std::make_unique<EmulatedBoard>(board);
  }
}

void Emulator::load_environment() {
  last_error_.clear();
  const char* config = std::getenv("VORNIQ_SIM_CONFIG");
  if (config != nullptr && config[0] != '\0') {
    // If this fails, no board is configured; the default board is only for an unset or empty
    // variable.
    configure_file(config);
  } else {
    EmulatorConfig fallback;
    BoardConfig board;  // position 0, type code 4, new revision, SST39SF040
    std::string state = state_home();
    if (state.empty()) {
      report("libvorniq: no home folder; the default board keeps its contents in memory only");
    } else {
      board.file = state + kDefaultContents;
      board.create_folders = true;
    }
    fallback.boards.push_back(board);
    take(std::move(fallback));
  }
  const char* trace = std::getenv("VORNIQ_SIM_TRACE");
  trace_to(trace != nullptr ? trace : "");
}

bool Emulator::configure_text(std::string_view text, const std::string& source) {
  EmulatorConfig config;
  std::string error;
  if (!read_config_text(text, source, "", config, error)) {
    report(error);
    // A bad configuration leaves every position empty instead of keeping the previous boards.
    take(EmulatorConfig{});
    return false;
  }
  last_error_.clear();
  take(std::move(config));
  return true;
}

bool Emulator::configure_file(const std::string& path) {
  EmulatorConfig config;
  std::string error;
  if (!read_config_file(path, config, error)) {
    report(error);
    take(EmulatorConfig{});
    return false;
  }
  last_error_.clear();
  take(std::move(config));
  return true;
}

void Emulator::set_recording(bool on) {
  log_.set_recording(on);
  // Turning recording on must withdraw the direct pointers at once, or fast reads would miss the
  // log.
  for (uint32_t position = 0; position < BD_MAX_POSITIONS; ++position) refresh_fast_read(position);
}

bool Emulator::trace_to(const std::string& path) {
  std::string error;
  bool opened = log_.trace_to(path, error);
  if (!opened) report(error);
  for (uint32_t position = 0; position < BD_MAX_POSITIONS; ++position) refresh_fast_read(position);
  return opened;
}

void Emulator::refresh_fast_read(uint32_t position) {
  EmulatedBoard* target = board(position);
  if (target == nullptr) return;
  // Every call has to reach the log while it is active, reads included.
  const bool logged = log_.active();
  const uint8_t* cells = logged ? nullptr : target->fast_read_cells();
  uint8_t* program_cells = cells == nullptr ? nullptr : target->fast_program_cells();
  // The mask wraps addresses and relies on a power-of-two chip size: 0x80000 bytes give 0x7FFFF,
  // so address 0x80005 reaches cell 5.
  g_fast_read[position] = FastRead{cells, program_cells, target->address_mask()};
}

void Emulator::tell(const EmulatedBoard::Notice& notice) {
  if (notice.line.empty()) return;
  if (notice.written) {
    // The fault handler has already printed this line; it is only kept for last_error.
    last_error_ = notice.line;
  } else {
    report(notice.line);
  }
}

EmulatedBoard* Emulator::open_board(uint32_t position, bool check_file) {
  EmulatedBoard* target = board(position);
  if (target == nullptr || !target->is_open()) return nullptr;
  EmulatedBoard::Notice notice;
  if (!target->take_call(check_file, notice)) {
    tell(notice);
    // take_call has closed the board, so its record must stop offering cells.
    refresh_fast_read(position);
    return nullptr;
  }
  return target;
}

int32_t Emulator::search(tDalvList* list) {
  if (list == nullptr) return VSIM_BAD_ARGUMENT;
  uint32_t spanned = 0;
  for (uint32_t position = 0; position < BD_MAX_POSITIONS; ++position) {
    list->dwType[position] = kNoBoardType;
    if (boards_[position]) {
      list->dwType[position] = boards_[position]->config().type_code;
      spanned = position + 1;
    }
  }
  // Without a configured count this is the highest used position plus one: boards at 0 and 2 give
  // 3, with kNoBoardType at 1.
  list->dwCount = config_.search_count.value_or(spanned);
  return static_cast<int32_t>(config_.search_result);
}

int32_t Emulator::detail_info(uint32_t position, tDtail* detail) {
  EmulatedBoard* target = board(position);
  if (target != nullptr && target->is_open()) {
    EmulatedBoard::Notice notice;
    // The result is ignored on purpose: a board that goes during this call is still described, as
    // closed. The call counts even when detail is null.
    target->take_call(true, notice);
    tell(notice);
    refresh_fast_read(position);
  }
  if (detail == nullptr) return VSIM_BAD_ARGUMENT;
  if (target == nullptr) {
    std::memset(detail, 0, sizeof *detail);
    return VSIM_NO_BOARD;
  }
  target->fill_detail(*detail);
  return BD_OK;
}

int32_t Emulator::open(uint32_t position) {
  EmulatedBoard* target = board(position);
  if (target == nullptr) return VSIM_NO_BOARD;
  EmulatedBoard::Notice notice;
  // Reopening an open board counts as a call; the open that powers it up does not, and starts the
  // count at zero.
  if (target->is_open() && !target->take_call(true, notice)) {
    tell(notice);
    refresh_fast_read(position);
    return VSIM_NO_BOARD;
  }
  std::string error;
  int32_t answer = target->open(error);
  if (!error.empty()) report("libvorniq: board " + std::to_string(position) + ": " + error);
  refresh_fast_read(position);
  return answer;
}

int32_t Emulator::close(uint32_t position) {
  // The close is itself counted, so it can be the call at which the board disappears, and then
  // answers VSIM_NOT_OPEN.
  EmulatedBoard* target = open_board(position, true);
  if (target == nullptr) return static_cast<int32_t>(VSIM_NOT_OPEN);
  target->close();
  refresh_fast_read(position);
  return BD_OK;
}

uint32_t Emulator::io_status(uint32_t position, uint32_t opcode, uint32_t address, uint32_t data) {
  // The per-byte calls leave the file's size to the fault handler: an fstat each would
  // cost them many times what they cost now.
  const bool per_byte = opcode == IO_READ || opcode == IO_PROGRAM;
  EmulatedBoard* target = open_board(position, !per_byte);
  if (target == nullptr) return VSIM_NOT_OPEN;
  uint32_t answer = target->io_status(opcode, address, data);
  EmulatedBoard::Notice notice;
  // A fault during the operation may have replaced the mapping, so the value just read is dropped.
  if (!target->survived_call(notice)) {
    tell(notice);
    answer = VSIM_NOT_OPEN;
  }
  // The operation may have moved the chip into or out of a state where direct access is allowed.
  refresh_fast_read(position);
  return answer;
}

uint32_t Emulator::io_status2(uint32_t position) {
  return open_board(position, true) == nullptr ? VSIM_NOT_OPEN : 0;
}

}  // namespace vsim
