// The message log on a real edit control of a real (offscreen) dialog.
#include <cstdint>
#include <optional>
#include <string>

#include <QPlainTextEdit>
#include <QTest>
#include <QTextEdit>
#include <gtest/gtest.h>

#include "log/logwriter.h"
#include "platform/ui/qt_access.h"

namespace {

// Prints through CLogWriter and reads the text back from a multi-line edit control in a real
// dialog. The fixture registers the template and creates a fresh dialog before each test, then
// destroys its window afterwards. A writer has to be attached to a control before its messages
// show anywhere, so the tests vary when that attachment begins, when its window goes away and
// where the caret stands.
constexpr UINT kTemplateId = 9100;
constexpr int kLogId = 100;

const DialogControl kControls[] = {
    {kLogId, ControlKind::Edit, ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 0, "", 4, 4,
     150, 60},
};
const DialogTemplate kTemplate = {kTemplateId, WS_POPUP | WS_CAPTION,
                                  0,           0,
                                  0,           160,
                                  70,          "log test",
                                  "System",    10,
                                  400,         0,
                                  kControls,   1};

class LogDialog : public CDialog {
 public:
  LogDialog() : CDialog(kTemplateId) {}
  CEdit* Log() { return static_cast<CEdit*>(GetDlgItem(kLogId)); }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterDialogTemplate(&kTemplate);
    ASSERT_TRUE(dialog_.Create(kTemplateId));
  }
  void TearDown() override { dialog_.DestroyWindow(); }
  std::string Text() { return dialog_.Log()->GetWindowText(); }

  LogDialog dialog_;
};

TEST_F(LogTest, FormatsArgumentsAndAppendsLineByLine) {
  CLogWriter log;
  log.Attach(dialog_.Log());
  log.Print("FILE SELECT : %d BYTE \r\n", 3);
  log.Print("CHIP's ID : %04X \r\n", 0xBFB7);
  // The argument itself holds %s and %n; they must come out as plain text, which shows that a
  // formatted line is not run through the formatter again.
  log.Print("FILE SELECT : %s \r\n", "/tmp/a %s %n.QVGR0210");
  EXPECT_EQ(Text(),
            "FILE SELECT : 3 BYTE \r\nCHIP's ID : BFB7 \r\n"
            "FILE SELECT : /tmp/a %s %n.QVGR0210 \r\n");
}

TEST_F(LogTest, MessageBeforeAttachIsDroppedNotKept) {
  CLogWriter log;
  log.Print("early \r\n");
  log.Attach(dialog_.Log());
  log.Print("late \r\n");
  EXPECT_EQ(Text(), "late \r\n");
}

TEST_F(LogTest, MessageAfterTheWindowIsGoneReachesNoWindowInItsPlace) {
  CLogWriter log;
  std::optional<LogDialog> old(std::in_place);
  ASSERT_TRUE(old->Create(kTemplateId));
  // Taken while the window still exists, because the slot comparison below needs the value after
  // the dialog is gone.
  const HWND hOldLog = old->Log()->GetSafeHwnd();
  log.Attach(old->Log());
  log.Print("shown \r\n");
  old->DestroyWindow();
  old.reset();

  // A new window of the same kind takes the old one's place: its log control gets the
  // handle slot the old one had (handles are a slot and a generation).
  LogDialog next;
  ASSERT_TRUE(next.Create(kTemplateId));
  const auto slot = [](HWND hWnd) { return reinterpret_cast<std::uintptr_t>(hWnd) & 0xFFFF; };
  // Same slot but a different handle is the case under test. Without both checks the empty text
  // below could pass merely because the new control got an unrelated handle.
  ASSERT_EQ(slot(next.Log()->GetSafeHwnd()), slot(hOldLog));
  ASSERT_NE(next.Log()->GetSafeHwnd(), hOldLog);

  log.Print("dropped \r\n");
  EXPECT_EQ(next.Log()->GetWindowText(), "");
  EXPECT_EQ(Text(), "");
  next.DestroyWindow();
}

TEST_F(LogTest, TypedTextStaysAndTheNextMessageGoesToTheCaret) {
  CLogWriter log;
  log.Attach(dialog_.Log());
  log.Print("one \r\n");
  QWidget* edit = QtWidget(dialog_.Log());
  ASSERT_NE(edit, nullptr);
  edit->setFocus();
  QTest::keyClicks(edit, "typed");
  // Typing left the caret behind "typed" with no line break, so "two" continues that line.
  log.Print("two \r\n");
  EXPECT_EQ(Text(), "one \r\ntypedtwo \r\n");

  // Over a selection, the message replaces the selected text.
  dialog_.Log()->SetSel(0, 3);
  log.Print("ONE");
  EXPECT_EQ(Text(), "ONE \r\ntypedtwo \r\n");
}

TEST_F(LogTest, LongFormatsGrowTheBuffersAndOutputStopsAt1023Characters) {
  CLogWriter log;
  log.Attach(dialog_.Log());
  const std::string longFormat(900, 'f');  // 900 + 128 is above the first 1024 bytes
  log.Print(longFormat.c_str());
  EXPECT_EQ(Text(), longFormat);

  LogDialog other;
  ASSERT_TRUE(other.Create(kTemplateId));
  log.Attach(other.Log());
  const std::string wide(2000, 'w');
  log.Print("%s", wide.c_str());
  // The 2000 characters are cut to 1023, one less than 1024, which leaves room for the terminating
  // null.
  EXPECT_EQ(other.Log()->GetWindowText(), std::string(1023, 'w'));
  other.DestroyWindow();
}

}  // namespace
