// Message tables, SendMessageA, painting through WM_PAINT, and handles that fail
// safely once their window is gone.
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

// A derived dialog: its own entry for 401 and a message of its own; everything else
// comes from TestDialog's table, then CDialog's.
class DerivedDialog : public TestDialog {
 public:
  void OnSecondHere() { events.push_back("derived 401"); }
  LRESULT OnOwn(WPARAM, LPARAM) { return 77; }
  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(DerivedDialog, TestDialog)
  ON_BN_CLICKED(IDC_SECOND, OnSecondHere)
  ON_MESSAGE(WM_USER + 7, OnOwn)
END_MESSAGE_MAP()

TEST_F(UiDialog, RealClicksReachTheTableAsButtonClicked) {
  Open();
  QTest::mouseClick(Widget(IDC_SECOND), Qt::LeftButton);
  QTest::mouseClick(Widget(IDC_THIRD), Qt::LeftButton);
  // Disabled buttons take no clicks.
  QTest::mouseClick(Widget(IDC_FIRST), Qt::LeftButton);
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "click 401", "click 402"}));
}

TEST_F(UiDialog, SendMessageRunsTheHandlerAndReturnsItsValue) {
  Open();
  const HWND hDialog = dialog->GetSafeHwnd();
  EXPECT_EQ(SendMessageA(hDialog, WM_TEST_NOTIFY, 40, 2), 42);
  EXPECT_EQ(dialog->SendMessage(WM_TEST_NOTIFY, 1, 1), 2);
  EXPECT_EQ(dialog->notifications, 2);
  // A message no table has goes to the default: 0.
  EXPECT_EQ(SendMessageA(hDialog, WM_USER + 55, 1, 1), 0);
  // A command by message: the same entry as the click.
  EXPECT_EQ(SendMessageA(hDialog, WM_COMMAND, IDC_THIRD, 0), 0);
  EXPECT_EQ(dialog->events.back(), "click 402");
  // The IDOK command reaches CDialog's table, whose OnOK is virtual.
  SendMessageA(hDialog, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(dialog->events.back(), "OnOK");
  EXPECT_EQ(dialog->Result(), IDOK);
}

TEST(UiMessageTable, OwnEntriesComeFirstThenTheBaseTables) {
  RegisterTestResources();
  DerivedDialog dialog;
  ASSERT_TRUE(dialog.Create(IDD_TEST));
  QTest::mouseClick(QtWidget(dialog.GetDlgItem(IDC_SECOND)), Qt::LeftButton);
  QTest::mouseClick(QtWidget(dialog.GetDlgItem(IDC_THIRD)), Qt::LeftButton);
  EXPECT_EQ(dialog.events, (std::vector<std::string>{"OnInitDialog", "derived 401", "click 402"}));
  EXPECT_EQ(SendMessageA(dialog.GetSafeHwnd(), WM_USER + 7, 0, 0), 77);
  EXPECT_EQ(SendMessageA(dialog.GetSafeHwnd(), WM_TEST_NOTIFY, 3, 4), 7);

  EXPECT_NE(dialog.FindMessageEntry(WM_COMMAND, BN_CLICKED, IDC_SECOND), nullptr);
  EXPECT_NE(dialog.FindMessageEntry(WM_COMMAND, BN_CLICKED, IDCANCEL), nullptr);  // CDialog's
  EXPECT_EQ(dialog.FindMessageEntry(WM_COMMAND, BN_CLICKED, 4242), nullptr);
  // The two tables answer the same key differently: the cached lookup keeps them apart.
  TestDialog base;
  ASSERT_TRUE(base.Create(IDD_TEST));
  for (int round = 0; round < 2; ++round) {
    SendMessageA(dialog.GetSafeHwnd(), WM_COMMAND, IDC_SECOND, 0);
    SendMessageA(base.GetSafeHwnd(), WM_COMMAND, IDC_SECOND, 0);
  }
  EXPECT_EQ(dialog.events.back(), "derived 401");
  EXPECT_EQ(base.events.back(), "click 401");
  EXPECT_EQ(std::count(base.events.begin(), base.events.end(), "click 401"), 2);
}

TEST_F(UiDialog, QueryDragIconAnswersTheHandlersIcon) {
  Open();
  dialog->icon = AfxGetApp()->LoadIcon(IDI_TEST);
  ASSERT_NE(dialog->icon, nullptr);
  EXPECT_EQ(SendMessageA(dialog->GetSafeHwnd(), WM_QUERYDRAGICON, 0, 0),
            reinterpret_cast<LRESULT>(dialog->icon));
}

TEST_F(UiDialog, PaintGoesThroughTheTableAndDrawsTheIconWhileMinimised) {
  Open();
  dialog->icon = AfxGetApp()->LoadIcon(IDI_TEST);
  const int before = dialog->paints;
  QImage normal = Window()->grab().toImage();
  EXPECT_GT(dialog->paints, before);
  const QPoint centre((Window()->width() - 32 + 1) / 2 + 16,
                      (Window()->height() - 32 + 1) / 2 + 16);
  // Not minimised: default painting, and the log covers the middle of the window anyway.
  EXPECT_NE(normal.pixelColor(centre), QColor(Qt::red));

  Window()->showMinimized();
  ASSERT_TRUE(dialog->IsIconic());
  // Hide the controls so the picture shows what OnPaint drew on the window itself.
  for (QWidget* child : Window()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->hide();
  QImage minimised = Window()->grab().toImage();
  EXPECT_EQ(minimised.pixelColor(centre), QColor(Qt::red));
  EXPECT_EQ(minimised.pixelColor(centre - QPoint(15, 15)), QColor(Qt::red));
  EXPECT_NE(minimised.pixelColor(centre - QPoint(20, 20)), QColor(Qt::red));
}

TEST_F(UiDialog, ProgressMessagesAndRange) {
  Open();
  auto* bar = static_cast<CProgressCtrl*>(dialog->GetDlgItem(IDC_BAR));
  const HWND hBar = bar->GetSafeHwnd();
  SendMessageA(hBar, PBM_SETRANGE32, 0, 2500);
  int lower = -1;
  int upper = -1;
  bar->GetRange(lower, upper);
  EXPECT_EQ(lower, 0);
  EXPECT_EQ(upper, 2500);
  EXPECT_EQ(SendMessageA(hBar, PBM_SETPOS, 100, 0), 0);  // the previous position
  EXPECT_EQ(bar->SetPos(2400), 100);
  EXPECT_EQ(SendMessageA(hBar, PBM_GETPOS, 0, 0), 2400);
  // Outside the range the position stops at its ends.
  bar->SetPos(9999);
  EXPECT_EQ(bar->GetPos(), 2500);
  bar->SetPos(-3);
  EXPECT_EQ(bar->GetPos(), 0);
  bar->SetPos(1250);

  // The widget follows when the window is next brought up to date.
  auto* widget = Widget<QProgressBar>(IDC_BAR);
  QtSyncWindows();
  EXPECT_EQ(widget->maximum(), 2500);
  EXPECT_EQ(widget->value(), 1250);

  // An empty range (an empty image) is an empty bar, not Qt's busy animation.
  bar->SetRange32(0, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(bar->GetPos(), 0);
  EXPECT_LT(widget->minimum(), widget->maximum());
  EXPECT_EQ(widget->value(), widget->minimum());
}

TEST_F(UiDialog, StatusTextShowsAtTheNextUpdate) {
  Open();
  CWnd* status = dialog->GetDlgItem(IDC_STATUS);
  dialog->SetDlgItemText(IDC_STATUS, " Running OFFSET : 0003E8h / 0009C4h");
  EXPECT_EQ(status->GetWindowText(), " Running OFFSET : 0003E8h / 0009C4h");
  QCoreApplication::processEvents();  // the next update, outside any handler
  auto* label = Widget<QLabel>(IDC_STATUS);
  EXPECT_EQ(label->text(), " Running OFFSET : 0003E8h / 0009C4h");
  EXPECT_LE(QFontMetrics(label->font()).horizontalAdvance(label->text()),
            label->contentsRect().width());
}

// ---------------------------------------------------------------------------------
// After DestroyWindow.

TEST_F(UiDialog, HandlesFailSafelyOnceTheWindowIsGone) {
  Open();
  const HWND hDialog = dialog->GetSafeHwnd();
  CWnd* log = dialog->GetDlgItem(IDC_LOG);
  CWnd* bar = dialog->GetDlgItem(IDC_BAR);
  CWnd* status = dialog->GetDlgItem(IDC_STATUS);
  const HWND hLog = log->GetSafeHwnd();
  const HWND hBar = bar->GetSafeHwnd();
  ASSERT_TRUE(IsWindow(hDialog));
  ASSERT_TRUE(IsWindow(hLog));

  EXPECT_EQ(dialog->DestroyWindow(), TRUE);
  EXPECT_EQ(dialog->GetSafeHwnd(), nullptr);
  EXPECT_EQ(dialog->DestroyWindow(), FALSE);
  for (HWND h : {hDialog, hLog, hBar}) {
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(CWnd::FromHandle(h), nullptr);
    EXPECT_EQ(SendMessageA(h, WM_TEST_NOTIFY, 1, 1), 0);
    EXPECT_EQ(SendMessageA(h, PBM_SETPOS, 5, 0), 0);
  }
  EXPECT_EQ(dialog->notifications, 0);

  // The control objects stay valid, windowless: whoever kept a pointer may still call.
  EXPECT_EQ(log->GetSafeHwnd(), nullptr);
  static_cast<CEdit*>(log)->ReplaceSel("late\r\n");
  EXPECT_EQ(log->GetWindowText(), "");
  status->SetWindowText("late");
  EXPECT_EQ(status->GetWindowText(), "");
  EXPECT_EQ(static_cast<CProgressCtrl*>(bar)->SetPos(3), 0);
  EXPECT_EQ(bar->EnableWindow(TRUE), FALSE);
  EXPECT_EQ(bar->IsWindowEnabled(), FALSE);
  EXPECT_EQ(dialog->GetDlgItem(IDC_LOG), nullptr);
  EXPECT_EQ(dialog->SendMessage(WM_TEST_NOTIFY, 1, 1), 0);
  dialog->SetWindowText("gone");
  EXPECT_EQ(dialog->IsIconic(), FALSE);
  CRect rect;
  dialog->GetClientRect(&rect);
  EXPECT_EQ(rect.Width(), 0);

  // The next window may take the same slot; the old handles still find nothing.
  TestDialog next;
  ASSERT_TRUE(next.Create(IDD_TEST));
  EXPECT_TRUE(IsWindow(next.GetSafeHwnd()));
  for (HWND h : {hDialog, hLog, hBar}) {
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(SendMessageA(h, WM_TEST_NOTIFY, 1, 1), 0);
  }
  EXPECT_EQ(next.notifications, 0);
  EXPECT_EQ(SendMessageA(nullptr, WM_TEST_NOTIFY, 1, 1), 0);
  EXPECT_FALSE(IsWindow(reinterpret_cast<HWND>(std::uintptr_t{12345678})));
}

TEST_F(UiDialog, DestroyingTheDialogObjectDestroysItsWindow) {
  Open();
  const HWND hDialog = dialog->GetSafeHwnd();
  const HWND hLog = dialog->GetDlgItem(IDC_LOG)->GetSafeHwnd();
  dialog.reset();
  EXPECT_FALSE(IsWindow(hDialog));
  EXPECT_FALSE(IsWindow(hLog));
}

}  // namespace
}  // namespace uitest
