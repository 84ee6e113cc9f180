// The per-byte path: the flash loops send one WM_FLASH_NOTIFY per byte, synchronously,
// to the main dialog. Measured on a real dialog (Qt widgets, offscreen):
//   - one SendMessageA to a handler that does nothing but return;
//   - a handler like the tool's notification handler (the bar every 100 bytes, the
//     offset text every 1000), outside any button handler and inside one, where the
//     window is busy: the pacer runs and the bar and text repaint about 60 times a
//     second, as during a real flash operation;
//   - one SendMessageA to a window that is gone.
#include <QAbstractButton>
#include <QApplication>
#include <benchmark/benchmark.h>

#include "platform/format/format.h"
#include "platform/ui/qt_access.h"
#include "platform/ui/ui.h"

namespace {

constexpr UINT IDD_BENCH = 950;
constexpr int IDC_BAR = 1012;
constexpr int IDC_STATUS = 1014;
constexpr int IDC_RUN = 1006;
constexpr UINT WM_FLASH_NOTIFY = WM_USER + 100;
constexpr UINT WM_PLAIN = WM_USER + 101;
constexpr DWORD kImageSize = 0x80000;  // a 512 KiB chip

const DialogControl s_Controls[] = {
    {IDC_RUN, ControlKind::PushButton, BS_PUSHBUTTON | WS_TABSTOP, WS_EX_STATICEDGE, "Run", 8, 8,
     60, 12},
    {IDC_BAR, ControlKind::Progress, WS_BORDER, 0, nullptr, 8, 24, 141, 12},
    {IDC_STATUS, ControlKind::Static, SS_CENTERIMAGE | WS_BORDER | WS_GROUP, 0, "", 8, 40, 141, 12},
};
const DialogTemplate s_Template = {IDD_BENCH,  DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU,
                                   0,          0,
                                   0,          157,
                                   60,         "Bench",
                                   "System",   10,
                                   400,        0,
                                   s_Controls, 3};

class BenchDialog : public CDialog {
 public:
  BenchDialog() : CDialog(IDD_BENCH) {}

  LRESULT OnPlain(WPARAM wParam, LPARAM) { return static_cast<LRESULT>(wParam); }

  // As the tool's OnFlashNotify: the common case leaves at the first test.
  LRESULT OnFlashNotify(WPARAM wParam, LPARAM) {
    const DWORD dwOffset = static_cast<DWORD>(wParam);
    if (dwOffset % 100 != 0 || dwOffset == 0) return 0;
    static_cast<CProgressCtrl*>(GetDlgItem(IDC_BAR))->SetPos(static_cast<int>(dwOffset));
    if (dwOffset % 1000 == 0) {
      char OFST[128];
      wsprintfA(OFST, " Running OFFSET : %06Xh / %06Xh", dwOffset, kImageSize);
      SetDlgItemText(IDC_STATUS, OFST);
    }
    return 0;
  }

  void OnRun() {
    if (m_pLoop) m_pLoop();
  }
  void (*m_pLoop)() = nullptr;

  DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BenchDialog, CDialog)
  ON_MESSAGE(WM_PLAIN, OnPlain)
  ON_MESSAGE(WM_FLASH_NOTIFY, OnFlashNotify)
  ON_BN_CLICKED(IDC_RUN, OnRun)
END_MESSAGE_MAP()

BenchDialog* g_pDialog = nullptr;
benchmark::State* g_pState = nullptr;

BenchDialog& Dialog() {
  if (g_pDialog == nullptr) {
    RegisterDialogTemplate(&s_Template);
    g_pDialog = new BenchDialog;
    g_pDialog->Create(IDD_BENCH);
    static_cast<CProgressCtrl*>(g_pDialog->GetDlgItem(IDC_BAR))
        ->SetRange32(0, static_cast<int>(kImageSize));
    QCoreApplication::processEvents();
  }
  return *g_pDialog;
}

void NotifyLoop(benchmark::State& state, HWND hWnd, UINT message) {
  DWORD dwOffset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SendMessageA(hWnd, message, dwOffset, 0));
    if (++dwOffset == kImageSize) dwOffset = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SendMessageToHandler(benchmark::State& state) {
  NotifyLoop(state, Dialog().GetSafeHwnd(), WM_PLAIN);
}
BENCHMARK(BM_SendMessageToHandler);

void BM_ToolNotifyHandler(benchmark::State& state) {
  NotifyLoop(state, Dialog().GetSafeHwnd(), WM_FLASH_NOTIFY);
  QtSyncWindows();
}
BENCHMARK(BM_ToolNotifyHandler);

// The real situation: the loop runs inside a button's click handler.
void BM_ToolNotifyHandlerInsideClick(benchmark::State& state) {
  BenchDialog& dialog = Dialog();
  g_pState = &state;
  dialog.m_pLoop = [] { NotifyLoop(*g_pState, g_pDialog->GetSafeHwnd(), WM_FLASH_NOTIFY); };
  qobject_cast<QAbstractButton*>(QtWidget(dialog.GetDlgItem(IDC_RUN)))->click();
  dialog.m_pLoop = nullptr;
}
BENCHMARK(BM_ToolNotifyHandlerInsideClick);

void BM_SendMessageToGoneWindow(benchmark::State& state) {
  RegisterDialogTemplate(&s_Template);
  BenchDialog gone;
  gone.Create(IDD_BENCH);
  const HWND hWnd = gone.GetSafeHwnd();
  gone.DestroyWindow();
  NotifyLoop(state, hWnd, WM_FLASH_NOTIFY);
}
BENCHMARK(BM_SendMessageToGoneWindow);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete g_pDialog;
  return 0;
}
