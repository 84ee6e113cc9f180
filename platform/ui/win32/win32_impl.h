// Private to platform/ui on Windows: the Win32 side of the windows behind the classes
// of ui.h. Handles are the real window handles; the layer keeps its own table of the
// windows that are its, so that its dispatch never reaches a window of someone else.
#pragma once

#include <string>

#include "platform/ui/busy_rules.h"
#include "platform/ui/ui.h"

// Inside the layer SendMessageA is user32's again, for the messages that must reach a
// real window; the layer's own dispatch is defined under its real name, QvSendMessageA
// (and CWnd::SendMessage is CWnd::QvSendMessageA). IsWindow is user32's here too; the
// layer's is QvIsWindow.
#undef SendMessageA
#undef IsWindow

struct WindowImpl : ui::detail::WindowState {
  // Dialog only.
  const DialogTemplate* tmpl = nullptr;
  HICON icons[2] = {nullptr, nullptr};  // ICON_SMALL, ICON_BIG
  // The last message handed to the tables found no handler: the dialog manager's own
  // handling runs (the dialog procedure answers FALSE).
  bool defaulted = false;

  WindowImpl* Dialog() const { return static_cast<WindowImpl*>(dialog); }
};

namespace ui::detail {

// Messages of the layer to its own windows.
constexpr UINT kDeferredClose = WM_APP + 0x3F0;  // a close kept during a handler
constexpr UINT kSyncWindows = WM_APP + 0x3F1;    // bring the windows up to date

void RegisterWindow(HWND hWnd, CWnd* pWnd);
void UnregisterWindow(HWND hWnd);
CWnd* LookupWindow(HWND hWnd);
inline WindowImpl* LookupImpl(HWND hWnd) {
  CWnd* pWnd = LookupWindow(hWnd);
  return pWnd != nullptr ? pWnd->m_pImpl : nullptr;
}

const DialogTemplate* FindDialogTemplate(UINT id);
void DestroyWindowImpl(CWnd* pWnd, bool destroyWindow);
void ApplyProgress(WindowImpl* pImpl);
// The window that owns a message box or file dialog: the main window, if shown.
HWND ModalOwner(CWnd* pParent);
HINSTANCE Instance();

}  // namespace ui::detail
