// The driver contract reserves one IO_READ answer: -1 (0xFFFFFFFF) is "no byte", the
// answer of a board that is closed or gone. A driver that answers 0 to 255 passes; one
// whose read comes back sign-extended, as a signed char would, answers -1 for every 0xFF
// cell, and the tool reports that cell instead of taking it for an erased one.
//
// This executable sits in a folder of its own beside contract_driver.c built as
// libvorniq.so, which the board object loads as it loads any driver.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/driverboard.h"
#include "platform/kernel/kernel.h"

namespace {

constexpr UINT kTemplateId = 9201;
const DialogTemplate kTemplate = {kTemplateId,     WS_POPUP, 0,  0,   0, 40,      20,
                                  "contract test", "System", 10, 400, 0, nullptr, 0};

class ErrorWindow : public CDialog {
 public:
  ErrorWindow() : CDialog(kTemplateId) {}
  LRESULT OnFlashNotify(WPARAM wParam, LPARAM lParam) {
    if (lParam == NOTIFY_ERROR) errors.push_back(wParam);
    return 0;
  }
  std::vector<WPARAM> errors;
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ErrorWindow, CDialog)
  ON_MESSAGE(WM_FLASH_NOTIFY, OnFlashNotify)
END_MESSAGE_MAP()

void NoWait(DWORD) {}

// Every kind of byte a signed char gets wrong in its upper bits, and an erased one at 3.
const std::vector<BYTE> kImage = {0x12, 0x80, 0xFE, 0xFF, 0x7F, 0x00};

struct Row {
  const char* name;
  const char* reads;  // QV_STUB_READS
  BOOL passes;
  std::vector<WPARAM> errors;  // offsets reported by Program, then by Verify
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ReadContract : public ::testing::TestWithParam<Row> {};

TEST_P(ReadContract, AZeroTo255ReadPassesAndMinusOneIsNoByte) {
  const Row& row = GetParam();
  ::setenv("QV_STUB_READS", row.reads, 1);
  kernel::SetSleepHook(&NoWait);
  RegisterDialogTemplate(&kTemplate);
  ErrorWindow window;
  ASSERT_TRUE(window.Create(kTemplateId));
  {
    CDriverBoard board;
    ASSERT_TRUE(board.Open(0));
    std::memcpy(board.GetBuffer(static_cast<DWORD>(kImage.size())), kImage.data(), kImage.size());
    board.SetNotify(window.GetSafeHwnd(), WM_FLASH_NOTIFY);
    EXPECT_EQ(board.Program(), row.passes);
    EXPECT_EQ(board.Verify(), row.passes);
    board.Close();
  }
  EXPECT_EQ(window.errors, row.errors);
  window.DestroyWindow();
  kernel::SetSleepHook(nullptr);
  ::unsetenv("QV_STUB_READS");
}

INSTANTIATE_TEST_SUITE_P(
    Board, ReadContract,
    ::testing::Values(Row{"reads_answer_0_to_255", "byte", TRUE, {}},
                      Row{"a_signed_char_read_fails_at_the_ff_cell", "signed_char", FALSE, {3, 3}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
