// The log edit: ReplaceSel at the caret and over a selection, "\r\n" line ends both
// ways, positions counted as the original control counts them, typed text kept.
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

class UiEdit : public UiDialog {
 protected:
  void SetUp() override {
    UiDialog::SetUp();
    Open();
    log = static_cast<CEdit*>(dialog->GetDlgItem(IDC_LOG));
  }
  std::string Text() { return log->GetWindowText(); }
  CEdit* log = nullptr;
};

TEST_F(UiEdit, ReplaceSelAppendsAtTheCaretWithCrLfAsLineBreaks) {
  log->ReplaceSel("CHIP's ID : BFB7 \r\n");
  log->ReplaceSel("FILE SELECT : 3 BYTE \r\n", FALSE);
  EXPECT_EQ(Text(), "CHIP's ID : BFB7 \r\nFILE SELECT : 3 BYTE \r\n");
  auto* edit = Widget<QPlainTextEdit>(IDC_LOG);
  EXPECT_EQ(edit->blockCount(), 3);  // two lines and the empty one after the last break
  EXPECT_EQ(edit->document()->findBlockByNumber(1).text(), "FILE SELECT : 3 BYTE ");
  char buffer[8];
  EXPECT_EQ(log->GetWindowText(buffer, sizeof(buffer)), 7);
  EXPECT_STREQ(buffer, "CHIP's ");
}

TEST_F(UiEdit, ReplaceSelReplacesTheSelection) {
  log->SetWindowText("ab\r\ncdef");
  // Positions count "\r\n" as two: 4 is 'c', 6 is 'e'.
  log->SetSel(4, 6);
  EXPECT_EQ(Widget<QPlainTextEdit>(IDC_LOG)->textCursor().selectedText(), "cd");
  log->ReplaceSel("XY\r\nZ");
  EXPECT_EQ(Text(), "ab\r\nXY\r\nZef");
  // The caret sits after the inserted text: the next insert goes there.
  log->ReplaceSel("!");
  EXPECT_EQ(Text(), "ab\r\nXY\r\nZ!ef");
  // Select everything, and replace it.
  log->SetSel(0, -1);
  log->ReplaceSel("new");
  EXPECT_EQ(Text(), "new");
}

TEST_F(UiEdit, TypedTextStaysAndTheNextMessageGoesToTheCaret) {
  log->ReplaceSel("first line\r\n");
  auto* edit = Widget<QPlainTextEdit>(IDC_LOG);
  edit->setFocus();
  QTest::keyClicks(edit, "typed");
  EXPECT_EQ(Text(), "first line\r\ntyped");
  // The operator clicks into the middle of the first line: the next line lands there.
  QTextCursor cursor = edit->textCursor();
  cursor.setPosition(5);
  edit->setTextCursor(cursor);
  log->ReplaceSel("[x]");
  EXPECT_EQ(Text(), "first[x] line\r\ntyped");
}

TEST_F(UiEdit, ManyLinesScrollToTheCaret) {
  for (int i = 0; i < 60; ++i) log->ReplaceSel("Chip's Function : VERIFY SUCCESS \r\n");
  QCoreApplication::processEvents();
  QScrollBar* bar = Widget<QPlainTextEdit>(IDC_LOG)->verticalScrollBar();
  EXPECT_GT(bar->maximum(), 0);
  EXPECT_EQ(bar->value(), bar->maximum());
}

}  // namespace
}  // namespace uitest
