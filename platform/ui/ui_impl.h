// Private to platform/ui: the Qt side of the windows behind the Qt-free classes of
// ui.h, the handle table, and the machinery that keeps a busy window alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "platform/ui/ui.h"

class QAbstractButton;
class QEventLoop;
class QPainter;

// A device context is the painter of the paint event that is being handled, or a
// scratch painter when a window paints outside the window system's paint cycle.
struct DeviceContext {
  QPainter* painter = nullptr;
};

// Icons live as long as the process: LoadIcon hands out shared handles, as the
// original platform does for icon resources.
struct IconHandle {
  QIcon icon;
};

// The state of one window: a dialog or one of its controls.
struct WindowImpl {
  HWND hwnd = nullptr;
  CWnd* wnd = nullptr;
  WindowImpl* dialog = nullptr;  // the dialog a control belongs to; itself for a dialog
  bool isDialog = false;
  ControlKind kind = ControlKind::Static;
  int id = -1;
  DWORD style = 0;
  DWORD exStyle = 0;

  QPointer<QWidget> widget;  // takes the input and shows the state
  QPointer<QWidget> outer;   // the control's whole rectangle: its border frame, or the widget

  // Values that change in the per-byte path are kept here and reach the widget when
  // the window is next brought up to date (Sync).
  int lower = 0;
  int upper = 100;
  int pos = 0;
  std::string text;
  bool posDirty = false;
  bool textDirty = false;

  // Dialog only.
  const DialogTemplate* tmpl = nullptr;
  std::vector<CWnd*> controls;  // template order; owned until the dialog is destroyed
  QFont font;
  int baseX = 0;  // dialog base units: average character width and height in pixels
  int baseY = 0;
  bool anyDirty = false;
  int busyDepth = 0;  // handlers of this dialog running now
  QEventLoop* modalLoop = nullptr;
  bool ended = false;
  HICON icons[2] = {nullptr, nullptr};  // ICON_SMALL, ICON_BIG
  DeviceContext* paintContext = nullptr;
};

// The top-level window of a dialog. It knows its dialog only by handle, so that a
// dialog destroyed while one of its Qt events is on the stack is simply not found.
class DialogWidget : public QWidget {
 public:
  DialogWidget(HWND hDialog, QWidget* pParent);
  HWND Handle() const { return m_hDialog; }

 protected:
  void paintEvent(QPaintEvent* pEvent) override;
  void closeEvent(QCloseEvent* pEvent) override;
  void keyPressEvent(QKeyEvent* pEvent) override;
  // The dialog keys (Escape, Enter) of every control pass through here first.
  bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

 private:
  HWND m_hDialog;
};

namespace ui::detail {

// ---------------------------------------------------------------------------------
// Handles: an index into a slot table plus the slot's generation, so that a handle
// of a destroyed window never finds the window that later takes its slot.

struct HandleSlot {
  CWnd* wnd = nullptr;
  std::uint32_t generation = 1;
  std::uint32_t nextFree = 0;
};

constexpr std::uint32_t kHandleSlots = 4096;
constexpr int kIndexBits = 16;
extern HandleSlot g_handleSlots[kHandleSlots];

HWND AllocateHandle(CWnd* pWnd);
void ReleaseHandle(HWND hWnd);

inline CWnd* LookupHandle(HWND hWnd) {
  const auto value = reinterpret_cast<std::uintptr_t>(hWnd);
  const std::uintptr_t index = (value & ((std::uintptr_t{1} << kIndexBits) - 1)) - 1;
  if (index >= kHandleSlots) return nullptr;
  const HandleSlot& slot = g_handleSlots[index];
  return slot.generation == static_cast<std::uint32_t>(value >> kIndexBits) ? slot.wnd : nullptr;
}

inline WindowImpl* LookupImpl(HWND hWnd) {
  CWnd* pWnd = LookupHandle(hWnd);
  return pWnd ? pWnd->m_pImpl : nullptr;
}

// ---------------------------------------------------------------------------------
// Busy windows. While a handler runs, the window keeps painting: a pacer thread
// raises g_pumpDue about 60 times a second, and the next call through the layer
// brings the windows up to date and lets the window system's events through; the
// operator's input among them is dropped.

extern std::atomic<bool> g_pumpDue;
void Pump();
inline void PollPump() {
  if (g_pumpDue.load(std::memory_order_relaxed)) [[unlikely]]
    Pump();
}

class BusyScope {
 public:
  explicit BusyScope(WindowImpl* pDialog);
  ~BusyScope();
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  HWND m_hDialog;
};

// Clicks and keys that reach a busy dialog are dropped. A close request is kept and
// honoured once the dialog's handlers have all returned.
void RequestClose(HWND hDialog);

// The dialog's button, key and close events end up here, each in a BusyScope.
void DispatchButtonClick(HWND hControl);
void DispatchDialogCommand(HWND hDialog, UINT id);
void DispatchClose(HWND hDialog);
bool IsDialogBusy(HWND hDialog);

// Deferred values: NoteDirty marks the dialog; Sync applies what changed to the widgets.
void NoteDirty(WindowImpl* pDialog);
void Sync(WindowImpl* pDialog);
void SyncAll();

inline void MarkPosDirty(WindowImpl* pImpl) {
  if (!pImpl->posDirty) {
    pImpl->posDirty = true;
    if (!pImpl->dialog->anyDirty) NoteDirty(pImpl->dialog);
  }
}
inline void MarkTextDirty(WindowImpl* pImpl) {
  if (!pImpl->textDirty) {
    pImpl->textDirty = true;
    if (!pImpl->dialog->anyDirty) NoteDirty(pImpl->dialog);
  }
}

// ---------------------------------------------------------------------------------
// Building and tearing down.

const DialogTemplate* FindDialogTemplate(UINT id);
bool BuildDialog(CDialog* pDialog, UINT nIDTemplate, CWnd* pParent);
void ShowDialog(WindowImpl* pDialog, bool setFocus);
void DestroyWindowImpl(CWnd* pWnd);

// A push-like auto radio button (a board button) is a radio button to a screen reader,
// as on the original platform; Qt would report a check box.
void DescribeAsRadioButton(QAbstractButton* pButton);

// Applies a control's text to its widget (and fits the font so it is never cut off).
void ApplyText(WindowImpl* pImpl);
void ApplyProgress(WindowImpl* pImpl);

// The widget that owns a message box or file dialog: the main window, else none.
QWidget* ModalOwner(CWnd* pParent);

// Text conversions: the system's strings are UTF-8 on this platform; the edit control
// shows "\r\n" as one line break and gives it back as "\r\n".
QString FromSystem(const char* text);
QString FromSystem(const std::string& text);
std::string ToSystem(const QString& text);
QString EditTextFromSystem(const char* text);
std::string EditTextToSystem(const QString& text);

constexpr UINT kLowWord = 0xFFFF;
inline UINT LowWord(WPARAM w) { return static_cast<UINT>(w & kLowWord); }
inline UINT HighWord(WPARAM w) { return static_cast<UINT>((w >> 16) & kLowWord); }
inline WPARAM MakeWParam(UINT low, UINT high) {
  return static_cast<WPARAM>((low & kLowWord) | ((high & kLowWord) << 16));
}

}  // namespace ui::detail
