// The platform's entry in a process of its own, for the tests that need one: the
// application object runs a dialog modally from InitInstance. UI_CHILD_MODE says how
// the dialog ends: "exit" shows an error box and ends the process from OnInitDialog,
// as the tool does when its driver is missing; "close" ends it with the close button.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include "platform/ui/qt_access.h"
#include "platform/ui/ui.h"

namespace {

const DialogControl s_Controls[] = {
    {1, ControlKind::PushButton, BS_PUSHBUTTON | WS_TABSTOP, 0, "Button", 4, 4, 40, 12},
};
const DialogTemplate s_Template = {7,          DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                   0,          0,
                                   0,          60,
                                   30,         "Child",
                                   "System",   10,
                                   400,        0,
                                   s_Controls, 1};

const char* Mode() {
  const char* mode = std::getenv("UI_CHILD_MODE");
  return mode ? mode : "";
}

// Presses the one button of the modal box as soon as it is up.
void AnswerTheBox() {
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, [timer] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      timer->stop();
      box->close();
    }
  });
  timer->start(5);
}

class ChildDialog : public CDialog {
 public:
  ChildDialog() : CDialog(7) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    if (std::strcmp(Mode(), "exit") == 0) {
      AnswerTheBox();
      AfxMessageBox("driver missing", MB_ICONERROR);
      std::printf("exiting\n");
      std::fflush(stdout);
      std::exit(1);
    }
    const HWND hDialog = GetSafeHwnd();
    QTimer::singleShot(0, [hDialog] { QtWidget(hDialog)->close(); });
    return TRUE;
  }
  BOOL DestroyWindow() override {
    std::printf("DestroyWindow\n");
    return CDialog::DestroyWindow();
  }
};

class ChildApp : public CWinApp {
 public:
  BOOL InitInstance() override {
    std::printf("name %s\n", AfxGetAppName());
    CWinApp::InitInstance();
    RegisterDialogTemplate(&s_Template);
    ChildDialog dlg;
    m_pMainWnd = &dlg;
    std::printf("DoModal %d\n", static_cast<int>(dlg.DoModal()));
    return FALSE;
  }
};

ChildApp theApp;

}  // namespace
