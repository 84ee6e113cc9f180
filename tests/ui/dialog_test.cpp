// A dialog built from its template: geometry from dialog units, the window's frame,
// the controls' states at start, radio groups, tab order and the initial focus.
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

// The base units as the original platform derives them from the dialog font.
QSize ExpectedBaseUnits(const QFont& font) {
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  return QSize((width / 26 + 1) / 2, metrics.height());
}

QRect Pixels(QSize base, int x, int y, int cx, int cy) {
  return QRect(x * base.width() / 4, y * base.height() / 8, cx * base.width() / 4,
               cy * base.height() / 8);
}

TEST_F(UiDialog, TemplateFontIsTheDesktopFontAtTheTemplateSize) {
  Open();
  const QFont font = QtDialogFont(dialog.get());
  EXPECT_EQ(font.family(), QFontDatabase::systemFont(QFontDatabase::GeneralFont).family());
  EXPECT_EQ(font.pointSize(), 10);
  EXPECT_EQ(font.weight(), QFont::Normal);
  EXPECT_EQ(Window()->font(), font);
  EXPECT_EQ(QtDialogBaseUnits(dialog.get()), ExpectedBaseUnits(font));
}

TEST_F(UiDialog, GeometryComesFromDialogUnits) {
  Open();
  const QSize base = ExpectedBaseUnits(QtDialogFont(dialog.get()));
  ASSERT_GT(base.width(), 0);
  EXPECT_EQ(Window()->size(), Pixels(base, 0, 0, 160, 120).size());
  CRect client;
  dialog->GetClientRect(&client);
  EXPECT_EQ(client.Width(), Window()->width());
  EXPECT_EQ(client.Height(), Window()->height());

  for (std::size_t i = 0; i < g_TestControlCount; ++i) {
    const DialogControl& c = g_TestControls[i];
    if (c.id == IDC_GROUP) continue;
    SCOPED_TRACE(c.id);
    EXPECT_EQ(QtControlRect(dialog->GetDlgItem(c.id)), Pixels(base, c.x, c.y, c.cx, c.cy));
  }
  // The group box has no id: find it among the window's widgets.
  const auto groups = Window()->findChildren<QGroupBox*>();
  ASSERT_EQ(groups.size(), 1);
  EXPECT_EQ(groups[0]->geometry(), Pixels(base, 3, 4, 154, 26));
}

TEST_F(UiDialog, WindowIsAFixedTopLevelCentredWithCaptionMinimizeAndClose) {
  Open();
  QWidget* w = Window();
  EXPECT_TRUE(w->isWindow());
  EXPECT_EQ(w->parentWidget(), nullptr);  // a top-level window of its own: in the taskbar
  EXPECT_EQ(w->windowTitle(), "Test Dialog");
  EXPECT_EQ(dialog->GetWindowText(), "Test Dialog");
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  const Qt::WindowFlags flags = w->windowFlags();
  EXPECT_TRUE(flags & Qt::WindowTitleHint);
  EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
  EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(flags & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
  // DS_CENTER overrides the template's position 10, 10.
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_NEAR(w->frameGeometry().center().x(), area.center().x(), 1);
  EXPECT_NEAR(w->frameGeometry().center().y(), area.center().y(), 1);
  EXPECT_TRUE(w->isVisible());
  EXPECT_TRUE(dialog->IsWindowVisible());
}

TEST_F(UiDialog, ControlsStartAsTheTemplateSays) {
  Open();
  auto* group = Window()->findChildren<QGroupBox*>().value(0);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->title(), " < Group > ");
  EXPECT_FALSE(group->isEnabled());

  struct Case {
    int id;
    const char* text;
    bool enabled;
  };
  for (const Case& c :
       {Case{IDC_ONE, "One", true}, Case{IDC_THREE, "Three", false},
        Case{IDC_FIRST, "First", false}, Case{IDC_SECOND, "Second", true}, Case{IDC_LOG, "", true},
        Case{IDC_STATUS, "ready", true}, Case{IDC_BAR, "", true}}) {
    SCOPED_TRACE(c.id);
    CWnd* control = dialog->GetDlgItem(c.id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->GetDlgCtrlID(), c.id);
    EXPECT_EQ(control->GetWindowText(), c.text);
    EXPECT_EQ(control->IsWindowEnabled(), c.enabled ? TRUE : FALSE);
    EXPECT_EQ(Widget(c.id)->isEnabled(), c.enabled);
  }

  // Each control gets the class of its kind.
  EXPECT_NE(dynamic_cast<CButton*>(dialog->GetDlgItem(IDC_ONE)), nullptr);
  EXPECT_NE(dynamic_cast<CButton*>(dialog->GetDlgItem(IDC_SECOND)), nullptr);
  EXPECT_NE(dynamic_cast<CEdit*>(dialog->GetDlgItem(IDC_LOG)), nullptr);
  EXPECT_NE(dynamic_cast<CStatic*>(dialog->GetDlgItem(IDC_STATUS)), nullptr);
  EXPECT_NE(dynamic_cast<CProgressCtrl*>(dialog->GetDlgItem(IDC_BAR)), nullptr);
  EXPECT_EQ(dialog->GetDlgItem(999), nullptr);

  // Board-style buttons: checkable push buttons, none checked.
  auto* one = Widget<QPushButton>(IDC_ONE);
  ASSERT_NE(one, nullptr);
  EXPECT_TRUE(one->isCheckable());
  EXPECT_FALSE(one->isChecked());

  // The log: multi-line, editable, a vertical scroll bar, no wrapping (ES_AUTOHSCROLL).
  auto* log = Widget<QPlainTextEdit>(IDC_LOG);
  ASSERT_NE(log, nullptr);
  EXPECT_FALSE(log->isReadOnly());
  EXPECT_EQ(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  EXPECT_EQ(log->lineWrapMode(), QPlainTextEdit::NoWrap);
  EXPECT_NE(log->frameShape(), QFrame::NoFrame);

  // The status line: a bordered label, its text centred vertically.
  auto* status = Widget<QLabel>(IDC_STATUS);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->frameShape(), QFrame::Box);
  EXPECT_TRUE(status->alignment() & Qt::AlignVCenter);
  EXPECT_EQ(status->text(), "ready");

  // The bar and the static-edge buttons sit inside a one-pixel border.
  for (int id : {IDC_BAR, IDC_SECOND, IDC_ONE}) {
    SCOPED_TRACE(id);
    const QRect outer = QtControlRect(dialog->GetDlgItem(id));
    EXPECT_EQ(Widget(id)->size(), outer.size() - QSize(2, 2));
    auto* frame = qobject_cast<QFrame*>(Widget(id)->parentWidget());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->frameShadow(), id == IDC_BAR ? QFrame::Plain : QFrame::Sunken);
  }
  auto* bar = Widget<QProgressBar>(IDC_BAR);
  ASSERT_NE(bar, nullptr);
  EXPECT_FALSE(bar->isTextVisible());
}

TEST_F(UiDialog, RadioGroupRunsFromOneGroupStartToTheNext) {
  Open();
  auto click = [&](int id) { QTest::mouseClick(Widget(id), Qt::LeftButton); };
  auto checked = [&] {
    std::string s;
    for (int id : {IDC_ONE, IDC_TWO, IDC_THREE, IDC_OTHER, IDC_ANOTHER}) {
      s += dialog->IsDlgButtonChecked(id) == BST_CHECKED ? '1' : '0';
    }
    return s;
  };
  click(IDC_ONE);
  EXPECT_EQ(checked(), "10000");
  click(IDC_TWO);
  EXPECT_EQ(checked(), "01000");
  // Clicking the checked button again keeps it checked and still reports the click.
  click(IDC_TWO);
  EXPECT_EQ(checked(), "01000");
  // The other group is another group: its click leaves the first alone.
  click(IDC_OTHER);
  EXPECT_EQ(checked(), "01010");
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "click 100", "click 101",
                                                      "click 101", "click 103"}));

  // Checking by call sets that button only, as the original's BM_SETCHECK does.
  dialog->CheckDlgButton(IDC_ONE, BST_CHECKED);
  EXPECT_EQ(checked(), "11010");
  static_cast<CButton*>(dialog->GetDlgItem(IDC_ONE))->SetCheck(BST_UNCHECKED);
  EXPECT_EQ(static_cast<CButton*>(dialog->GetDlgItem(IDC_ONE))->GetCheck(), BST_UNCHECKED);
  EXPECT_EQ(checked(), "01010");
  // A push button has no check.
  dialog->CheckDlgButton(IDC_SECOND, BST_CHECKED);
  EXPECT_EQ(dialog->IsDlgButtonChecked(IDC_SECOND), BST_UNCHECKED);
}

TEST_F(UiDialog, FocusStartsOnTheFirstEnabledTabStopAndTabVisitsOnlyTabStops) {
  Open();
  // IDC_FIRST is the first tab stop but disabled.
  EXPECT_EQ(Window()->focusWidget(), Widget(IDC_SECOND));
  QWidget* seen[4];
  for (QWidget*& w : seen) {
    w = Window()->focusWidget();
    QTest::keyClick(w, Qt::Key_Tab);
  }
  EXPECT_EQ(seen[0], Widget(IDC_SECOND));
  EXPECT_EQ(seen[1], Widget(IDC_THIRD));
  EXPECT_EQ(seen[2], Widget(IDC_SECOND));  // round again: neither the log nor the radios
  EXPECT_EQ(seen[3], Widget(IDC_THIRD));

  // Enabling the first tab stop puts it into the round.
  dialog->GetDlgItem(IDC_FIRST)->EnableWindow(TRUE);
  Widget(IDC_THIRD)->setFocus();
  QTest::keyClick(Widget(IDC_THIRD), Qt::Key_Tab);
  EXPECT_EQ(Window()->focusWidget(), Widget(IDC_FIRST));
}

TEST_F(UiDialog, InitDialogReturningFalseLeavesTheFocusAlone) {
  dialog->onInit = [](TestDialog* d) {
    d->GetDlgItem(IDC_THIRD)->EnableWindow(TRUE);
    return FALSE;
  };
  Open();
  EXPECT_NE(Window()->focusWidget(), Widget(IDC_SECOND));
}

TEST_F(UiDialog, EnableWindowReturnsWhetherTheWindowWasDisabled) {
  Open();
  CWnd* first = dialog->GetDlgItem(IDC_FIRST);
  EXPECT_EQ(first->EnableWindow(TRUE), TRUE);
  EXPECT_EQ(first->EnableWindow(TRUE), FALSE);
  EXPECT_TRUE(Widget(IDC_FIRST)->isEnabled());
  EXPECT_EQ(first->EnableWindow(FALSE), FALSE);
  EXPECT_FALSE(Widget(IDC_FIRST)->isEnabled());
  EXPECT_EQ(first->IsWindowEnabled(), FALSE);
}

TEST_F(UiDialog, ButtonTextIsSetAndFitted) {
  Open();
  CWnd* one = dialog->GetDlgItem(IDC_ONE);
  one->SetWindowText("GRB2A");
  EXPECT_EQ(one->GetWindowText(), "GRB2A");
  EXPECT_EQ(Widget<QPushButton>(IDC_ONE)->text(), "GRB2A");
  // Longer than the button: the font narrows so that the text stays whole.
  one->SetWindowText("WIDERTEXT");
  auto* button = Widget<QPushButton>(IDC_ONE);
  EXPECT_LE(QFontMetrics(button->font()).horizontalAdvance(button->text()), button->width());
  char buffer[4];
  EXPECT_EQ(one->GetWindowText(buffer, sizeof(buffer)), 3);
  EXPECT_STREQ(buffer, "WID");
}

TEST_F(UiDialog, IconsAreSetOnTheWindow) {
  Open();
  const HICON icon = AfxGetApp() ? AfxGetApp()->LoadIcon(IDI_TEST) : nullptr;
  if (icon == nullptr) GTEST_SKIP() << "needs the application object";
  EXPECT_EQ(dialog->SetIcon(icon, TRUE), nullptr);
  EXPECT_EQ(dialog->SetIcon(icon, FALSE), nullptr);
  EXPECT_EQ(dialog->GetIcon(TRUE), icon);
  EXPECT_EQ(dialog->GetIcon(FALSE), icon);
  EXPECT_EQ(dialog->SetIcon(nullptr, FALSE), icon);
  EXPECT_FALSE(Window()->windowIcon().isNull());
}

}  // namespace
}  // namespace uitest
