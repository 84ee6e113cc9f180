// Private to platform/ui, and the same on every window system: the state a window keeps
// for the layer (what the per-byte path changes, what a busy dialog is), and the rules of
// a busy window. Each implementation (Qt, Win32) derives its WindowImpl from
// WindowState and supplies the few hooks at the end; the rules themselves live once, in
// busy_rules.cpp.
//
// Handlers block their window, as on the original platform: a flash operation runs
// inside the click handler that started it. Clicks and keys that reach the window
// meanwhile are dropped, never replayed afterwards: a replayed Erase click would wipe
// what the Program just wrote. A close request is kept and honoured once the handler
// has returned. The window still never looks hung: about 60 times a second the next
// call through the layer brings the progress bar and status line up to date and lets
// the window system's events through (expose, paint, ping, and the input that is then
// dropped).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace ui::detail {

// The layer's side of one window: a dialog or one of its controls.
struct WindowState {
  HWND hwnd = nullptr;
  CWnd* wnd = nullptr;
  WindowState* dialog = nullptr;  // the dialog a control belongs to; itself for a dialog
  bool isDialog = false;
  ControlKind kind = ControlKind::Static;
  int id = -1;
  DWORD style = 0;
  DWORD exStyle = 0;

  // Values that change in the per-byte path are kept here and reach the window system
  // when the window is next brought up to date (Sync).
  int lower = 0;
  int upper = 100;
  int pos = 0;
  std::string text;
  bool posDirty = false;
  bool textDirty = false;

  // Dialog only.
  std::vector<CWnd*> controls;  // template order; owned until the dialog is destroyed
  bool anyDirty = false;
  int busyDepth = 0;  // handlers of this dialog running now
  bool ended = false;
};

// ---------------------------------------------------------------------------------
// The pump: a pacer thread raises g_pumpDue about 60 times a second while a handler
// runs, and the next call through the layer brings the windows up to date and lets the
// window system's events through; the operator's input among them is dropped.

extern std::atomic<bool> g_pumpDue;
void Pump();
inline void PollPump() {
  if (g_pumpDue.load(std::memory_order_relaxed)) [[unlikely]]
    Pump();
}

// A handler of the dialog runs for the scope's life.
class BusyScope {
 public:
  explicit BusyScope(WindowState* pDialog);
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  HWND m_hDialog;
};

bool IsDialogBusy(HWND hDialog);
// Whether operator input for this dialog is dropped now: while one of its handlers
// runs, and for any dialog while the pump runs inside a handler (no other dialog's
// handler may start inside this one). Input for other windows (a message box or file
// dialog that a handler opened) goes through.
bool DropsInput(const WindowState* pDialog);
// A close request for a busy dialog is kept and honoured once its handlers have all
// returned.
void RequestClose(HWND hDialog);

// The dialog's button, key and close events end up here, each in a BusyScope.
// A click on a control of a busy dialog is dropped. An auto radio button checks
// itself and unchecks the other radio buttons of its group first.
void DispatchButtonClick(HWND hControl);
void DispatchDialogCommand(HWND hDialog, UINT id);
void DispatchClose(HWND hDialog);

// Deferred values: NoteDirty marks the dialog; Sync applies what changed.
void NoteDirty(WindowState* pDialog);
void Sync(WindowState* pDialog);
void SyncAll();

inline void MarkPosDirty(WindowState* pState) {
  if (!pState->posDirty) {
    pState->posDirty = true;
    if (!pState->dialog->anyDirty) NoteDirty(pState->dialog);
  }
}
inline void MarkTextDirty(WindowState* pState) {
  if (!pState->textDirty) {
    pState->textDirty = true;
    if (!pState->dialog->anyDirty) NoteDirty(pState->dialog);
  }
}

constexpr UINT kLowWord = 0xFFFF;
inline UINT LowWord(WPARAM w) { return static_cast<UINT>(w & kLowWord); }
inline UINT HighWord(WPARAM w) { return static_cast<UINT>((w >> 16) & kLowWord); }
inline WPARAM MakeWParam(UINT low, UINT high) {
  return static_cast<WPARAM>((low & kLowWord) | ((high & kLowWord) << 16));
}

// ---------------------------------------------------------------------------------
// What each window system supplies.

// The state of a live window of ours, or null.
WindowState* LookupState(HWND hWnd);
WindowState* StateOf(CWnd* pWnd);
// Whether there is a window system to talk to (an application object of the toolkit).
bool PlatformReady();
// The first handler starts, the last one ends (an input filter on and off, say).
void PlatformBeginBusy();
void PlatformEndBusy();
// Delivers what the window system has queued; the platform drops operator input for a
// dialog for which DropsInput holds, and turns a click on its close button into
// RequestClose.
void PlatformDeliverQueued();
// Posts the kept close request back to the dialog; on its delivery DispatchClose runs.
void PlatformPostClose(HWND hDialog);
// Outside handlers nothing else brings a window up to date: posts a SyncAll.
void PlatformPostSync();
// Applies a control's kept values to the window system.
void PlatformApplyProgress(WindowState* pControl);
void PlatformApplyText(WindowState* pControl);
// Shows a radio button checked or not.
void PlatformSetChecked(WindowState* pControl, bool checked);
// Whether the window system's side of the window is still there.
bool PlatformHasWindow(WindowState* pState);

}  // namespace ui::detail
