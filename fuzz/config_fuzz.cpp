// The emulator's configuration reader on any text at all.
//
// The input is the configuration text. The reader must not crash, and its answer must be
// one of two: a configuration that keeps every promise the emulator builds on (distinct
// positions up to 15, a known chip, every fault address and range inside that chip,
// bounded times), or a clear error - one line, "<source>:<line>: <reason>", with the
// configuration it was given left alone. vsim_configure, fed the same text, must agree:
// the same verdict, the same error under its own source name, and a search that answers
// what the configuration says (or no boards at all after an error).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "board/vorniq.h"
#include "sim/config_reader.h"
#include "sim/vorniq_sim.h"

namespace {

const std::string kSource = "fuzz.toml";
const std::string kBase = "/fuzz-base";

[[noreturn]] void Fault(const std::string& what, std::string_view text) {
  std::fprintf(stderr, "config_fuzz: %s\n--- text ---\n%.*s\n---\n", what.c_str(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

// "<source>:<line>: <reason>" or, for a failure that has no line, "<source>: <reason>".
bool IsClearError(const std::string& error, const std::string& source) {
  if (error.find_first_of("\r\n") != std::string::npos) return false;
  if (error.compare(0, source.size() + 1, source + ":") != 0) return false;
  size_t at = source.size() + 1;
  const size_t digits = error.find_first_not_of("0123456789", at);
  if (digits == std::string::npos) return false;
  if (digits > at) {
    if (std::stoul(error.substr(at, digits - at)) == 0) return false;
    if (error[digits] != ':') return false;
    at = digits + 1;
  }
  return error.size() > at + 1 && error[at] == ' ' &&
         error.find_first_not_of(' ', at) != std::string::npos;
}

void CheckConfig(const vsim::EmulatorConfig& config, std::string_view text) {
  bool taken[16] = {};
  for (const vsim::BoardConfig& board : config.boards) {
    if (board.position > 15) Fault("a board position above 15", text);
    if (taken[board.position]) Fault("two boards at one position", text);
    taken[board.position] = true;
    if (board.chip == nullptr || vsim::find_chip(board.chip->name) != board.chip)
      Fault("no known chip", text);
    const uint64_t size = board.chip->size;
    const vsim::BoardFaults& faults = board.faults;
    for (const auto* list : {&faults.stuck_at_0, &faults.stuck_at_1}) {
      for (const vsim::StuckBits& stuck : *list) {
        if (stuck.count == 0 || uint64_t{stuck.address} + stuck.count > size) {
          Fault("stuck bits outside the chip", text);
        }
      }
    }
    for (const vsim::WeakByte& weak : faults.weak) {
      if (weak.address >= size || weak.fails == 0) Fault("a weak byte outside the chip", text);
    }
    if (faults.write_fails_at && *faults.write_fails_at == 0) Fault("write_fails_at of 0", text);
    if (faults.kill_at_call && *faults.kill_at_call == 0) Fault("kill_at_call of 0", text);
    if (faults.erase_busy_ms > 600000) Fault("an erase busy for more than ten minutes", text);
    if (board.program_us > 1000000) Fault("a byte program of more than a second", text);
    if (!board.file.empty()) {
      if (board.file.find('\0') != std::string::npos) Fault("a zero byte in a file name", text);
      if (board.file[0] != '/')
        Fault("a relative contents file not taken from the base folder", text);
    }
  }
}

// The emulator reports errors on standard error as it should; during fuzzing that is
// only noise, so it goes to /dev/null around the call.
int ConfigureQuietly(const std::string& text) {
  static const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(quiet, STDERR_FILENO);
  const int result = vsim_configure(text.c_str());
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return result;
}

void CheckEmulator(const std::string& text, bool taken, const vsim::EmulatorConfig& config,
                   const std::string& error) {
  const int result = ConfigureQuietly(text);
  if ((result == 0) != taken) Fault("vsim_configure and the reader disagree", text);
  tDalvList list{};
  const int32_t answer = VORNIQ_BDSearch(&list);
  if (!taken) {
    const std::string expected = "<vsim_configure>" + error.substr(kSource.size());
    if (vsim_last_error() != expected)
      Fault(
          "vsim_last_error is \"" + std::string(vsim_last_error()) + "\", not \"" + expected + "\"",
          text);
    if (answer != BD_OK || list.dwCount != 0)
      Fault("boards offered after a bad configuration", text);
    return;
  }
  if (static_cast<uint32_t>(answer) != config.search_result)
    Fault("search answers another result", text);
  uint32_t spanned = 0;
  for (const vsim::BoardConfig& board : config.boards) {
    spanned = board.position + 1 > spanned ? board.position + 1 : spanned;
    if (list.dwType[board.position] != board.type_code)
      Fault("search reports another type code", text);
  }
  if (list.dwCount != config.search_count.value_or(spanned))
    Fault("search reports another count", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The emulator, loaded with the target, must not take the developer's own boards.
  ::unsetenv("VORNIQ_SIM_CONFIG");
  ::unsetenv("VORNIQ_SIM_TRACE");
  ::setenv("XDG_STATE_HOME", "/nonexistent-qv-fuzz-state", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A configuration that is not the reader's to touch on failure.
  vsim::EmulatorConfig config;
  config.search_result = 7;
  config.boards.resize(1);
  config.boards[0].position = 9;
  std::string error;
  const bool taken = vsim::read_config_text(text, kSource, kBase, config, error);
  if (taken) {
    if (!error.empty()) Fault("an error beside a configuration taken", text);
    CheckConfig(config, text);
  } else {
    if (!IsClearError(error, kSource)) Fault("unclear error \"" + error + "\"", text);
    if (config.search_result != 7 || config.boards.size() != 1 || config.boards[0].position != 9) {
      Fault("a failed read changed the configuration", text);
    }
  }

  // The C interface takes a zero-terminated text; a zero byte inside would cut it short.
  if (text.find('\0') == std::string_view::npos)
    CheckEmulator(std::string(text), taken, config, error);
  return 0;
}
