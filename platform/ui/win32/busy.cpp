// The busy rules' hooks on Win32 (busy_rules.h holds the rules): the pump takes what
// the window system has queued and drops the operator's input for a busy dialog before
// it is dispatched; a click on the title bar's close button or a close command is kept
// as a close request. Messages sent from other threads and processes (a screen reader,
// a test's helper) are delivered by the window system itself, and a click they make
// meets the busy rules in the dialog procedure.
#include "platform/ui/win32/win32_impl.h"

namespace ui::detail {

namespace {

// At most this many messages a pump: a window that keeps posting never holds the
// flash loop.
constexpr int kMessagesPerPump = 256;

bool IsOperatorInput(UINT message) {
  return (message >= WM_KEYFIRST && message <= WM_KEYLAST) ||
         (message >= WM_MOUSEFIRST && message <= WM_MOUSELAST) ||
         (message >= WM_NCMOUSEMOVE && message <= WM_NCMBUTTONDBLCLK) ||
         (message >= WM_NCXBUTTONDOWN && message <= WM_NCXBUTTONDBLCLK) ||
         message == WM_NCMOUSEHOVER || message == WM_NCMOUSELEAVE || message == WM_MOUSEHOVER ||
         message == WM_MOUSELEAVE || message == WM_CONTEXTMENU || message == WM_INPUT ||
         (message >= 0x0240 && message <= 0x0250);  // touch and pointer input
}

// The dialog of ours a message is aimed at (its window or one of its controls), or null.
WindowImpl* DialogOfMessage(HWND hWnd) {
  if (hWnd == nullptr) return nullptr;
  WindowImpl* pImpl = LookupImpl(::GetAncestor(hWnd, GA_ROOT));
  return pImpl != nullptr && pImpl->isDialog ? pImpl : nullptr;
}

// A hidden window that takes the layer's posted sync outside handlers.
LRESULT CALLBACK LayerWindowProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == kSyncWindows) {
    SyncAll();
    return 0;
  }
  return ::DefWindowProcA(hWnd, message, wParam, lParam);
}

HWND LayerWindow() {
  static const HWND hWnd = [] {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &LayerWindowProc;
    windowClass.hInstance = Instance();
    windowClass.lpszClassName = "QvLayerWindow";
    ::RegisterClassA(&windowClass);
    return ::CreateWindowExA(0, "QvLayerWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             Instance(), nullptr);
  }();
  return hWnd;
}

}  // namespace

WindowState* LookupState(HWND hWnd) { return LookupImpl(hWnd); }
WindowState* StateOf(CWnd* pWnd) { return pWnd != nullptr ? pWnd->m_pImpl : nullptr; }
bool PlatformReady() { return true; }
void PlatformBeginBusy() {}
void PlatformEndBusy() {}

void PlatformDeliverQueued() {
  MSG msg;
  for (int i = 0; i < kMessagesPerPump && ::PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
    if (msg.message == WM_QUIT) {
      // For the modal loop that is waiting further out.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      break;
    }
    WindowImpl* pDialog = DialogOfMessage(msg.hwnd);
    if (pDialog != nullptr && DropsInput(pDialog)) {
      // The title bar's close button, and the close command of the window manager.
      if ((msg.message == WM_NCLBUTTONDOWN && msg.wParam == HTCLOSE) ||
          (msg.message == WM_SYSCOMMAND && (msg.wParam & 0xFFF0) == SC_CLOSE) ||
          msg.message == WM_CLOSE) {
        RequestClose(pDialog->hwnd);
        continue;
      }
      // Every other click, drag and key is dropped, and so is a posted system command
      // (a move or size loop would stall the flash loop).
      if (IsOperatorInput(msg.message) || msg.message == WM_SYSCOMMAND) continue;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageA(&msg);
  }
}

void PlatformPostClose(HWND hDialog) { ::PostMessageA(hDialog, kDeferredClose, 0, 0); }

void PlatformPostSync() { ::PostMessageA(LayerWindow(), kSyncWindows, 0, 0); }

void PlatformApplyProgress(WindowState* pControl) {
  ApplyProgress(static_cast<WindowImpl*>(pControl));
}

void PlatformApplyText(WindowState* pControl) {
  ::SetWindowTextA(pControl->hwnd, pControl->text.c_str());
  // Shown now, not when the flash loop next lets the window system paint.
  ::UpdateWindow(pControl->hwnd);
}

void PlatformSetChecked(WindowState* pControl, bool checked) {
  ::SendMessageA(pControl->hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool PlatformHasWindow(WindowState* pState) { return ::IsWindow(pState->hwnd) != FALSE; }

}  // namespace ui::detail
