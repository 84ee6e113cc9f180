// A handler blocks its window: clicks and keys that come meanwhile are dropped, never
// replayed; a close request is honoured once the handler has returned. The window
// still repaints its progress bar and status line and lets non-input events through
// while the handler runs.
#include <chrono>

#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "platform/format/format.h"
#include "ui/ui_fixture.h"

namespace uitest {
namespace {

using Clock = std::chrono::steady_clock;

class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
  int paints = 0;
};

// Counts the operator's input that reaches a widget past the application's filters.
class InputCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonRelease:
      case QEvent::KeyPress:
      case QEvent::KeyRelease:
        ++events;
        break;
      default:
        break;
    }
    return false;
  }
  int events = 0;
};

// Receives one posted event and notes when it came.
class Probe : public QObject {
 public:
  bool event(QEvent* event) override {
    if (event->type() != QEvent::User) return QObject::event(event);
    deliveredAt = *counter;
    return true;
  }
  const int* counter = nullptr;
  int deliveredAt = -1;
};

// A notification handler like the tool's: the bar every 100 bytes, the offset text
// every 1000.
LRESULT ToolLikeNotify(CDialog* dialog, WPARAM wParam, int total) {
  const auto offset = static_cast<DWORD>(wParam);
  if (offset % 100 != 0 || offset == 0) return 0;
  static_cast<CProgressCtrl*>(dialog->GetDlgItem(IDC_BAR))->SetPos(static_cast<int>(offset));
  if (offset % 1000 == 0) {
    char OFST[128];
    wsprintfA(OFST, " Running OFFSET : %06Xh / %06Xh", offset, total);
    dialog->SetDlgItemText(IDC_STATUS, OFST);
  }
  return 0;
}

// What one byte costs the flash loop beside the notification: a driver call.
void DriverCallTime() {
  const auto until = Clock::now() + std::chrono::nanoseconds(300);
  while (Clock::now() < until) {
  }
}

TEST_F(UiDialog, LongHandlerKeepsPaintingDropsInputAndClosesAfterwards) {
  Open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
  constexpr int kBytes = 500000;
  auto* bar = static_cast<CProgressCtrl*>(dialog->GetDlgItem(IDC_BAR));
  bar->SetRange32(0, kBytes);
  PaintCounter barPaints;
  PaintCounter statusPaints;
  Widget(IDC_BAR)->installEventFilter(&barPaints);
  Widget(IDC_STATUS)->installEventFilter(&statusPaints);
  // The click and the keys are held off before they reach any widget, not only kept
  // from the handler: Escape would cancel the dialog in the middle of the loop.
  InputCounter thirdInput;
  Widget(IDC_THIRD)->installEventFilter(&thirdInput);

  int sent = 0;
  Probe probe;
  probe.counter = &sent;
  int barPaintsInLoop = -1;
  int statusPaintsInLoop = -1;
  bool busyInLoop = false;
  dialog->onNotify = [&](WPARAM wParam, LPARAM) {
    return ToolLikeNotify(dialog.get(), wParam, kBytes);
  };
  dialog->onButton = [&](int id) {
    if (id != IDC_SECOND) return;
    busyInLoop = QtIsBusy(dialog.get());
    const int barBefore = barPaints.paints;
    const int statusBefore = statusPaints.paints;
    // A non-input event posted now, and input and a close request from the operator
    // in the middle of the loop.
    QCoreApplication::postEvent(&probe, new QEvent(QEvent::User));
    const HWND hDialog = dialog->GetSafeHwnd();
    for (sent = 0; sent < kBytes; ++sent) {
      SendMessageA(hDialog, WM_TEST_NOTIFY, static_cast<WPARAM>(sent), 0);
      DriverCallTime();
      if (sent == 1000) QTest::mouseClick(Widget(IDC_THIRD), Qt::LeftButton);
      if (sent == 2000) QTest::keyClick(Widget(IDC_THIRD), Qt::Key_Space);
      if (sent == 2500) QTest::keyClick(Widget(IDC_THIRD), Qt::Key_Escape);
      if (sent == 3000) Window()->close();
    }
    barPaintsInLoop = barPaints.paints - barBefore;
    statusPaintsInLoop = statusPaints.paints - statusBefore;
    dialog->events.push_back("loop done");
  };

  QTest::mouseClick(Widget(IDC_SECOND), Qt::LeftButton);
  EXPECT_TRUE(busyInLoop);
  EXPECT_EQ(dialog->notifications, kBytes);
  EXPECT_GT(barPaintsInLoop, 0);
  EXPECT_GT(statusPaintsInLoop, 0);
  EXPECT_GE(probe.deliveredAt, 0);
  EXPECT_LT(probe.deliveredAt, kBytes);
  // Nothing of the input has run, and the close waits for the next turn of the loop.
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "click 401", "loop done"}));
  EXPECT_EQ(thirdInput.events, 0);
  EXPECT_TRUE(Window()->isVisible());
  EXPECT_FALSE(QtIsBusy(dialog.get()));
  // The widgets show the handler's last values at once.
  EXPECT_EQ(qobject_cast<QProgressBar*>(Widget(IDC_BAR))->value(), kBytes - 100);
  EXPECT_EQ(qobject_cast<QLabel*>(Widget(IDC_STATUS))->text(),
            " Running OFFSET : 079D38h / 07A120h");

  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->events,
            (std::vector<std::string>{"OnInitDialog", "click 401", "loop done", "OnCancel"}));
  EXPECT_FALSE(Window()->isVisible());
}

TEST_F(UiDialog, AHandlerIsNeverEnteredAgainWhileItRuns) {
  Open();
  int depth = 0;
  int deepest = 0;
  dialog->onButton = [&](int id) {
    ++depth;
    deepest = std::max(deepest, depth);
    if (id == IDC_SECOND && dialog->events.size() == 2) {
      // A click from inside the handler, on the same button, and a radio click.
      qobject_cast<QPushButton*>(Widget(IDC_SECOND))->click();
      QTest::mouseClick(Widget(IDC_ONE), Qt::LeftButton);
      EXPECT_EQ(dialog->IsDlgButtonChecked(IDC_ONE), BST_UNCHECKED);
    }
    dialog->events.push_back("end " + std::to_string(id));
    --depth;
  };
  QTest::mouseClick(Widget(IDC_SECOND), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(deepest, 1);
  // Both clicks were dropped, not kept for later.
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "click 401", "end 401"}));
  EXPECT_EQ(dialog->IsDlgButtonChecked(IDC_ONE), BST_UNCHECKED);
}

// A click that waits in the event queue, as one the window system has not delivered yet.
void PostClick(QWidget* widget) {
  const QPointF at = QRectF(widget->rect()).center();
  QCoreApplication::postEvent(
      widget, new QMouseEvent(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton,
                              Qt::LeftButton, Qt::NoModifier));
  QCoreApplication::postEvent(
      widget, new QMouseEvent(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at),
                              Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
}

// Input queued while the handler ran, and that no pump let through, is dropped when the
// handler returns; it does not run after it.
TEST_F(UiDialog, InputStillQueuedWhenAHandlerEndsIsDropped) {
  Open();
  dialog->onButton = [&](int id) {
    if (id == IDC_SECOND) PostClick(Widget(IDC_THIRD));
  };
  QTest::mouseClick(Widget(IDC_SECOND), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "click 401"}));

  // Outside a handler the same queued click is a click.
  PostClick(Widget(IDC_THIRD));
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->events, (std::vector<std::string>{"OnInitDialog", "click 401", "click 402"}));
}

TEST_F(UiDialog, AMessageBoxFromAHandlerGetsItsInputAndSeesTheLatestValues) {
  Open();
  auto* bar = static_cast<CProgressCtrl*>(dialog->GetDlgItem(IDC_BAR));
  bar->SetRange32(0, 1000);
  int barWhileBoxUp = -1;
  QString statusWhileBoxUp;
  dialog->onButton = [&](int) {
    bar->SetPos(700);
    dialog->SetDlgItemText(IDC_STATUS, " ERROR   OFFSET : 0002BCh / 0003E8h");
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      timer->stop();
      timer->deleteLater();
      barWhileBoxUp = qobject_cast<QProgressBar*>(Widget(IDC_BAR))->value();
      statusWhileBoxUp = qobject_cast<QLabel*>(Widget(IDC_STATUS))->text();
      QTest::mouseClick(box->buttons().front(), Qt::LeftButton);
    });
    timer->start(5);
    EXPECT_EQ(AfxMessageBox(" VERIFY FAIL ! ", MB_ICONERROR), IDOK);
  };
  QTest::mouseClick(Widget(IDC_THIRD), Qt::LeftButton);
  EXPECT_EQ(barWhileBoxUp, 700);
  EXPECT_EQ(statusWhileBoxUp, " ERROR   OFFSET : 0002BCh / 0003E8h");
}

TEST_F(UiDialog, AHandlerThatDestroysItsDialogDropsTheCloseRequest) {
  Open();
  dialog->onButton = [&](int) {
    QTest::mouseClick(Widget(IDC_THIRD), Qt::LeftButton);
    Window()->close();
    dialog->DestroyWindow();
  };
  QTest::mouseClick(Widget(IDC_SECOND), Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(dialog->events,
            (std::vector<std::string>{"OnInitDialog", "click 401", "DestroyWindow"}));
  EXPECT_EQ(dialog->GetSafeHwnd(), nullptr);
}

}  // namespace
}  // namespace uitest
