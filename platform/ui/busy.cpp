// Handlers block their window, as on the original platform: a flash operation runs
// inside the click handler that started it. Clicks and keys that reach the window
// meanwhile are dropped, never replayed afterwards: a replayed Erase click would wipe
// what the Program just wrote. A close request is kept and honoured once the handler
// has returned. The window still never looks hung: about 60 times a second the next
// call through the layer brings the progress bar and status line up to date and lets
// the window system's events through (expose, paint, ping, and the input that is then
// dropped).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QWindow>

#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

namespace ui::detail {

std::atomic<bool> g_pumpDue{false};

namespace {

// A frame of a 60 Hz display: often enough that the bar moves smoothly, seldom
// enough that repainting costs the flash loop next to nothing.
constexpr std::chrono::milliseconds kPumpInterval{16};

int g_busyDepth = 0;        // handlers running, over all dialogs
bool g_pumping = false;     // a pump is under way (never nested)
std::vector<HWND> g_busy;   // dialogs with a handler running, innermost last
std::vector<HWND> g_dirty;  // dialogs with values waiting for their widgets
bool g_syncPosted = false;  // a sync event is on its way (outside handlers)

// The pacer: a thread that raises g_pumpDue once per interval while a handler runs,
// and sleeps otherwise. Created on first use and never destroyed, so that a
// std::exit from a handler finds it intact.
struct Pacer {
  std::mutex mutex;
  std::condition_variable wake;
  bool active = false;
};

void RunPacer(Pacer* pPacer) {
  std::unique_lock lock(pPacer->mutex);
  for (;;) {
    pPacer->wake.wait(lock, [pPacer] { return pPacer->active; });
    if (!pPacer->wake.wait_for(lock, kPumpInterval, [pPacer] { return !pPacer->active; })) {
      g_pumpDue.store(true, std::memory_order_relaxed);
    }
  }
}

void SetPacerActive(bool active) {
  static Pacer* pPacer = [] {
    auto* p = new Pacer;
    std::thread(RunPacer, p).detach();
    return p;
  }();
  {
    const std::lock_guard lock(pPacer->mutex);
    pPacer->active = active;
  }
  pPacer->wake.notify_all();
}

// ---------------------------------------------------------------------------------
// Input during a handler.

std::vector<HWND> g_closeRequested;  // busy dialogs that were asked to close

// Posted back after the handler: the close request it kept waiting.
class CloseEvent : public QEvent {
 public:
  static QEvent::Type Id() {
    static const auto id = static_cast<QEvent::Type>(QEvent::registerEventType());
    return id;
  }
  explicit CloseEvent(HWND hWnd) : QEvent(Id()), m_hWnd(hWnd) {}
  HWND m_hWnd;
};

class SyncEvent : public QEvent {
 public:
  static QEvent::Type Id() {
    static const auto id = static_cast<QEvent::Type>(QEvent::registerEventType());
    return id;
  }
  SyncEvent() : QEvent(Id()) {}
};

// Receives the layer's own posted events.
class LayerObject : public QObject {
 public:
  bool event(QEvent* pEvent) override {
    if (pEvent->type() == CloseEvent::Id()) {
      DispatchClose(static_cast<CloseEvent*>(pEvent)->m_hWnd);
      return true;
    }
    if (pEvent->type() == SyncEvent::Id()) {
      g_syncPosted = false;
      SyncAll();
      return true;
    }
    return QObject::event(pEvent);
  }
};

LayerObject* Layer() {
  static QPointer<LayerObject> layer;
  if (layer == nullptr) layer = new LayerObject;
  return layer;
}

bool IsOperatorInput(QEvent::Type type) {
  switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Wheel:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
      return true;
    default:
      return false;
  }
}

// The dialog an event is aimed at (its window or one of its widgets), or null.
WindowImpl* DialogOf(QObject* pObject) {
  if (pObject->isWidgetType()) {
    auto* pWindow = dynamic_cast<DialogWidget*>(static_cast<QWidget*>(pObject)->window());
    return pWindow != nullptr ? LookupImpl(pWindow->Handle()) : nullptr;
  }
  if (pObject->isWindowType()) {
    for (QWidget* pWidget : QApplication::topLevelWidgets()) {
      auto* pWindow = dynamic_cast<DialogWidget*>(pWidget);
      if (pWindow != nullptr && pWindow->windowHandle() == pObject)
        return LookupImpl(pWindow->Handle());
    }
  }
  return nullptr;
}

// Installed on the application while a handler runs. Input for a busy dialog is
// dropped; so is input for any dialog while the pump runs inside a handler, since no
// other dialog's handler may start inside this one. Input for every other window (a
// message box or file dialog the handler opened, say) goes through.
class InputDrop : public QObject {
 public:
  bool eventFilter(QObject* pWatched, QEvent* pEvent) override {
    if (!IsOperatorInput(pEvent->type())) return false;
    const WindowImpl* pDialog = DialogOf(pWatched);
    return pDialog != nullptr && (pDialog->busyDepth > 0 || g_pumping);
  }
};

InputDrop* Drop() {
  static QPointer<InputDrop> drop;
  if (drop == nullptr) drop = new InputDrop;
  return drop;
}

// Lets through what the window system has queued, input included, so that input that
// came during a handler meets the filter while the handler's dialog is still busy.
void DeliverQueuedEvents() {
  if (g_pumping) return;
  g_pumping = true;
  SyncAll();
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  g_pumping = false;
}

void ApplyControls(WindowImpl* pDialog) {
  pDialog->anyDirty = false;
  for (CWnd* pControl : pDialog->controls) {
    WindowImpl* c = pControl->m_pImpl;
    if (c == nullptr) continue;
    if (c->posDirty) ApplyProgress(c);
    if (c->textDirty) ApplyText(c);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------

bool IsDialogBusy(HWND hDialog) {
  const WindowImpl* pImpl = LookupImpl(hDialog);
  return pImpl != nullptr && pImpl->busyDepth > 0;
}

BusyScope::BusyScope(WindowImpl* pDialog) : m_hDialog(pDialog->hwnd) {
  ++pDialog->busyDepth;
  g_busy.push_back(m_hDialog);
  if (g_busyDepth++ == 0) {
    qApp->installEventFilter(Drop());
    SetPacerActive(true);
  }
}

BusyScope::~BusyScope() {
  // Input still queued from the handler's time is dropped now, not run afterwards.
  if (qApp != nullptr) DeliverQueuedEvents();
  g_busy.pop_back();
  if (--g_busyDepth == 0) {
    SetPacerActive(false);
    g_pumpDue.store(false, std::memory_order_relaxed);
    if (qApp != nullptr) qApp->removeEventFilter(Drop());
  }
  // What the handler left in the controls shows now.
  SyncAll();
  WindowImpl* pDialog = LookupImpl(m_hDialog);
  const bool done = pDialog == nullptr || --pDialog->busyDepth == 0;
  if (!done) return;
  const auto requested = std::find(g_closeRequested.begin(), g_closeRequested.end(), m_hDialog);
  if (requested == g_closeRequested.end()) return;
  g_closeRequested.erase(requested);
  // A dialog that is gone has nothing to close. This runs as the handler's scope ends, so
  // it must not throw: without memory for the event the close request is dropped.
  if (pDialog == nullptr) return;
  if (auto* pEvent = new (std::nothrow) CloseEvent(m_hDialog))
    QCoreApplication::postEvent(Layer(), pEvent);
}

void Pump() {
  g_pumpDue.store(false, std::memory_order_relaxed);
  if (g_pumping || g_busyDepth == 0) return;
  g_pumping = true;
  SyncAll();
  // Input too: it meets the filter now, while its dialog is busy, and is dropped.
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  g_pumping = false;
}

void RequestClose(HWND hDialog) {
  if (std::find(g_closeRequested.begin(), g_closeRequested.end(), hDialog) ==
      g_closeRequested.end())
    g_closeRequested.push_back(hDialog);
}

void DispatchButtonClick(HWND hControl) {
  WindowImpl* pControl = LookupImpl(hControl);
  if (pControl == nullptr || pControl->widget == nullptr) return;
  WindowImpl* pDialog = pControl->dialog;
  // Never into a handler that is running: the click is dropped.
  if (pDialog->busyDepth > 0) return;
  if (pControl->kind == ControlKind::RadioButton) {
    // An auto radio button checks itself and unchecks the other radio buttons of
    // its group: from the WS_GROUP control at or before it to the next one.
    const auto startsGroup = [](const CWnd* p) {
      return p->m_pImpl != nullptr && (p->m_pImpl->style & WS_GROUP);
    };
    auto& controls = pDialog->controls;
    const auto self = std::find(controls.begin(), controls.end(), pControl->wnd);
    auto first = self;
    while (first != controls.begin() && !startsGroup(*first)) --first;
    auto last = self + 1;
    while (last != controls.end() && !startsGroup(*last)) ++last;
    for (auto it = first; it != last; ++it) {
      WindowImpl* c = (*it)->m_pImpl;
      if (c == nullptr || c->kind != ControlKind::RadioButton) continue;
      if (auto* pButton = qobject_cast<QAbstractButton*>(c->widget))
        pButton->setChecked(c == pControl);
    }
  }
  BusyScope scope(pDialog);
  pDialog->wnd->WindowProc(WM_COMMAND, MakeWParam(static_cast<UINT>(pControl->id), BN_CLICKED),
                           reinterpret_cast<LPARAM>(hControl));
}

void DispatchDialogCommand(HWND hDialog, UINT id) {
  WindowImpl* pDialog = LookupImpl(hDialog);
  if (pDialog == nullptr) return;
  BusyScope scope(pDialog);
  pDialog->wnd->WindowProc(WM_COMMAND, MakeWParam(id, BN_CLICKED), 0);
}

void DispatchClose(HWND hDialog) {
  WindowImpl* pDialog = LookupImpl(hDialog);
  if (pDialog == nullptr) return;
  if (pDialog->busyDepth > 0) {
    RequestClose(hDialog);
    return;
  }
  BusyScope scope(pDialog);
  pDialog->wnd->WindowProc(WM_CLOSE, 0, 0);
}

void NoteDirty(WindowImpl* pDialog) {
  pDialog->anyDirty = true;
  g_dirty.push_back(pDialog->hwnd);
  // Outside a handler nothing else brings the window up to date: post a sync.
  if (g_busyDepth == 0 && !g_syncPosted && QCoreApplication::instance() != nullptr) {
    g_syncPosted = true;
    QCoreApplication::postEvent(Layer(), new SyncEvent);
  }
}

void Sync(WindowImpl* pDialog) {
  if (pDialog->anyDirty) ApplyControls(pDialog);
}

void SyncAll() {
  // Applying a value may run Qt code that marks another dialog; take the list first.
  std::vector<HWND> dirty;
  dirty.swap(g_dirty);
  for (HWND hDialog : dirty) {
    if (WindowImpl* pDialog = LookupImpl(hDialog)) Sync(pDialog);
  }
  // Keep the capacity: the per-byte path then notes dirty dialogs without allocating.
  dirty.clear();
  if (g_dirty.empty()) g_dirty.swap(dirty);
}

}  // namespace ui::detail
