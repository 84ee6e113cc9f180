// The layer's windows by handle, and its SendMessageA: the per-byte path of the flash
// loops, which send one notification for every byte they touch.
#include <unordered_map>

#include "platform/ui/win32/win32_impl.h"

namespace ui::detail {

namespace {

// Never destroyed: a std::exit from a handler must find it intact.
std::unordered_map<HWND, CWnd*>& Windows() {
  static auto* windows = new std::unordered_map<HWND, CWnd*>;
  return *windows;
}

// The last window found: the flash loops send to the same window again and again.
HWND g_hLast = nullptr;
CWnd* g_pLast = nullptr;

}  // namespace

void RegisterWindow(HWND hWnd, CWnd* pWnd) {
  Windows()[hWnd] = pWnd;
  if (g_hLast == hWnd) g_pLast = pWnd;
}

void UnregisterWindow(HWND hWnd) {
  Windows().erase(hWnd);
  if (g_hLast == hWnd) {
    g_hLast = nullptr;
    g_pLast = nullptr;
  }
}

CWnd* LookupWindow(HWND hWnd) {
  if (hWnd == nullptr) return nullptr;
  if (hWnd == g_hLast) [[likely]]
    return g_pLast;
  const auto it = Windows().find(hWnd);
  if (it == Windows().end()) return nullptr;
  g_hLast = hWnd;
  g_pLast = it->second;
  return g_pLast;
}

}  // namespace ui::detail

LRESULT QvSendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The pump runs first: it may let through a message that destroys the window.
  ui::detail::PollPump();
  CWnd* pWnd = ui::detail::LookupWindow(hWnd);
  if (pWnd == nullptr) return 0;
  return pWnd->WindowProc(Msg, wParam, lParam);
}

LRESULT CWnd::QvSendMessageA(UINT message, WPARAM wParam, LPARAM lParam) {
  ui::detail::PollPump();
  if (m_pImpl == nullptr) return 0;
  return WindowProc(message, wParam, lParam);
}

BOOL QvIsWindow(HWND hWnd) { return ui::detail::LookupWindow(hWnd) != nullptr ? TRUE : FALSE; }

CWnd* CWnd::FromHandle(HWND hWnd) { return ui::detail::LookupWindow(hWnd); }
