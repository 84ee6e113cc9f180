// The exported surface of libvorniq.so: the six driver entry points and the control
// functions. Everything else in the library is hidden; sim/exports.map says so to the
// linker as well.

// These two headers come first, so that their declarations are the exported ones.
#pragma GCC visibility push(default)
#include "board/vorniq.h"
#include "sim/vorniq_sim.h"
#pragma GCC visibility pop

#include <atomic>

#include "sim/chip_table.h"
#include "sim/emulator.h"

using vsim::CallKind;
using vsim::CallRecord;
using vsim::Emulator;
using vsim::emulator;

namespace {

inline void note(Emulator& e, CallKind kind, uint32_t answer, uint32_t a0 = 0, uint32_t a1 = 0,
                 uint32_t a2 = 0, uint32_t a3 = 0, uint32_t a4 = 0, uint32_t a5 = 0) {
  if (e.log().active()) e.log().note(CallRecord{{a0, a1, a2, a3, a4, a5}, answer, kind});
}

// Everything but the fast IO_READ: kept out of line so that the read stays a few
// instructions.
__attribute__((noinline)) int32_t io_status_full(uint32_t position, uint32_t opcode, uint32_t zero,
                                                 uint32_t address, uint32_t data) {
  Emulator& e = emulator();
  uint32_t answer = e.io_status(position, opcode, address, data);
  note(e, CallKind::IoStatus, answer, position, opcode, zero, address, data);
  return static_cast<int32_t>(answer);
}

}  // namespace

extern "C" {

int32_t VORNIQ_CALL VORNIQ_BDSearch(tDalvList* pList) {
  Emulator& e = emulator();
  int32_t answer = e.search(pList);
  note(e, CallKind::Search, static_cast<uint32_t>(answer));
  return answer;
}

int32_t VORNIQ_CALL VORNIQ_BDDetailInfo(uint32_t dwPosition, tDtail* pDetail) {
  Emulator& e = emulator();
  int32_t answer = e.detail_info(dwPosition, pDetail);
  note(e, CallKind::DetailInfo, static_cast<uint32_t>(answer), dwPosition);
  return answer;
}

int32_t VORNIQ_CALL VORNIQ_BDOpen(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwArg2) {
  Emulator& e = emulator();
  int32_t answer = e.open(dwPosition);
  note(e, CallKind::Open, static_cast<uint32_t>(answer), dwPosition, dwArg1, dwArg2);
  return answer;
}

int32_t VORNIQ_CALL VORNIQ_BDClose(uint32_t dwPosition) {
  Emulator& e = emulator();
  int32_t answer = e.close(dwPosition);
  note(e, CallKind::Close, static_cast<uint32_t>(answer), dwPosition);
  return answer;
}

// The tool reads every byte of the flash through here, once per byte and twice per byte
// programmed, so an IO_READ of an open board that reads its array costs one table look-up:
// the position's fast-read record holds the cells exactly when nothing else has to happen
// (no identification mode, no erase running, no call to count, trace and recording off).
// An IO_PROGRAM in the same state, on a chip whose byte program is plain, ends as the
// four command cycles would end it: the cell keeps only the bits both have, the chip is
// back between sequences, and the answer is 0.
int32_t VORNIQ_CALL VORNIQ_IO_STATUS(uint32_t dwPosition, uint32_t dwOpcode, uint32_t dwZero,
                                     uint32_t dwAddress, uint32_t dwData) {
  if (dwPosition < BD_MAX_POSITIONS) [[likely]] {
    vsim::FastRead& fast = vsim::g_fast_read[dwPosition];
    // Each pointer is loaded once, and the access goes through what was loaded. A contents
    // file cut short makes the access fault; the handler puts memory at the same address
    // and empties the record (mapping_guard.h), and the access is retried. Through the
    // pointer loaded it lands in that memory; a second load of the record would give null.
    if (dwOpcode == IO_READ) [[likely]] {
      const uint8_t* cells = std::atomic_ref(fast.cells).load(std::memory_order_relaxed);
      if (cells != nullptr) [[likely]]
        return cells[dwAddress & fast.mask];
    } else if (dwOpcode == IO_PROGRAM) {
      uint8_t* cells = std::atomic_ref(fast.program_cells).load(std::memory_order_relaxed);
      if (cells != nullptr) {
        cells[dwAddress & fast.mask] &= static_cast<uint8_t>(dwData);
        return 0;
      }
    }
  }
  return io_status_full(dwPosition, dwOpcode, dwZero, dwAddress, dwData);
}

int32_t VORNIQ_CALL VORNIQ_IO_STATUS2(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwCode,
                                      uint32_t dwZero1, uint32_t dwZero2, uint32_t dwZero3) {
  Emulator& e = emulator();
  uint32_t answer = e.io_status2(dwPosition);
  note(e, CallKind::IoStatus2, answer, dwPosition, dwArg1, dwCode, dwZero1, dwZero2, dwZero3);
  return static_cast<int32_t>(answer);
}

int vsim_configure(const char* toml_text) {
  if (toml_text == nullptr) {
    emulator().configure_text("", "<vsim_configure>");
    emulator().report("<vsim_configure>: no configuration text (a null pointer)");
    return 1;
  }
  return emulator().configure_text(toml_text, "<vsim_configure>") ? 0 : 1;
}

int vsim_configure_file(const char* path) {
  if (path == nullptr) {
    emulator().configure_text("", "<vsim_configure_file>");
    emulator().report("<vsim_configure_file>: no file name (a null pointer)");
    return 1;
  }
  return emulator().configure_file(path) ? 0 : 1;
}

const char* vsim_last_error(void) { return emulator().last_error().c_str(); }

void vsim_reset(void) {
  Emulator& e = emulator();
  e.set_recording(false);
  e.log().release();
  e.load_environment();
}

int vsim_peek(uint32_t position, uint32_t address, uint8_t* out, uint32_t count) {
  vsim::EmulatedBoard* board = emulator().board(position);
  if (board == nullptr || (out == nullptr && count > 0)) return 1;
  return board->peek(address, out, count) ? 0 : 1;
}

int vsim_poke(uint32_t position, uint32_t address, const uint8_t* data, uint32_t count) {
  vsim::EmulatedBoard* board = emulator().board(position);
  if (board == nullptr || (data == nullptr && count > 0)) return 1;
  return board->poke(address, data, count) ? 0 : 1;
}

int vsim_board_is_open(uint32_t position) {
  vsim::EmulatedBoard* board = emulator().board(position);
  return board != nullptr && board->is_open() ? 1 : 0;
}

void vsim_record(int on) { emulator().set_recording(on != 0); }

const char* vsim_calls(void) { return emulator().log().text().c_str(); }

void vsim_clear_calls(void) { emulator().log().clear(); }

uint32_t vsim_call_count(void) { return static_cast<uint32_t>(emulator().log().count()); }

int vsim_trace_to(const char* path) {
  return emulator().trace_to(path != nullptr ? path : "") ? 0 : 1;
}

uint32_t vsim_chip_count(void) { return static_cast<uint32_t>(vsim::chip_table().size()); }

int vsim_chip_info(uint32_t index, vsim_chip* out) {
  if (out == nullptr || index >= vsim::chip_table().size()) return 1;
  const vsim::ChipModel& chip = vsim::chip_table()[index];
  *out = vsim_chip{chip.name, chip.manufacturer, chip.device,
                   chip.size, chip.command_mask, chip.sector_size};
  return 0;
}

}  // extern "C"
