// Private to platform/ui: the Qt side of the windows behind the Qt-free classes of
// ui.h, the handle table, and the machinery that keeps a busy window alive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QFont>
#include <QIcon>
#include <QPointer>
#include <QWidget>

#include "platform/ui/busy_rules.h"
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

// The Qt side of one window: a dialog or one of its controls.
struct WindowImpl : ui::detail::WindowState {
  QPointer<QWidget> widget;  // takes the input and shows the state
  QPointer<QWidget> outer;   // the control's whole rectangle: its border frame, or the widget

  // Dialog only.
  const DialogTemplate* tmpl = nullptr;
  QFont font;
  int baseX = 0;  // dialog base units: average character width and height in pixels
  int baseY = 0;
  QEventLoop* modalLoop = nullptr;
  HICON icons[2] = {nullptr, nullptr};  // ICON_SMALL, ICON_BIG
  DeviceContext* paintContext = nullptr;

  WindowImpl* Dialog() const { return static_cast<WindowImpl*>(dialog); }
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

}  // namespace ui::detail
