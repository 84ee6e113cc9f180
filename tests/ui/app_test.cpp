// The application object, its resources, and the process entry in a child process.
#include <QProcess>
#include <QProcessEnvironment>

#include "ui/ui_fixture.h"

namespace uitest {
namespace {

// The suite's own application object, as the tool has theApp.
CWinApp g_testApp;

// The namespace-scope g_testApp is constructed before main runs, so AfxGetApp can already return
// its address here without any set-up in the test.
TEST(UiApp, TheApplicationObjectRegistersItself) {
  EXPECT_EQ(AfxGetApp(), &g_testApp);
  EXPECT_EQ(g_testApp.InitInstance(), TRUE);
  g_testApp.SetRegistryKey("Local AppWizard-Generated Applications");
  EXPECT_STREQ(g_testApp.GetRegistryKey(), "Local AppWizard-Generated Applications");
  EXPECT_STREQ(AfxGetAppName(), "ui_test");
  EXPECT_EQ(GetSystemMetrics(SM_CXICON), 32);
  EXPECT_EQ(GetSystemMetrics(SM_CYICON), 32);
  InitCommonControls();
  AfxEnableControlContainer();
}

TEST(UiApp, LoadIconBuildsOneIconOfAllItsSizes) {
  RegisterTestResources();
  const HICON icon = g_testApp.LoadIcon(IDI_TEST);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(g_testApp.LoadIcon(IDI_TEST), icon);  // one handle per resource
  const QList<QSize> sizes = QtIcon(icon).availableSizes();
  EXPECT_TRUE(sizes.contains(QSize(32, 32)));
  EXPECT_TRUE(sizes.contains(QSize(16, 16)));
  EXPECT_EQ(QtIcon(icon).pixmap(32, 32).toImage().pixelColor(5, 5), QColor(Qt::red));
  // An id with no registered resource gives null, not an empty icon.
  EXPECT_EQ(g_testApp.LoadIcon(4711), nullptr);
}

// The defaults describe a failed run, so a child that never starts or never finishes fails the
// checks on crashed and exitCode.
struct ChildRun {
  int exitCode = -1;
  bool crashed = true;
  std::string out;
  std::string err;
};

ChildRun RunChild(const char* mode) {
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("UI_CHILD_MODE", mode);
  env.insert("QT_QPA_PLATFORM", "offscreen");
  // Under the sanitizers: what fontconfig keeps when the process ends from inside a
  // handler is not ours to free (lsan_exit.supp says why).
  const QString lsan = env.value("LSAN_OPTIONS");
  // Options already in the environment are kept in front, joined by a colon: "a=1" becomes
  // "a=1:suppressions=...". The parentheses are needed because + binds tighter than ?:.
  env.insert("LSAN_OPTIONS", (lsan.isEmpty() ? QString() : lsan + ":") +
                                 "suppressions=" UI_LSAN_SUPPRESSIONS ":print_suppressions=0");
  child.setProcessEnvironment(env);
  child.start(UI_CHILD_PATH, {});
  ChildRun run;
  // False after 60 seconds, but also when the program could not be started. The second wait lets
  // the killed process end before child is destroyed; its output is dropped.
  if (!child.waitForFinished(60000)) {
    child.kill();
    child.waitForFinished();
    return run;
  }
  run.exitCode = child.exitCode();
  // exitCode means something only after a normal exit, so the tests check crashed as well.
  run.crashed = child.exitStatus() != QProcess::NormalExit;
  run.out = child.readAllStandardOutput().toStdString();
  run.err = child.readAllStandardError().toStdString();
  return run;
}

TEST(UiAfxWinMain, RunsInitInstanceAndReturnsZeroWhenTheDialogHasClosed) {
  const ChildRun run = RunChild("close");
  EXPECT_FALSE(run.crashed) << run.err;
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "name ui_child\nDestroyWindow\nDoModal 2\n");
}

TEST(UiAfxWinMain, ExitFromOnInitDialogEndsTheProcessCleanlyWithItsStatus) {
  const ChildRun run = RunChild("exit");
  EXPECT_FALSE(run.crashed) << run.err;
  EXPECT_EQ(run.exitCode, 1) << run.err;
  // No "DoModal" line follows: the process ended inside the handler, before DoModal could return.
  EXPECT_EQ(run.out, "name ui_child\nexiting\n");
  // Qt warnings go to standard error without changing the exit status, so the text is searched
  // too.
  for (const char* trouble :
       {"Sanitizer", "runtime error", "terminate", "QObject", "QWidget", "Segmentation"}) {
    EXPECT_EQ(run.err.find(trouble), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace uitest
