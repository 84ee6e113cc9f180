// The busy rules' hooks on Qt (busy_rules.h holds the rules): an event filter on the
// application drops the operator's input for a busy dialog, and the layer's own posted
// events bring a kept close request and a sync back.
#include <new>

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QWindow>

#include "platform/ui/busy_rules.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

namespace ui::detail {

namespace {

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

// Installed on the application while a handler runs: DropsInput decides. The window
// system's close button reaches the dialog as a close event (DialogWidget), which the
// rules keep while the dialog is busy.
class InputDrop : public QObject {
 public:
  bool eventFilter(QObject* pWatched, QEvent* pEvent) override {
    if (!IsOperatorInput(pEvent->type())) return false;
    return DropsInput(DialogOf(pWatched));
  }
};

InputDrop* Drop() {
  static QPointer<InputDrop> drop;
  if (drop == nullptr) drop = new InputDrop;
  return drop;
}

}  // namespace

WindowState* LookupState(HWND hWnd) { return LookupImpl(hWnd); }
WindowState* StateOf(CWnd* pWnd) { return pWnd != nullptr ? pWnd->m_pImpl : nullptr; }
bool PlatformReady() { return qApp != nullptr; }
void PlatformBeginBusy() { qApp->installEventFilter(Drop()); }
void PlatformEndBusy() { qApp->removeEventFilter(Drop()); }
void PlatformDeliverQueued() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void PlatformPostClose(HWND hDialog) {
  // This runs as the handler's scope ends, so it must not throw: without memory for the
  // event the close request is dropped.
  if (auto* pEvent = new (std::nothrow) CloseEvent(hDialog))
    QCoreApplication::postEvent(Layer(), pEvent);
}

void PlatformPostSync() { QCoreApplication::postEvent(Layer(), new SyncEvent); }

void PlatformApplyProgress(WindowState* pControl) {
  ApplyProgress(static_cast<WindowImpl*>(pControl));
}
void PlatformApplyText(WindowState* pControl) { ApplyText(static_cast<WindowImpl*>(pControl)); }

void PlatformSetChecked(WindowState* pControl, bool checked) {
  if (auto* pButton = qobject_cast<QAbstractButton*>(static_cast<WindowImpl*>(pControl)->widget))
    pButton->setChecked(checked);
}

bool PlatformHasWindow(WindowState* pState) {
  return static_cast<WindowImpl*>(pState)->widget != nullptr;
}

}  // namespace ui::detail
