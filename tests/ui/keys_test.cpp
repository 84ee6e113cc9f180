// The dialog keys of a dialog without a default button, the close button, and the
// modal loop around them.
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

// One row sends a single key to a freshly opened dialog. A key that ends it lists OnOK or OnCancel
// with the matching id; one that leaves it open has -1 and at most a click, as Enter on IDC_THIRD
// gives "click 402" and -1.
struct KeyCase {
  const char* name;
  int focus;  // control that has the focus, 0 for the dialog itself
  Qt::Key key;
  Qt::KeyboardModifiers modifiers;
  std::vector<std::string> events;  // after OnInitDialog
  INT_PTR result;                   // EndDialog's value, -1 when the dialog goes on
};

class DialogKeys : public UiDialog, public ::testing::WithParamInterface<KeyCase> {};

// Open creates the dialog without a modal loop, so ending it only stores the value and hides the
// window. That is why both can still be read after the key, and why the window must be visible
// exactly when the value is -1.
TEST_P(DialogKeys, EndOrPressAsTheOriginalDialogManagerDoes) {
  const KeyCase& c = GetParam();
  Open();
  // 0 can stand for the dialog because no control in the test template has that id.
  QWidget* target = c.focus != 0 ? Widget(c.focus) : Window();
  target->setFocus();
  QTest::keyClick(target, c.key, c.modifiers);
  std::vector<std::string> expected{"OnInitDialog"};
  expected.insert(expected.end(), c.events.begin(), c.events.end());
  EXPECT_EQ(dialog->events, expected);
  EXPECT_EQ(dialog->Result(), c.result);
  EXPECT_EQ(Window()->isVisible(), c.result == -1);
}

// The name function turns each row's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    UiKeys, DialogKeys,
    ::testing::Values(
        KeyCase{
            "EscapeOnAButton", IDC_SECOND, Qt::Key_Escape, Qt::NoModifier, {"OnCancel"}, IDCANCEL},
        KeyCase{"EscapeInTheLog", IDC_LOG, Qt::Key_Escape, Qt::NoModifier, {"OnCancel"}, IDCANCEL},
        KeyCase{"EscapeOnTheDialog", 0, Qt::Key_Escape, Qt::NoModifier, {"OnCancel"}, IDCANCEL},
        KeyCase{"EnterInTheLog", IDC_LOG, Qt::Key_Return, Qt::NoModifier, {"OnOK"}, IDOK},
        KeyCase{"KeypadEnterInTheLog", IDC_LOG, Qt::Key_Enter, Qt::KeypadModifier, {"OnOK"}, IDOK},
        KeyCase{
            "CtrlEnterInTheLogBreaksTheLine", IDC_LOG, Qt::Key_Return, Qt::ControlModifier, {}, -1},
        KeyCase{"EnterOnAPushButtonPressesIt",
                IDC_THIRD,
                Qt::Key_Return,
                Qt::NoModifier,
                {"click 402"},
                -1},
        KeyCase{"SpaceOnAPushButtonPressesIt",
                IDC_SECOND,
                Qt::Key_Space,
                Qt::NoModifier,
                {"click 401"},
                -1},
        KeyCase{
            "EnterOnARadioButtonIsOK", IDC_ONE, Qt::Key_Return, Qt::NoModifier, {"OnOK"}, IDOK}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// DestroyWindow must not be among the events here: closing ends the dialog through OnCancel, and
// the window itself lives on until TearDown.
TEST_F(UiDialog, CloseButtonIsCancel) {
  Open();
  Window()->close();
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "OnCancel"}));
  EXPECT_EQ(dialog->Result(), IDCANCEL);
  EXPECT_FALSE(Window()->isVisible());
}

TEST_F(UiDialog, TypedTextStaysInTheLog) {
  Open();
  QWidget* log = Widget(IDC_LOG);
  log->setFocus();
  QTest::keyClicks(log, "typed by hand");
  QTest::keyClick(log, Qt::Key_Return, Qt::ControlModifier);
  QTest::keyClicks(log, "more");
  EXPECT_EQ(dialog->GetDlgItem(IDC_LOG)->GetWindowText(), "typed by hand\r\nmore");
  // Enter ends the dialog as OK, and the text is still there.
  QTest::keyClick(log, Qt::Key_Return);
  EXPECT_EQ(dialog->Result(), IDOK);
  // The edit can still answer because the dialog is ended but not yet destroyed; after
  // DestroyWindow its text would read as empty.
  EXPECT_EQ(dialog->GetDlgItem(IDC_LOG)->GetWindowText(), "typed by hand\r\nmore");
}

// ---------------------------------------------------------------------------------
// The modal loop.

TEST_F(UiDialog, DoModalRunsUntilEndDialogThenDestroysThroughTheOverride) {
  dialog->onInit = [](TestDialog* d) {
    // Once the loop runs: press Escape in the log.
    const HWND hDialog = d->GetSafeHwnd();
    // DoModal blocks, so the key press has to be queued before the loop starts. The lambda copies
    // the handle because it runs after onInit has returned.
    QTimer::singleShot(0, [hDialog] {
      if (QWidget* log = QtWidget(CWnd::FromHandle(hDialog)->GetDlgItem(IDC_LOG))) {
        QTest::keyClick(log, Qt::Key_Escape);
      }
    });
    return TRUE;
  };
  EXPECT_EQ(dialog->DoModal(), IDCANCEL);
  // TestDialog's override records "DestroyWindow" only while the handle is set, so this entry
  // shows DoModal calling the virtual method on a live window.
  EXPECT_EQ(dialog->events,
            (std::vector<std::string>{"OnInitDialog", "OnCancel", "DestroyWindow"}));
  EXPECT_EQ(dialog->GetSafeHwnd(), nullptr);
}

TEST_F(UiDialog, DoModalReturnsTheValueAButtonHandlerEndsWith) {
  dialog->onInit = [](TestDialog* d) {
    const HWND hDialog = d->GetSafeHwnd();
    QTimer::singleShot(0, [hDialog] {
      QTest::mouseClick(QtWidget(CWnd::FromHandle(hDialog)->GetDlgItem(IDC_THIRD)), Qt::LeftButton);
    });
    return TRUE;
  };
  // Runs after OnButton has logged the click. 402 * 10 = 4020 cannot be mistaken for IDOK or
  // IDCANCEL.
  dialog->onButton = [this](int id) { dialog->EndDialog(id * 10); };
  EXPECT_EQ(dialog->DoModal(), IDC_THIRD * 10);
  EXPECT_EQ(dialog->events,
            (std::vector<std::string>{"OnInitDialog", "click 402", "DestroyWindow"}));
}

TEST_F(UiDialog, EndDialogDuringInitNeverShowsTheWindow) {
  bool shown = false;
  dialog->onInit = [&shown](TestDialog* d) {
    const HWND hDialog = d->GetSafeHwnd();
    // Queued before EndDialog: were the loop to run after all, the timer would fire while the
    // handle still finds its window and set shown to true.
    QTimer::singleShot(0, [hDialog, &shown] { shown = CWnd::FromHandle(hDialog) != nullptr; });
    d->EndDialog(5);
    return TRUE;
  };
  EXPECT_EQ(dialog->DoModal(), 5);
  // Fires the timer left over from onInit now that the window is gone. It must happen inside this
  // test, since the lambda holds a reference to the local variable shown.
  QCoreApplication::processEvents();
  EXPECT_FALSE(shown);
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "DestroyWindow"}));
}

TEST_F(UiDialog, DoModalOfAnUnknownTemplateFails) {
  // SetUp registers only IDD_TEST, so this id finds no template, and DoModal must return at once
  // without leaving a window behind.
  CDialog unknown(12345);
  EXPECT_EQ(unknown.DoModal(), -1);
  EXPECT_EQ(unknown.GetSafeHwnd(), nullptr);
}

}  // namespace
}  // namespace uitest
