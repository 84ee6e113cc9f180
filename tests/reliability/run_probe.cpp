// The whole tool as the operator starts it - the platform's entry, theApp, the main
// dialog run modally - with a script in place of the operator, for the checks that need
// the real start-up in a process of its own: a missing or incomplete driver library, and
// memcheck and LeakSanitizer runs of a start-up and one Auto Run.
//
//   qv_run_probe                start up, then close the window
//   qv_run_probe <logic file>   start up, Load File with that file, Auto Run, close
//
// Message boxes are answered OK and written to standard output as "BOX <type> <text>";
// before the window closes, its log follows between "LOG" and "END LOG", then the status
// line as "STATUS <text>". The exit status is the tool's own.
#include <cstdio>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QTimer>

#include "app/resource.h"
#include "platform/ui/qt_access.h"
#include "platform/ui/responder.h"
#include "platform/ui/ui.h"

namespace {

std::string g_logicFile;

class ScriptResponder : public ui::Responder {
 public:
  int OnMessageBox(const ui::MessageBoxCall& call) override {
    std::printf("BOX %u %s\n", call.type, call.text.c_str());
    std::fflush(stdout);
    return IDOK;
  }
  std::optional<std::string> OnFileDialog(const ui::FileDialogCall&) override {
    if (g_logicFile.empty()) return std::nullopt;
    return g_logicFile;
  }
};

void Click(CWnd* pDialog, int nID) {
  if (auto* button = qobject_cast<QAbstractButton*>(QtWidget(pDialog->GetDlgItem(nID)))) {
    button->click();
  } else {
    std::printf("NO BUTTON %d\n", nID);
  }
}

// Runs once the main dialog's modal loop is up: the operator's part.
void RunScript() {
  CWnd* pDialog = AfxGetApp() ? AfxGetApp()->m_pMainWnd : nullptr;
  if (pDialog == nullptr) {
    std::printf("NO WINDOW\n");
    std::fflush(stdout);
    QCoreApplication::exit(2);
    return;
  }
  if (!g_logicFile.empty()) {
    Click(pDialog, IDC_LOADFILE);
    Click(pDialog, IDC_AUTORUN);
  }
  std::printf("LOG\n%s\nEND LOG\n", pDialog->GetDlgItem(IDC_LOG)->GetWindowText().c_str());
  std::printf("STATUS %s\n", pDialog->GetDlgItem(IDC_STATUS)->GetWindowText().c_str());
  std::fflush(stdout);
  static_cast<CDialog*>(pDialog)->EndDialog(IDCANCEL);
}

// Called by the Qt application's constructor inside AfxWinMain: the first moment a timer
// can be set, and it fires once the dialog waits for input.
void ScheduleScript() { QTimer::singleShot(0, &RunScript); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_logicFile = argv[1];
  ScriptResponder responder;
  ui::SetResponder(&responder);
  qAddPreRoutine(&ScheduleScript);
  const int status = AfxWinMain(argc, argv);
  ui::SetResponder(nullptr);
  return status;
}
