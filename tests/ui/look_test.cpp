// How a dialog looks at the template's font size: the tool's main window is the
// tightest layout there is (its buttons were drawn for the original's font), so its
// template 102, the one the tool registers, is laid out here, and every text in it must
// stay whole.
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <gtest/gtest.h>

// Not the ui fixture: its control ids have the names of the tool's.
#include "app/resource.h"
#include "app/resources.h"
#include "platform/ui/qt_access.h"

namespace uitest {
namespace {

// The room a push button gives its label: inside its bevel.
int LabelRoom(QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.rect = button->rect();
  return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
}

TEST(UiLook, EveryTextOfTheMainWindowStaysWhole) {
  RegisterMainDialogTemplate();
  CDialog dialog(IDD_QVFLASHWRITER_DIALOG);
  ASSERT_TRUE(dialog.Create(IDD_QVFLASHWRITER_DIALOG));
  // The widest labels the tool puts on its board buttons and status line.
  dialog.SetDlgItemText(IDC_BOARD1, "GRB4A");
  dialog.SetDlgItemText(IDC_BOARD2, "MON2A");
  dialog.SetDlgItemText(IDC_BOARD3, "MON4A");
  dialog.SetDlgItemText(IDC_BOARD4, "GRB2A");
  dialog.CheckDlgButton(IDC_BOARD1, BST_CHECKED);
  dialog.GetDlgItem(IDC_BOARD1)->EnableWindow(TRUE);
  for (int id : {IDC_AUTORUN, IDC_ERASE, IDC_PROGRAM}) dialog.GetDlgItem(id)->EnableWindow(TRUE);
  static_cast<CEdit*>(dialog.GetDlgItem(IDC_LOG))
      ->ReplaceSel("CHIP's ID : BFB7 \r\nTHIS BOARD NEW VERSION \r\n");
  auto* bar = static_cast<CProgressCtrl*>(dialog.GetDlgItem(IDC_PROGRESS));
  bar->SetRange32(0, 0x80000);
  bar->SetPos(0x50000);

  for (const char* status :
       {" Running OFFSET : 07D000h / 080000h", " ERROR   OFFSET : 07FFFFh / 080000h"}) {
    SCOPED_TRACE(status);
    dialog.SetDlgItemText(IDC_STATUS, status);
    QtSyncWindows();
    auto* label = qobject_cast<QLabel*>(QtWidget(dialog.GetDlgItem(IDC_STATUS)));
    ASSERT_NE(label, nullptr);
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()),
              label->contentsRect().width());
    EXPECT_LE(QFontMetrics(label->font()).height(), label->contentsRect().height());
  }
  for (int id : {IDC_BOARD1, IDC_BOARD2, IDC_BOARD3, IDC_BOARD4, IDC_LOADFILE, IDC_AUTORUN,
                 IDC_ERASE, IDC_PROGRAM, IDC_VERIFY, IDC_READ}) {
    auto* button = qobject_cast<QPushButton*>(QtWidget(dialog.GetDlgItem(id)));
    ASSERT_NE(button, nullptr);
    SCOPED_TRACE(button->text().toStdString());
    const QFontMetrics metrics(button->font());
    EXPECT_LE(metrics.horizontalAdvance(button->text()), LabelRoom(button));
    EXPECT_LE(metrics.height(), button->height());
    // Narrowed a little at most, never shrunk to another size.
    EXPECT_EQ(button->font().pointSize(), 10);
    EXPECT_GE(button->font().stretch() == 0 ? 100 : button->font().stretch(), 82);
  }

  // A picture to look at: twice the size, beside the test.
  const QImage picture = QtWidget(&dialog)->grab().toImage();
  picture.scaled(picture.size() * 2).save(QDir(UI_SHOT_DIR).filePath("main_window_like.png"));
}

}  // namespace
}  // namespace uitest
