// The board object against the real emulator: discovery, opening, the flash
// algorithms, and what the driver sees of each (its recorded calls).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/driverboard.h"
#include "log/logwriter.h"
#include "platform/kernel/kernel.h"
#include "sim/vorniq_sim.h"

namespace {

namespace fs = std::filesystem;

// A window that records the board's notifications; its log edit takes g_Log.
constexpr UINT kTemplateId = 9200;
// SetUp and Log look the edit up by this id, so it has to match the entry in kControls.
constexpr int kLogId = 100;
const DialogControl kControls[] = {
    {kLogId, ControlKind::Edit, ES_MULTILINE | WS_VSCROLL, 0, "", 2, 2, 100, 40},
};
const DialogTemplate kTemplate = {kTemplateId,  WS_POPUP, 0,  0,   0, 104,       44,
                                  "board test", "System", 10, 400, 0, kControls, 1};

// One message as the window got it. The defaulted comparison lets a test check a whole sequence,
// order included, with a single EXPECT_EQ on vectors.
struct Notification {
  WPARAM offset;
  LPARAM kind;
  bool operator==(const Notification&) const = default;
};

// Stands in for the dialog that drives a flash operation. A test hands its handle and
// WM_FLASH_NOTIFY to SetNotify, then reads what arrived from received.
class NotifyWindow : public CDialog {
 public:
  NotifyWindow() : CDialog(kTemplateId) {}

  // The message is stored before the hook runs, so a hook that changes the board cannot hide the
  // notification that triggered it. The hook runs inside the handler, while the operation that
  // sent the message is still under way.
  LRESULT OnFlashNotify(WPARAM wParam, LPARAM lParam) {
    received.push_back({wParam, lParam});
    if (onNotify) onNotify(wParam);
    return 0;
  }
  std::string Log() { return GetDlgItem(kLogId)->GetWindowText(); }

  std::vector<Notification> received;
  // Empty unless a test sets it. The handler tests it first because calling an empty std::function
  // throws.
  std::function<void(WPARAM)> onNotify;

  DECLARE_MESSAGE_MAP()
};

// Only WM_FLASH_NOTIFY is routed to the recorder, so tests must pass that same message number to
// SetNotify for anything to show up in received.
BEGIN_MESSAGE_MAP(NotifyWindow, CDialog)
  ON_MESSAGE(WM_FLASH_NOTIFY, OnFlashNotify)
END_MESSAGE_MAP()

std::vector<DWORD> g_waits;
// Installed as the kernel's sleep hook. It keeps the requested durations in order, so tests can
// check the waits without measuring time.
void RecordWait(DWORD dwMilliseconds) { g_waits.push_back(dwMilliseconds); }

// Splits at newlines without inventing an empty last line: "a\nb\n" gives "a" and "b", "a\nb"
// gives the same, and empty text gives no lines. For a last piece without a newline, end is npos
// and substr cuts the huge count down to what is left.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Owns one log window and at most one board object. board_ is a plain pointer freed in TearDown,
// and Boards overwrites it without freeing, so a test that calls Boards in a loop must delete the
// old object first. It also sets the pointer to null, so that a failed assertion before the next
// object exists cannot lead to a second delete.
class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The emulator's default board, should a test fall back to it, stays out of the home.
    ::setenv("XDG_STATE_HOME", ::testing::TempDir().c_str(), 1);
    // Create is given only the id, so the template has to be registered before it.
    RegisterDialogTemplate(&kTemplate);
    ASSERT_TRUE(window_.Create(kTemplateId));
    // GetDlgItem returns the general window type. The cast holds because kControls declares this
    // control as an Edit.
    g_Log.Attach(static_cast<CEdit*>(window_.GetDlgItem(kLogId)));
    kernel::SetSleepHook(&RecordWait);
    g_waits.clear();
  }
  // The board goes first, while the hook, the emulator and the window it may notify are still in
  // place. A test that made no board deletes a null pointer, which does nothing. Clearing the hook
  // also removes a different one that a test put in, and the reset keeps one test's boards and
  // faults from reaching the next.
  void TearDown() override {
    delete board_;
    kernel::SetSleepHook(nullptr);
    vsim_record(0);
    vsim_reset();
    window_.DestroyWindow();
  }

  // Sets up the emulator, then creates the board object and starts recording.
  void Boards(const std::string& toml) {
    // The emulator is configured before the board object exists, and its own error text goes into
    // the failure message. ASSERT macros return from the enclosing function without a value, which
    // is why this helper returns void.
    ASSERT_EQ(vsim_configure(toml.c_str()), 0) << vsim_last_error();
    board_ = new CDriverBoard;
    Record();
  }
  // Starts a fresh count: earlier driver calls and waits are dropped, so what a test reads later
  // comes from the operation after this call alone. Call it once the setup is done.
  void Record() {
    vsim_record(1);
    vsim_clear_calls();
    g_waits.clear();
  }
  // One string per driver call, in order: the name, the arguments, then "->" and the result, as in
  // "BDClose 0" or "BDOpen 1 3 1 -> 128".
  std::vector<std::string> Calls() { return Lines(vsim_calls()); }
  // Opens the only board and loads an image.
  void OpenWithImage(const std::vector<BYTE>& image) {
    ASSERT_TRUE(board_->Open(0));
    // GetBuffer sets the image length as well as returning the storage, so the size passed here is
    // what Program and Verify will work through.
    BYTE* pData = board_->GetBuffer(static_cast<DWORD>(image.size()));
    // The data pointer of an empty vector may be null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (!image.empty()) std::memcpy(pData, image.data(), image.size());
    board_->SetNotify(window_.GetSafeHwnd(), WM_FLASH_NOTIFY);
    // Recording restarts last, so the calls made by Open do not count towards the operation under
    // test.
    Record();
  }
  // Looks straight into the emulated chip rather than through the driver, so it can be used before
  // call counts are checked without changing them. It takes a board position, not an index in the
  // board's list. EXPECT is used because a function that returns a value cannot use ASSERT.
  std::vector<BYTE> Flash(uint32_t address, uint32_t count, uint32_t position = 0) {
    std::vector<BYTE> bytes(count);
    EXPECT_EQ(vsim_peek(position, address, bytes.data(), count), 0);
    return bytes;
  }
  // Sets cells of the board at position 0 directly, with no program or erase sequence, so a test
  // can begin from any contents.
  void Poke(uint32_t address, const std::vector<BYTE>& bytes) {
    ASSERT_EQ(vsim_poke(0, address, bytes.data(), static_cast<uint32_t>(bytes.size())), 0);
  }

  NotifyWindow window_;
  CDriverBoard* board_ = nullptr;
};

const char* const kOneBoard = "[[board]]\nposition = 0\ntype = 4\nchip = \"SST39SF040\"\n";

// ---------------------------------------------------------------------------------
// Discovery.

struct DiscoveryRow {
  // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  const char* toml;
  BOOL found;
  // The expected list in order; its length is also the expected GetCount.
  std::vector<std::string> labels;
  // The expected BDDetailInfo calls without their results. They show which positions were
  // examined, including those whose board was then left out of the list.
  std::vector<std::string> detailCalls;
};

// Rows print as their names in test listings.
void PrintTo(const DiscoveryRow& row, std::ostream* os) { *os << row.name; }

class DiscoveryTest : public BoardTest, public ::testing::WithParamInterface<DiscoveryRow> {};

TEST_P(DiscoveryTest, ListsKnownBoardsOfTheFirstFourPositions) {
  const DiscoveryRow& row = GetParam();
  Boards(row.toml);
  EXPECT_EQ(board_->Search(), row.found);
  ASSERT_EQ(board_->GetCount(), row.labels.size());
  // GetName takes an index in the list of known boards, not a position: in the
  // unknown_code_skipped row, index 0 is the board at position 1.
  for (DWORD i = 0; i < row.labels.size(); ++i)
    EXPECT_STREQ(board_->GetName(i), row.labels[i].c_str());
  // One past the end and far past the end both give null, also when the list is empty and index 0
  // is already past it.
  EXPECT_EQ(board_->GetName(board_->GetCount()), nullptr);
  EXPECT_EQ(board_->GetName(7), nullptr);

  // Search makes other driver calls too, so only BDDetailInfo lines are kept, cut before " ->".
  // Calling rfind with position 0 matches at the start of the line alone, which makes it a prefix
  // test.
  std::vector<std::string> details;
  for (const std::string& call : Calls()) {
    if (call.rfind("BDDetailInfo", 0) == 0) details.push_back(call.substr(0, call.find(" ->")));
  }
  EXPECT_EQ(details, row.detailCalls);
}

// The rows pin the mapping from type code to label, such as 0 to MON1A and 5 to GRB4A, and the
// limit of four positions. An unknown code still costs its BDDetailInfo call, while a count of
// zero costs none. The value 4294967295 is the largest in 32 bits and would read as -1 if taken as
// signed, so it checks that neither a type nor a count is compared that way.
INSTANTIATE_TEST_SUITE_P(
    Board, DiscoveryTest,
    ::testing::Values(
        DiscoveryRow{"one_board",
                     "[[board]]\nposition = 0\ntype = 3\n",
                     TRUE,
                     {"GRB1A"},
                     {"BDDetailInfo 0"}},
        DiscoveryRow{"six_boards_only_four_examined",
                     "[[board]]\nposition = 0\ntype = 0\n[[board]]\nposition = 1\ntype = 1\n"
                     "[[board]]\nposition = 2\ntype = 2\n[[board]]\nposition = 3\ntype = 5\n"
                     "[[board]]\nposition = 4\ntype = 3\n[[board]]\nposition = 5\ntype = 4\n",
                     TRUE,
                     {"MON1A", "MON2A", "MON4A", "GRB4A"},
                     {"BDDetailInfo 0", "BDDetailInfo 1", "BDDetailInfo 2", "BDDetailInfo 3"}},
        DiscoveryRow{"zero_boards", "[search]\ncount = 0\n", FALSE, {}, {}},
        DiscoveryRow{"unknown_code_skipped",
                     "[[board]]\nposition = 0\ntype = 7\n[[board]]\nposition = 1\ntype = 1\n",
                     TRUE,
                     {"MON2A"},
                     {"BDDetailInfo 0", "BDDetailInfo 1"}},
        DiscoveryRow{"largest_code_skipped",
                     "[[board]]\nposition = 0\ntype = 4294967295\n[[board]]\nposition = 1\n"
                     "type = 5\n",
                     TRUE,
                     {"GRB4A"},
                     {"BDDetailInfo 0", "BDDetailInfo 1"}},
        DiscoveryRow{"largest_count_taken_as_four",
                     "[search]\ncount = 4294967295\n"
                     "[[board]]\nposition = 0\ntype = 3\n[[board]]\nposition = 1\ntype = 3\n"
                     "[[board]]\nposition = 2\ntype = 3\n[[board]]\nposition = 3\ntype = 3\n",
                     TRUE,
                     {"GRB1A", "GRB1A", "GRB1A", "GRB1A"},
                     {"BDDetailInfo 0", "BDDetailInfo 1", "BDDetailInfo 2", "BDDetailInfo 3"}},
        DiscoveryRow{"only_unknown_codes",
                     "[[board]]\nposition = 0\ntype = 6\n",
                     FALSE,
                     {},
                     {"BDDetailInfo 0"}}),
    [](const ::testing::TestParamInfo<DiscoveryRow>& info) {
      return std::string(info.param.name);
    });

// Covers three ways to fail: the search call itself reports 0, it finds no boards, or it finds
// only a board of unknown type. The first setup contains a known type 5, so a list replaced too
// early would show GRB4A instead of MON1A.
TEST_F(BoardTest, FailedSearchKeepsTheEarlierList) {
  Boards("[[board]]\nposition = 0\ntype = 0\n[[board]]\nposition = 1\ntype = 2\n");
  ASSERT_TRUE(board_->Search());
  for (const char* toml : {"[search]\nresult = 0\n[[board]]\nposition = 0\ntype = 5\n",
                           "[search]\ncount = 0\n", "[[board]]\nposition = 0\ntype = 9\n"}) {
    // The emulator is reconfigured directly because Boards would create a new object, and with it
    // lose the list this test is about.
    ASSERT_EQ(vsim_configure(toml), 0) << vsim_last_error();
    EXPECT_FALSE(board_->Search()) << toml;
    ASSERT_EQ(board_->GetCount(), 2u) << toml;
    EXPECT_STREQ(board_->GetName(0), "MON1A");
    EXPECT_STREQ(board_->GetName(1), "MON4A");
  }
}

// ---------------------------------------------------------------------------------
// Opening and closing.

TEST_F(BoardTest, OpeningAnotherBoardClosesTheFirst) {
  Boards("[[board]]\nposition = 0\ntype = 3\n[[board]]\nposition = 1\ntype = 3\n");
  ASSERT_TRUE(board_->Open(0));
  // The calls of the first Open are dropped, so the expected list starts with the closing of board
  // 0.
  Record();
  ASSERT_TRUE(board_->Open(1));
  EXPECT_EQ(board_->GetCurrent(), 1u);
  EXPECT_TRUE(board_->IsOpen());
  // Board 0 is shut down completely before anything is sent to board 1. Open then searches again
  // by itself, which is why other tests can open a board without calling Search. The two halves
  // mirror each other: 113 with 0x0, then 14, then BDClose on the way out; BDOpen, then 15, then
  // 113 with 0x1 on the way in.
  const std::vector<std::string> expected = {
      "IO_STATUS 0 113 0 0x0 0x0 -> 0x0",
      "IO_STATUS2 0 3 14 0 0 0 -> 0",
      "BDClose 0",
      "BDSearch -> 128",
      "BDDetailInfo 0 -> 128",
      "BDDetailInfo 1 -> 128",
      "BDOpen 1 3 1 -> 128",
      "IO_STATUS2 1 3 15 0 0 0 -> 0",
      "IO_STATUS 1 113 0 0x0 0x1 -> 0x0",
  };
  EXPECT_EQ(Calls(), expected);
  EXPECT_FALSE(vsim_board_is_open(0));
  EXPECT_TRUE(vsim_board_is_open(1));
}

TEST_F(BoardTest, RefusedOpenLeavesNoBoardOpenAndTheIndexAsItWas) {
  // In TOML a [board.faults] table belongs to the [[board]] entry before it, so only the board at
  // position 1 refuses to open.
  Boards(
      "[[board]]\nposition = 0\ntype = 3\n"
      "[[board]]\nposition = 1\ntype = 3\n[board.faults]\nrefuse_open = true\n");
  ASSERT_TRUE(board_->Open(0));
  EXPECT_FALSE(board_->Open(1));
  EXPECT_FALSE(board_->IsOpen());
  // The index alone does not tell whether a board is open: it still reads 0 here although nothing
  // is. Callers have to ask IsOpen.
  EXPECT_EQ(board_->GetCurrent(), 0u);
  EXPECT_FALSE(vsim_board_is_open(0));  // opening first closed the board that was open
  // Closing when nothing is open must send nothing to the driver.
  Record();
  board_->Close();
  EXPECT_EQ(vsim_call_count(), 0u);
}

TEST_F(BoardTest, BoardAfterAnUnknownOneIsAddressedByItsOwnPosition) {
  Boards("[[board]]\nposition = 0\ntype = 7\n[[board]]\nposition = 1\ntype = 1\n");
  ASSERT_TRUE(board_->Open(0));
  // Index 0 is the only known board, while the driver knows it as position 1. The emulator's
  // state, the flash contents and the final BDClose all check that the index was translated.
  EXPECT_EQ(board_->GetCurrent(), 0u);
  EXPECT_EQ(board_->GetCurrentType(), 1u);
  EXPECT_TRUE(vsim_board_is_open(1));
  EXPECT_FALSE(vsim_board_is_open(0));

  BYTE* pData = board_->GetBuffer(2);
  pData[0] = 0x12;
  pData[1] = 0x34;
  // Erase comes before Program, as programming can only clear bits.
  ASSERT_TRUE(board_->Erase());
  ASSERT_TRUE(board_->Program());
  EXPECT_EQ(Flash(0, 2, 1), (std::vector<BYTE>{0x12, 0x34}));
  EXPECT_EQ(Flash(0, 2, 0), (std::vector<BYTE>{0xFF, 0xFF}));  // the unknown board is untouched
  Record();
  board_->Close();
  EXPECT_EQ(Calls().back(), "BDClose 1");
}

TEST_F(BoardTest, RevisionProbe) {
  struct Row {
    const char* toml;
    // The expected answer: a version of -1 counts as old, but only on a board of type 4.
    BOOL old;
    std::size_t calls;
  };
  const Row rows[] = {
      {"[[board]]\ntype = 4\nversion = -1\n", TRUE, 1},
      {"[[board]]\ntype = 4\nversion = 0\n", FALSE, 1},
      {"[[board]]\ntype = 3\nversion = -1\n", FALSE, 0},  // nothing sent for other types
  };
  for (const Row& row : rows) {
    // Each row needs its own object, as Boards does not free the one before.
    delete board_;
    board_ = nullptr;
    Boards(row.toml);
    ASSERT_TRUE(board_->Open(0)) << row.toml;
    Record();
    EXPECT_EQ(board_->IsOldRevision(), row.old) << row.toml;
    EXPECT_EQ(vsim_call_count(), row.calls) << row.toml;
    board_->Close();
  }
}

// ---------------------------------------------------------------------------------
// Identification and erase.

TEST_F(BoardTest, ChipIdOfEveryChipInTheTable) {
  vsim_chip chip{};
  // Walks the emulator's own table until vsim_chip_info stops returning 0, so a chip added there
  // is tested without a change here.
  for (uint32_t i = 0; vsim_chip_info(i, &chip) == 0; ++i) {
    delete board_;
    board_ = nullptr;
    Boards(std::string("[[board]]\ntype = 3\nchip = \"") + chip.name + "\"\n");
    ASSERT_TRUE(board_->Open(0)) << chip.name;
    // The window outlives the boards of this loop, so the line logged for the previous chip has to
    // be cleared before the text is compared.
    window_.GetDlgItem(kLogId)->SetWindowText("");
    Record();
    EXPECT_EQ(board_->ReadChipID(), 0) << chip.name;
    char expected[64];
    std::snprintf(expected, sizeof(expected), "CHIP's ID : %02X%02X \r\n", chip.manufacturer,
                  chip.device);
    EXPECT_EQ(window_.Log(), expected) << chip.name;
    EXPECT_EQ(g_waits, (std::vector<DWORD>{10, 10, 10})) << chip.name;
    // Back in read mode afterwards: cell 0 reads as the erased array, not the id.
    EXPECT_EQ(Flash(0, 1)[0], 0xFF) << chip.name;
    board_->Close();
  }
}

TEST_F(BoardTest, IdentificationSendsTheDatasheetSequence) {
  Boards(kOneBoard);
  ASSERT_TRUE(board_->Open(0));
  Record();
  board_->ReadChipID();
  // In these calls 112 writes a value to an address and 111 reads one. The writes of 0xAA and 0x55
  // unlock the chip and 0x90 switches it to identification. Address 0 then gives the manufacturer,
  // 0xBF, and address 1 the device, 0xB7. The last three writes, ending in 0xF0, return it to
  // reading the array.
  const std::vector<std::string> expected = {
      "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0", "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0",
      "IO_STATUS 0 112 0 0x5555 0x90 -> 0x0", "IO_STATUS 0 111 0 0x0 0x0 -> 0xbf",
      "IO_STATUS 0 111 0 0x1 0x0 -> 0xb7",    "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0",
      "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0", "IO_STATUS 0 112 0 0x5555 0xf0 -> 0x0",
  };
  EXPECT_EQ(Calls(), expected);
}

// Each wait of a conversation with how many driver calls came before it and the log as
// it stood then: the order of calls, waits and log lines as one.
struct WaitPoint {
  DWORD ms;
  uint32_t callsBefore;
  // The whole log text at that moment, not just the newest line.
  std::string log;
  bool operator==(const WaitPoint&) const = default;
};
void PrintTo(const WaitPoint& point, std::ostream* os) {
  *os << point.ms << " ms after " << point.callsBefore << " calls, log \"" << point.log << "\"";
}
std::vector<WaitPoint> g_waitPoints;
NotifyWindow* g_pLogWindow = nullptr;
// A sleep hook is a plain function and cannot capture the fixture, so it finds the window through
// g_pLogWindow.
void RecordWaitPoint(DWORD dwMilliseconds) {
  g_waitPoints.push_back({dwMilliseconds, vsim_call_count(), g_pLogWindow->Log()});
}

TEST_F(BoardTest, IdentificationLogsTheIdBeforeItsLastWait) {
  Boards(kOneBoard);
  ASSERT_TRUE(board_->Open(0));
  Record();
  // The window pointer is set before the hook goes in because the hook uses it without a null
  // check. TearDown takes the hook out again before the window is destroyed.
  g_pLogWindow = &window_;
  g_waitPoints.clear();
  kernel::SetSleepHook(&RecordWaitPoint);
  board_->ReadChipID();
  // Three writes, a wait, the two id reads, a wait, three writes, the line, a wait.
  const std::vector<WaitPoint> expected = {
      {10, 3, ""}, {10, 5, ""}, {10, 8, "CHIP's ID : BFB7 \r\n"}};
  EXPECT_EQ(g_waitPoints, expected);
}

TEST_F(BoardTest, EraseSendsSixCyclesWaitsAndErases) {
  Boards(kOneBoard);
  // Erase does not need an image; this is used for opening the board, setting the notification
  // target and starting the recording.
  OpenWithImage({0x00});
  // These cells lie away from the command addresses 0x5555 and 0x2AAA, and neither value is 0xFF,
  // so finding 0xFF later proves that the array was erased.
  Poke(0x1234, {0x00, 0x5A});
  EXPECT_TRUE(board_->Erase());
  const std::vector<std::string> expected = {
      "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0", "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0",
      "IO_STATUS 0 112 0 0x5555 0x80 -> 0x0", "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0",
      "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0", "IO_STATUS 0 112 0 0x5555 0x10 -> 0x0",
  };
  EXPECT_EQ(Calls(), expected);
  EXPECT_EQ(g_waits, std::vector<DWORD>{100});
  EXPECT_EQ(Flash(0x1234, 2), (std::vector<BYTE>{0xFF, 0xFF}));
  // Erase reports through its return value alone and sends no progress.
  EXPECT_TRUE(window_.received.empty());
}

TEST_F(BoardTest, EraseFailsWhenTheSixthWriteIsRejected) {
  Boards("[[board]]\ntype = 3\n[board.faults]\nwrite_fails_at = 6\n");
  OpenWithImage({0x00});
  EXPECT_FALSE(board_->Erase());
  // Six calls in all: the rejected write is not tried again. Its nonzero result, 0x1, is what
  // Erase turns into FALSE.
  EXPECT_EQ(vsim_call_count(), 6u);
  EXPECT_EQ(Calls().back(), "IO_STATUS 0 112 0 0x5555 0x10 -> 0x1");
}

// ---------------------------------------------------------------------------------
// Program.

std::vector<BYTE> Pattern(std::size_t size) {
  // Byte i is i * 7 + 3 cut to eight bits: 3, 10, 17, and at i = 37 the sum 262 becomes 6. As 7 is
  // odd, no value repeats within 256 bytes, so a byte written to a nearby wrong address shows up.
  std::vector<BYTE> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<BYTE>(i * 7 + 3);
  return bytes;
}

TEST_F(BoardTest, ProgramWritesEveryByteWithProgressEveryHundred) {
  Boards(kOneBoard);
  const std::vector<BYTE> image = Pattern(250);
  OpenWithImage(image);
  EXPECT_TRUE(board_->Program());
  EXPECT_EQ(Flash(0, 250), image);
  // Progress is sent at offsets that are multiples of 100. The end of the 250 bytes brings no
  // further message, so a receiver learns of completion from the return value.
  const std::vector<Notification> expected = {
      {0, NOTIFY_PROGRESS}, {100, NOTIFY_PROGRESS}, {200, NOTIFY_PROGRESS}};
  EXPECT_EQ(window_.received, expected);
  EXPECT_EQ(vsim_call_count(), 500u);  // one program and one read-back per byte
  const std::vector<std::string> calls = Calls();
  // 114 programs one byte and 111 reads it back before the next one is sent; 0x3 is the first byte
  // of the pattern.
  EXPECT_EQ(calls[0], "IO_STATUS 0 114 0 0x0 0x3 -> 0x0");
  EXPECT_EQ(calls[1], "IO_STATUS 0 111 0 0x0 0x0 -> 0x3");
  EXPECT_EQ(g_waits, std::vector<DWORD>{100});
}

TEST_F(BoardTest, WeakByteGoodOnTheThirdTryRaisesNoError) {
  Boards("[[board]]\ntype = 3\n[board.faults]\nweak = [{ address = 5, fails = 2 }]\n");
  OpenWithImage(Pattern(10));
  EXPECT_TRUE(board_->Program());
  int programsOfByte5 = 0;
  // The comparison adds 1 for a matching call and 0 otherwise. The space after 0x5 keeps longer
  // addresses such as 0x50 from matching.
  for (const std::string& call : Calls())
    programsOfByte5 += call.rfind("IO_STATUS 0 114 0 0x5 ", 0) == 0;
  EXPECT_EQ(programsOfByte5, 3);
  EXPECT_EQ(window_.received, (std::vector<Notification>{{0, NOTIFY_PROGRESS}}));
}

TEST_F(BoardTest, StuckByteFailsAfterThreeTriesAndStopsTheLoop) {
  Boards(
      "[[board]]\ntype = 3\n[board.faults]\n"
      "stuck_at_1 = [{ address = 150, mask = 0x80 }]\n");
  // All zeros, because the cell at 150 holds its top bit at 1: it reads back 0x80 however often
  // 0x00 is programmed.
  std::vector<BYTE> image(300, 0x00);
  OpenWithImage(image);
  EXPECT_FALSE(board_->Program());
  const std::vector<Notification> expected = {
      {0, NOTIFY_PROGRESS}, {100, NOTIFY_PROGRESS}, {150, NOTIFY_ERROR}};
  EXPECT_EQ(window_.received, expected);
  // The 150 bytes before it take two calls each, and the bad one takes three tries of two calls:
  // 300 + 6 = 306.
  EXPECT_EQ(vsim_call_count(), 150u * 2 + 3 * 2);
  EXPECT_EQ(Flash(150, 1)[0], 0x80);
  EXPECT_EQ(Flash(151, 149), std::vector<BYTE>(149, 0xFF));  // later bytes untouched
  // The closing wait happens on failure too, and the retries add no waits of their own.
  EXPECT_EQ(g_waits, std::vector<DWORD>{100});
}

TEST_F(BoardTest, ProgramOverUnerasedCellsFailsAsOnARealChip) {
  Boards(kOneBoard);
  Poke(0, {0x0F});
  OpenWithImage({0xF0});
  EXPECT_FALSE(board_->Program());  // a program can only clear bits: 0x0F & 0xF0 = 0x00
  // Offset 0 is a multiple of 100, yet only the error arrives: progress for a byte is sent after
  // it has read back correctly, not before it is tried.
  EXPECT_EQ(window_.received, (std::vector<Notification>{{0, NOTIFY_ERROR}}));
  EXPECT_EQ(Flash(0, 1)[0], 0x00);
}

TEST_F(BoardTest, ImageLengthIsReadAgainAtEachStep) {
  Boards(kOneBoard);
  OpenWithImage(Pattern(400));
  // Cuts the image from 400 to 150 bytes while Program is at offset 100. If the length had been
  // read once at the start there would be 800 calls; with 150 bytes there are 300. Shrinking keeps
  // the storage, so the bytes still to be sent stay where they were.
  window_.onNotify = [this](WPARAM offset) {
    if (offset == 100) board_->GetBuffer(150);
  };
  EXPECT_TRUE(board_->Program());
  EXPECT_EQ(vsim_call_count(), 300u);
  // The pattern holds 0x1D at offset 150, so 0xFF shows that this byte was never programmed.
  EXPECT_EQ(Flash(150, 1)[0], 0xFF);
}

// ---------------------------------------------------------------------------------
// Verify.

TEST_F(BoardTest, VerifyNotifiesEveryByteAndStopsAtTheFirstMismatch) {
  Boards(kOneBoard);
  std::vector<BYTE> image = Pattern(50);
  // The image is put into the chip directly, so this test does not depend on Program.
  Poke(0, image);
  OpenWithImage(image);
  EXPECT_TRUE(board_->Verify());
  // Unlike Program, Verify reports progress for each byte, not for every hundredth.
  ASSERT_EQ(window_.received.size(), 50u);
  for (WPARAM i = 0; i < 50; ++i)
    EXPECT_EQ(window_.received[i], (Notification{i, NOTIFY_PROGRESS}));
  EXPECT_EQ(g_waits, std::vector<DWORD>{100});

  image[49] ^= 0x01;
  // Asking for the same length again returns the storage with its contents, so a single byte can
  // be changed. Offsets 49 and 20 both end up wrong, and the later one must never be reached.
  board_->GetBuffer(50)[49] = image[49];
  image[20] ^= 0x01;
  board_->GetBuffer(50)[20] = image[20];
  window_.received.clear();
  Record();
  EXPECT_FALSE(board_->Verify());
  // Offsets 0 to 19 give twenty progress messages and offset 20 gives the error, 21 in all.
  ASSERT_EQ(window_.received.size(), 21u);
  EXPECT_EQ(window_.received.back(), (Notification{20, NOTIFY_ERROR}));
  EXPECT_EQ(vsim_call_count(), 21u);  // nothing read after the mismatch
}

TEST_F(BoardTest, EmptyImageSucceedsWithoutDriverCallsOrNotifications) {
  Boards(kOneBoard);
  OpenWithImage({});
  // Length zero has to be asked for, as a new board object starts with an image of one byte.
  board_->GetBuffer(0);
  EXPECT_EQ(board_->GetSize(), 0u);
  EXPECT_TRUE(board_->Program());
  EXPECT_TRUE(board_->Verify());
  EXPECT_EQ(vsim_call_count(), 0u);
  EXPECT_TRUE(window_.received.empty());
  EXPECT_EQ(g_waits, (std::vector<DWORD>{100, 100}));
}

TEST_F(BoardTest, WithoutAnOpenBoardNothingIsSentAndNothingSucceeds) {
  Boards(kOneBoard);
  board_->SetNotify(window_.GetSafeHwnd(), WM_FLASH_NOTIFY);
  board_->GetBuffer(0);  // even an empty image proves nothing without a board
  EXPECT_FALSE(board_->Erase());
  EXPECT_FALSE(board_->Program());
  EXPECT_FALSE(board_->Verify());
  // The same refusal with an image that is not empty, so it cannot come from the length.
  board_->GetBuffer(10);
  EXPECT_FALSE(board_->Verify());
  EXPECT_EQ(vsim_call_count(), 0u);
  EXPECT_TRUE(window_.received.empty());
  // Each ends with its wait, as every operation does.
  EXPECT_EQ(g_waits, (std::vector<DWORD>{100, 100, 100, 100}));
}

// A 128 KiB chip: one byte more would wrap over address 0 (the Am29F010B took a 200,000-byte
// image and damaged its first byte before it failed). A chip the tool does not know is
// held to the smallest it knows, whatever its real size, as its size cannot be read.
TEST_F(BoardTest, ImageLargerThanTheChipIsRefusedWithItsClosingWait) {
  struct Case {
    const char* name;
    // TOML lines added to a board of type 3. An id given here replaces the chip's own, which makes
    // a real chip look unknown.
    const char* board;
    DWORD image;
  };
  // 128 * 1024 + 1 is 131,073, the smallest image that must be refused; 200,000 would run 68,928
  // bytes past the end. The last chip has room for its image but is refused all the same, as its
  // id is unknown.
  const Case cases[] = {
      {"SST39SF010A", "chip = \"SST39SF010A\"\n", 128 * 1024 + 1},
      {"Am29F010B", "chip = \"Am29F010B\"\n", 200000},
      {"unknown, 128 KiB", "chip = \"Am29F010B\"\nid = 0x0199\n", 200000},
      {"unknown, 512 KiB", "chip = \"SST39SF040\"\nid = 0xBF99\n", 128 * 1024 + 1},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    Boards(std::string("[[board]]\ntype = 3\n") + row.board);
    ASSERT_TRUE(board_->Open(0));
    // This has to come before Program and Verify. Neither sends a driver call here, and opening
    // reads no id, so the limit they apply can only come from this identification.
    board_->ReadChipID();
    const std::vector<BYTE> image = Pattern(row.image);
    std::memcpy(board_->GetBuffer(static_cast<DWORD>(image.size())), image.data(), image.size());
    board_->SetNotify(window_.GetSafeHwnd(), WM_FLASH_NOTIFY);
    // Both members have the same signature, so the pairs share one type and the list can be
    // deduced.
    for (const auto& [name, operation] : {std::pair{"Program", &CDriverBoard::Program},
                                          std::pair{"Verify", &CDriverBoard::Verify}}) {
      SCOPED_TRACE(name);
      Record();
      window_.received.clear();
      g_waits.clear();
      EXPECT_FALSE((board_->*operation)());
      EXPECT_EQ(vsim_call_count(), 0u);
      // The error carries 131,072, the first address beyond the limit, not the length of the
      // image. No progress comes before it because the length is checked before the first byte.
      EXPECT_EQ(window_.received, (std::vector<Notification>{{128 * 1024, NOTIFY_ERROR}}));
      EXPECT_EQ(g_waits, std::vector<DWORD>{100});
    }
    delete board_;
    board_ = nullptr;
  }
}

// ---------------------------------------------------------------------------------
// The image buffer and the notification target.

TEST_F(BoardTest, ImageBufferGrowsAndShrinks) {
  Boards(kOneBoard);
  EXPECT_EQ(board_->GetSize(), 1u);
  BYTE* pLarge = board_->GetBuffer(4000);
  ASSERT_NE(pLarge, nullptr);
  std::memset(pLarge, 0xAB, 4000);
  EXPECT_EQ(board_->GetSize(), 4000u);
  EXPECT_EQ(board_->GetBuffer(1000), pLarge);  // shrinking keeps the storage
  EXPECT_EQ(board_->GetSize(), 1000u);
  EXPECT_EQ(board_->GetBuffer(0), pLarge);
  EXPECT_EQ(board_->GetSize(), 0u);
}

TEST_F(BoardTest, NotifyWithoutTargetDoesNothing) {
  Boards(kOneBoard);
  // No target has been set yet, so this message must vanish without harm and must not turn up once
  // one is set.
  board_->Notify(5, NOTIFY_PROGRESS);
  EXPECT_TRUE(window_.received.empty());
  board_->SetNotify(window_.GetSafeHwnd(), WM_FLASH_NOTIFY);
  board_->Notify(5, NOTIFY_ERROR);
  // The message is already recorded when Notify returns; no message loop has to run in between.
  EXPECT_EQ(window_.received, (std::vector<Notification>{{5, NOTIFY_ERROR}}));
}

// ---------------------------------------------------------------------------------
// A missing library or entry point: the operator is told and the process ends with 1.

struct ProbeResult {
  // The exit code, or -1 if the probe could not be started or did not exit normally.
  int status;
  std::string output;
  std::string errors;  // its standard error
};

// Runs the probe from a scratch folder holding it and, when given, a driver library
// (a file of any kind, copied in under the library's name).
ProbeResult RunProbe(const std::string& driver) {
  // The process id keeps test programs running side by side out of each other's folder. It is
  // removed first because a run cut short may have left files, and copy_file fails if its target
  // exists.
  const fs::path dir = fs::temp_directory_path() / ("board_probe_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(DRIVER_PROBE, dir / "driver_probe");
  if (!driver.empty()) fs::copy_file(driver, dir / "libvorniq.so");
  // Dropping LD_LIBRARY_PATH keeps the loader from finding a library elsewhere and hiding the
  // missing one. popen captures standard output only, so standard error goes to a file.
  const std::string command =
      "cd '" + dir.string() + "' && env -u LD_LIBRARY_PATH ./driver_probe 2>errors.txt";
  ProbeResult result{-1, "", ""};
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) result.output += buffer;
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, and WEXITSTATUS has a meaning only if
    // WIFEXITED holds.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Read after pclose, when the probe has ended and the file is complete, and before the folder is
  // removed.
  std::ifstream errors(dir / "errors.txt");
  result.errors.assign(std::istreambuf_iterator<char>(errors), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return result;
}

TEST(DriverLoading, MissingLibraryOrEntryPointEndsWithStatusOne) {
  struct Row {
    std::string driver;
    std::string box;
  };
  const std::string stubs = STUB_DRIVERS;
  const std::string errorIcon = std::to_string(MB_ICONERROR);
  // Folder omitN holds a library without the Nth entry point, and omit0 a complete one. The number
  // after @ is the size of the arguments in bytes, as in 32-bit stdcall names: BDOpen@12 takes
  // three of four bytes, matching calls such as "BDOpen 1 3 1".
  const Row rows[] = {
      {"", "Not Found VORNIQ.DLL : Check Please !"},
      {stubs + "/omit1/libvorniq.so", "VORNIQ.DLL : missing entry point _VORNIQ_BDSearch@4"},
      {stubs + "/omit2/libvorniq.so", "VORNIQ.DLL : missing entry point _VORNIQ_BDDetailInfo@8"},
      {stubs + "/omit3/libvorniq.so", "VORNIQ.DLL : missing entry point _VORNIQ_BDOpen@12"},
      {stubs + "/omit4/libvorniq.so", "VORNIQ.DLL : missing entry point _VORNIQ_BDClose@4"},
      {stubs + "/omit5/libvorniq.so", "VORNIQ.DLL : missing entry point _VORNIQ_IO_STATUS@20"},
      {stubs + "/omit6/libvorniq.so", "VORNIQ.DLL : missing entry point _VORNIQ_IO_STATUS2@24"},
  };
  for (const Row& row : rows) {
    const ProbeResult result = RunProbe(row.driver);
    EXPECT_EQ(result.status, 1) << row.driver;
    // The comparison covers the whole output, so it also proves that the probe did not go on to
    // print LOADED after the box.
    EXPECT_EQ(result.output, "BOX " + errorIcon + " " + row.box + "\n") << row.driver;
  }
  // The same probe with a complete library loads it and goes on.
  const ProbeResult complete = RunProbe(stubs + "/omit0/libvorniq.so");
  EXPECT_EQ(complete.status, 0);
  EXPECT_EQ(complete.output, "LOADED 0\n");
  EXPECT_EQ(complete.errors, "");
}

// A file under the library's name that is no library: the operator's box and status as
// for a missing one, and for whoever installs the tool the loader's own reason, naming
// the file, on standard error.
TEST(DriverLoading, LibraryThatCannotBeLoadedSaysWhyOnStandardError) {
  const fs::path text = fs::temp_directory_path() / ("not_a_library_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // RunProbe copies the file.
  std::ofstream(text) << "not a library\n";
  const ProbeResult result = RunProbe(text.string());
  fs::remove(text);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            "BOX " + std::to_string(MB_ICONERROR) + " Not Found VORNIQ.DLL : Check Please !\n");
  // The slash after the prefix shows that the path named is absolute, which tells the installer
  // exactly which file was tried.
  EXPECT_EQ(result.errors.rfind("qvflash: /", 0), 0u) << result.errors;
  // This marker is 15 characters long and the final newline adds one, so the size check that
  // follows asks for at least one character of reason between them.
  EXPECT_NE(result.errors.find("/libvorniq.so: "), std::string::npos) << result.errors;
  // After the path, the loader's reason ("file too short", "invalid ELF header", ...).
  EXPECT_GT(result.errors.size(), result.errors.find("/libvorniq.so: ") + 16) << result.errors;
  // Exactly one newline: the message is a single line and nothing else reaches standard error.
  EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
}

}  // namespace
