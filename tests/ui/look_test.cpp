// How a dialog looks at the template's font size: the tool's main window is the
// tightest layout there is (its buttons were drawn for the original's font), so its
// template is laid out here again, and every text in it must stay whole.
#include <QDir>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

constexpr UINT IDD_MAIN_LIKE = 902;
constexpr DWORD BOARD = BS_AUTORADIOBUTTON | BS_PUSHLIKE | BS_CENTER | BS_VCENTER;
constexpr DWORD PUSH = BS_PUSHBUTTON | BS_VCENTER | WS_TABSTOP;

// clang-format off
const DialogControl s_MainControls[] = {
  {-1,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,            0,                " < Select HW > ",         3,   4,   151, 25},
  {1000, ControlKind::RadioButton, BOARD | WS_GROUP | WS_DISABLED,       WS_EX_STATICEDGE, "H / W",                   8,   13,  34,  12},
  {1001, ControlKind::RadioButton, BOARD | WS_DISABLED,                  WS_EX_STATICEDGE, "H / W",                   44,  13,  34,  12},
  {1002, ControlKind::RadioButton, BOARD | WS_DISABLED,                  WS_EX_STATICEDGE, "H / W",                   80,  13,  34,  12},
  {1003, ControlKind::RadioButton, BOARD | WS_DISABLED,                  WS_EX_STATICEDGE, "H / W",                   116, 13,  34,  12},
  {-1,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,            0,                " < Flash Memory Info > ", 3,   28,  151, 109},
  {1004, ControlKind::Edit,        ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_VSCROLL | WS_BORDER,
                                                                         WS_EX_STATICEDGE, "",                        8,   38,  141, 67},
  {-1,   ControlKind::GroupBox,    BS_GROUPBOX | WS_DISABLED,            0,                " < Flash Operation > ",   3,   140, 151, 41},
  {1006, ControlKind::PushButton,  PUSH,                                 WS_EX_STATICEDGE, "<1>  Load File",          8,   150, 70,  12},
  {1009, ControlKind::PushButton,  PUSH | WS_DISABLED,                   WS_EX_STATICEDGE, "<2>  Auto Run",           80,  150, 69,  12},
  {1005, ControlKind::PushButton,  PUSH | WS_DISABLED,                   WS_EX_STATICEDGE, "<2>Erase",                42,  165, 35,  12},
  {1007, ControlKind::PushButton,  PUSH | WS_DISABLED,                   WS_EX_STATICEDGE, "<3>Program",              77,  165, 42,  12},
  {1008, ControlKind::PushButton,  PUSH | WS_DISABLED,                   WS_EX_STATICEDGE, "<4>Verify",               119, 165, 34,  12},
  {1012, ControlKind::Progress,    WS_BORDER,                            0,                nullptr,                   8,   122, 141, 12},
  {1014, ControlKind::Static,      SS_CENTERIMAGE | WS_BORDER | WS_GROUP, 0,               "",                        8,   108, 141, 12},
  {1010, ControlKind::PushButton,  PUSH | WS_DISABLED,                   WS_EX_STATICEDGE, "<1>Read",                 8,   165, 33,  12},
};
// clang-format on

const DialogTemplate s_Main = {IDD_MAIN_LIKE,
                               DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_VISIBLE |
                                   WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX,
                               WS_EX_APPWINDOW,
                               100,
                               100,
                               157,
                               183,
                               "Qv FLASH WRITER 1.1",
                               "System",
                               10,
                               400,
                               129,
                               s_MainControls,
                               sizeof(s_MainControls) / sizeof(s_MainControls[0])};

// The room a push button gives its label: inside its bevel.
int LabelRoom(QPushButton* button) {
  QStyleOptionButton option;
  option.initFrom(button);
  option.rect = button->rect();
  return button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
}

TEST(UiLook, EveryTextOfTheMainWindowStaysWhole) {
  RegisterDialogTemplate(&s_Main);
  CDialog dialog(IDD_MAIN_LIKE);
  ASSERT_TRUE(dialog.Create(IDD_MAIN_LIKE));
  // The widest labels the tool puts on its board buttons and status line.
  dialog.SetDlgItemText(1000, "GRB4A");
  dialog.SetDlgItemText(1001, "MON2A");
  dialog.SetDlgItemText(1002, "MON4A");
  dialog.SetDlgItemText(1003, "GRB2A");
  dialog.CheckDlgButton(1000, BST_CHECKED);
  dialog.GetDlgItem(1000)->EnableWindow(TRUE);
  for (int id : {1009, 1005, 1007}) dialog.GetDlgItem(id)->EnableWindow(TRUE);
  static_cast<CEdit*>(dialog.GetDlgItem(1004))
      ->ReplaceSel("CHIP's ID : BFB7 \r\nTHIS BOARD NEW VERSION \r\n");
  auto* bar = static_cast<CProgressCtrl*>(dialog.GetDlgItem(1012));
  bar->SetRange32(0, 0x80000);
  bar->SetPos(0x50000);

  for (const char* status :
       {" Running OFFSET : 07D000h / 080000h", " ERROR   OFFSET : 07FFFFh / 080000h"}) {
    SCOPED_TRACE(status);
    dialog.SetDlgItemText(1014, status);
    QtSyncWindows();
    auto* label = qobject_cast<QLabel*>(QtWidget(dialog.GetDlgItem(1014)));
    ASSERT_NE(label, nullptr);
    EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()),
              label->contentsRect().width());
    EXPECT_LE(QFontMetrics(label->font()).height(), label->contentsRect().height());
  }
  for (int id : {1000, 1001, 1002, 1003, 1006, 1009, 1005, 1007, 1008, 1010}) {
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
