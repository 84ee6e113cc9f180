// The board driver of the board fuzz target: honest by default, lying where the input
// says, and watching every call the tool makes (see fuzz_driver.h).
// The two headers come first, so that their declarations are the exported ones.
#pragma GCC visibility push(default)
#include "fuzz/fuzz_driver.h"

#include "board/vorniq.h"
#pragma GCC visibility pop

#include <cstring>

// C linkage keeps the exported names unmangled. Their default visibility comes from the header
// declarations above, not from this macro.
#define QV_EXPORT extern "C"

namespace {

constexpr uint32_t kBoards = 2;  // honest boards at positions 0 and 1
constexpr uint32_t kHonestTypes[kBoards] = {BD_TYPE_GRB2A, BD_TYPE_GRB1A};
// Works as a mask because the cell count is a power of two: address 0x12345 lands on cell 0x2345,
// so no address can index outside the arrays.
constexpr uint32_t kCellMask = QV_FUZZ_CELLS - 1;
constexpr int32_t kNoBoard = 1;   // BDOpen and BDDetailInfo without a board
constexpr int32_t kNotOpen = -1;  // a bus call to a board that is not open

// The chip-erase sequence the tool sends, as the honest chip recognises it.
constexpr uint32_t kEraseAddress[6] = {0x5555, 0x2AAA, 0x5555, 0x5555, 0x2AAA, 0x5555};
constexpr uint32_t kEraseData[6] = {0xAA, 0x55, 0x80, 0xAA, 0x55, 0x10};

struct Board {
  uint8_t cells[QV_FUZZ_CELLS];
  uint32_t recentAddress[6];  // the latest six command writes, oldest first
  uint32_t recentData[6];
};

struct Driver {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t used = 0;
  // Not reset by a mark, unlike window.calls, because the call numbers in the input count from the
  // feed.
  uint32_t call = 0;  // calls since the feed
  uint32_t open = 0;  // bit per open position
  Board boards[kBoards];
  qv_fuzz_window window;
};

Driver g_driver;

// Big-endian. Past the end of the input the missing bytes read as zero while the position still
// advances, so a record cut short yields a full value and Lie then finds nothing more to read. A
// count above 4 would shift the first bytes out.
uint32_t TakeBytes(int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    value = value << 8 | (g_driver.used < g_driver.size ? g_driver.data[g_driver.used] : 0);
    ++g_driver.used;
  }
  return value;
}

// Counts the call and answers whether it is to lie, with what.
bool Lie(uint32_t& answer) {
  // Each entry point calls this once, before it checks its arguments, so rejected calls are
  // numbered too. With records for calls 2 and 5, call 1 leaves the first in place, call 2
  // consumes it and lies, and calls 3 and 4 wait on the second. A record numbered 0, or a second
  // one for the same call, is dropped when a later call reaches it.
  ++g_driver.call;
  ++g_driver.window.calls;
  while (g_driver.used + 6 <= g_driver.size) {
    const uint32_t at =
        (uint32_t{g_driver.data[g_driver.used]} << 8) | g_driver.data[g_driver.used + 1];
    // The number has only been peeked at: returning before the position moves keeps the record for
    // its own call.
    if (at > g_driver.call) return false;
    g_driver.used += 2;
    const uint32_t value = TakeBytes(4);
    if (at == g_driver.call) {
      answer = value;
      return true;
    }
  }
  return false;
}

// The range test must come first, since shifting a 32-bit value by 32 or more is undefined.
bool IsOpen(uint32_t position) { return position < 32 && (g_driver.open >> position & 1) != 0; }

// Null for positions from 2 up, even if a lie has opened them, so callers must test the result.
Board* HonestBoard(uint32_t position) {
  return position < kBoards ? &g_driver.boards[position] : nullptr;
}

void CommandWrite(Board& board, uint32_t address, uint32_t data) {
  // Drops the oldest of the six entries and frees the last slot. The erase therefore matches on
  // the latest six writes, whatever came before them; reads and programs in between do not disturb
  // it.
  std::memmove(board.recentAddress, board.recentAddress + 1,
               sizeof(board.recentAddress) - sizeof(uint32_t));
  std::memmove(board.recentData, board.recentData + 1, sizeof(board.recentData) - sizeof(uint32_t));
  board.recentAddress[5] = address;
  board.recentData[5] = data & 0xFF;
  if (std::memcmp(board.recentAddress, kEraseAddress, sizeof(kEraseAddress)) == 0 &&
      std::memcmp(board.recentData, kEraseData, sizeof(kEraseData)) == 0) {
    std::memset(board.cells, 0xFF, sizeof(board.cells));
  }
}

}  // namespace

QV_EXPORT void qv_fuzz_driver_feed(const uint8_t* data, size_t size) {
  g_driver.data = data;
  g_driver.size = size;
  g_driver.used = 0;
  g_driver.call = 0;
  g_driver.open = 0;
  for (Board& board : g_driver.boards) {
    std::memset(board.cells, 0xFF, sizeof(board.cells));
    std::memset(board.recentAddress, 0, sizeof(board.recentAddress));
    std::memset(board.recentData, 0, sizeof(board.recentData));
  }
  qv_fuzz_driver_mark();
}

QV_EXPORT void qv_fuzz_driver_mark(void) {
  // last_read is not cleared here: an entry means something only while its address has
  // QV_FUZZ_READ set in seen.
  qv_fuzz_window& window = g_driver.window;
  window.calls = 0;
  window.misdirected = 0;
  window.bad_arguments = 0;
  window.writes = 0;
  window.last_write_answer = 0;
  std::memset(window.seen, 0, sizeof(window.seen));
}

// Points at the live window, so the counters change with the next driver call; copy what must
// outlast it.
QV_EXPORT const qv_fuzz_window* qv_fuzz_driver_window(void) { return &g_driver.window; }

QV_EXPORT uint32_t qv_fuzz_driver_open_positions(void) { return g_driver.open; }

QV_EXPORT int32_t VORNIQ_CALL VORNIQ_BDSearch(tDalvList* pList) {
  uint32_t answer = 0;
  const bool lie = Lie(answer);
  if (pList == nullptr) {
    ++g_driver.window.bad_arguments;
    return 0;
  }
  // The tool promises a zero-filled record.
  const tDalvList zero{};
  if (std::memcmp(pList, &zero, sizeof(zero)) != 0) ++g_driver.window.bad_arguments;
  if (!lie) {
    pList->dwCount = kBoards;
    for (uint32_t p = 0; p < kBoards; ++p) pList->dwType[p] = kHonestTypes[p];
    return BD_OK;
  }
  // These eight bytes must be taken in this order, count first, or the next lie record would be
  // read from the wrong place.
  pList->dwCount = TakeBytes(4);
  for (uint32_t p = 0; p < 4; ++p) {
    const uint32_t code = TakeBytes(1);
    // Code 5 stays 5, while 200 becomes 0xFFFFFFC8.
    pList->dwType[p] = code < 8 ? code : 0xFFFFFF00u | code;
  }
  return static_cast<int32_t>(answer);
}

QV_EXPORT int32_t VORNIQ_CALL VORNIQ_BDDetailInfo(uint32_t dwPosition, tDtail* pDetail) {
  uint32_t answer = 0;
  const bool lie = Lie(answer);
  // Only the first four positions are ever examined.
  if (pDetail == nullptr || dwPosition >= 4) {
    ++g_driver.window.bad_arguments;
    return 0;
  }
  if (lie) {
    // Whatever lands in the record, the tool must not care.
    for (size_t i = 0; i < sizeof(pDetail->bReserved); ++i)
      pDetail->bReserved[i] = static_cast<uint8_t>(answer >> (i % 4 * 8));
    return static_cast<int32_t>(answer);
  }
  // The record is zeroed even when the answer is that there is no board.
  std::memset(pDetail, 0, sizeof(*pDetail));
  return HonestBoard(dwPosition) != nullptr ? BD_OK : kNoBoard;
}

QV_EXPORT int32_t VORNIQ_CALL VORNIQ_BDOpen(uint32_t dwPosition, uint32_t dwArg1, uint32_t dwArg2) {
  uint32_t answer = 0;
  const bool lie = Lie(answer);
  if (dwArg1 != 3 || dwArg2 != 1 || dwPosition >= BD_MAX_POSITIONS) ++g_driver.window.bad_arguments;
  const int32_t result =
      lie ? static_cast<int32_t>(answer) : (HonestBoard(dwPosition) != nullptr ? BD_OK : kNoBoard);
  // The answer decides, not the board: a lie of BD_OK for position 3 marks it open, and a lie that
  // refuses position 0 leaves its bit unchanged.
  if (result == BD_OK && dwPosition < 32) g_driver.open |= 1u << dwPosition;
  return result;
}

QV_EXPORT int32_t VORNIQ_CALL VORNIQ_BDClose(uint32_t dwPosition) {
  uint32_t answer = 0;
  const bool lie = Lie(answer);
  // Must be tested before the bit is cleared below. Closing a position that is not open counts as
  // misdirected too.
  if (!IsOpen(dwPosition)) ++g_driver.window.misdirected;
  // The position closes even if the answer is a lie, so later bus calls to it count as
  // misdirected.
  if (dwPosition < 32) g_driver.open &= ~(1u << dwPosition);
  return lie ? static_cast<int32_t>(answer) : BD_OK;
}

QV_EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS(uint32_t dwPosition, uint32_t dwOpcode,
                                               uint32_t dwZero, uint32_t dwAddress,
                                               uint32_t dwData) {
  uint32_t answer = 0;
  const bool lie = Lie(answer);
  qv_fuzz_window& window = g_driver.window;
  if (dwZero != 0) ++window.bad_arguments;
  const bool open = IsOpen(dwPosition);
  if (!open) ++window.misdirected;
  // Null both for a position that is not open and for one that a lie opened without a board behind
  // it.
  Board* board = open ? HonestBoard(dwPosition) : nullptr;
  const uint32_t cell = dwAddress & kCellMask;

  int32_t result = kNotOpen;
  switch (dwOpcode) {
    case IO_READ:
      if (dwData != 0) ++window.bad_arguments;
      if (lie) {
        result = static_cast<int32_t>(answer);
      } else if (board != nullptr) {
        // An honest read gives 0 to 255, so it cannot be confused with the negative kNotOpen.
        result = board->cells[cell];
      }
      // Adds to the bits, whereas IO_PROGRAM assigns them: program, read, program leaves 1, then
      // 3, then 1 again. Lies and misdirected reads are recorded as well, since the window keeps
      // what the tool was told.
      window.seen[cell] |= QV_FUZZ_READ;
      window.last_read[cell] = result;
      return result;
    case IO_WRITE:
      ++window.writes;
      if (lie) {
        result = static_cast<int32_t>(answer);  // and the cycle never reached the chip
      } else if (board != nullptr) {
        // A lying write skips this, so it cannot complete an erase sequence.
        CommandWrite(*board, dwAddress & kCellMask, dwData);
        result = 0;
      } else {
        result = 1;
      }
      window.last_write_answer = result;
      return result;
    case IO_PROGRAM:
      window.seen[cell] = QV_FUZZ_PROGRAMMED;
      if (board != nullptr) {
        // A lie writes some other byte, as a failing chip or a bus glitch would.
        board->cells[cell] &= static_cast<uint8_t>(lie ? answer : dwData);
      }
      return lie ? static_cast<int32_t>(answer) : (board != nullptr ? 0 : kNotOpen);
    case IO_MODE:
      if (dwAddress != 0 || dwData > 1) ++window.bad_arguments;
      return lie ? static_cast<int32_t>(answer) : (board != nullptr ? 0 : kNotOpen);
    case IO_VERSION:
      if (dwAddress != 0 || dwData != 0) ++window.bad_arguments;
      return lie ? static_cast<int32_t>(answer) : (board != nullptr ? 0 : kNotOpen);
    default:
      ++window.bad_arguments;
      // An unknown opcode gets this answer even when a lie was due; Lie has already consumed its
      // record.
      return kNotOpen;
  }
}

QV_EXPORT int32_t VORNIQ_CALL VORNIQ_IO_STATUS2(uint32_t dwPosition, uint32_t dwArg1,
                                                uint32_t dwCode, uint32_t dwZero1, uint32_t dwZero2,
                                                uint32_t dwZero3) {
  uint32_t answer = 0;
  const bool lie = Lie(answer);
  if (dwArg1 != 3 || (dwCode != BD_ACCESS_BEGIN && dwCode != BD_ACCESS_END) || dwZero1 != 0 ||
      dwZero2 != 0 || dwZero3 != 0) {
    ++g_driver.window.bad_arguments;
  }
  if (!IsOpen(dwPosition)) ++g_driver.window.misdirected;
  // The honest answer is 0 even for a position that is not open; the window is what records the
  // mistake. Begin and end calls are not paired up here.
  return lie ? static_cast<int32_t>(answer) : 0;
}
