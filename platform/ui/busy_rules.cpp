// The rules of a busy window, the same on every window system (busy_rules.h).
#include "platform/ui/busy_rules.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace ui::detail {

std::atomic<bool> g_pumpDue{false};

namespace {

// A frame of a 60 Hz display: often enough that the bar moves smoothly, seldom
// enough that repainting costs the flash loop next to nothing.
constexpr std::chrono::milliseconds kPumpInterval{16};

int g_busyDepth = 0;                 // handlers running, over all dialogs
bool g_pumping = false;              // a pump is under way (never nested)
std::vector<HWND> g_busy;            // dialogs with a handler running, innermost last
std::vector<HWND> g_dirty;           // dialogs with values waiting for the window system
bool g_syncPosted = false;           // a sync is on its way (outside handlers)
std::vector<HWND> g_closeRequested;  // busy dialogs that were asked to close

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

// Lets through what the window system has queued, input included, so that input that
// came during a handler meets the filter while the handler's dialog is still busy.
void DeliverQueuedEvents() {
  if (g_pumping) return;
  g_pumping = true;
  SyncAll();
  PlatformDeliverQueued();
  g_pumping = false;
}

void ApplyControls(WindowState* pDialog) {
  pDialog->anyDirty = false;
  for (CWnd* pControl : pDialog->controls) {
    WindowState* c = StateOf(pControl);
    if (c == nullptr) continue;
    if (c->posDirty) {
      c->posDirty = false;
      PlatformApplyProgress(c);
    }
    if (c->textDirty) {
      c->textDirty = false;
      PlatformApplyText(c);
    }
  }
}

}  // namespace

bool IsDialogBusy(HWND hDialog) {
  const WindowState* pState = LookupState(hDialog);
  return pState != nullptr && pState->busyDepth > 0;
}

bool DropsInput(const WindowState* pDialog) {
  return pDialog != nullptr && (pDialog->busyDepth > 0 || g_pumping);
}

BusyScope::BusyScope(WindowState* pDialog) : m_hDialog(pDialog->hwnd) {
  ++pDialog->busyDepth;
  g_busy.push_back(m_hDialog);
  if (g_busyDepth++ == 0) {
    PlatformBeginBusy();
    SetPacerActive(true);
  }
}

BusyScope::~BusyScope() {
  // Input still queued from the handler's time is dropped now, not run afterwards.
  if (PlatformReady()) DeliverQueuedEvents();
  g_busy.pop_back();
  if (--g_busyDepth == 0) {
    SetPacerActive(false);
    g_pumpDue.store(false, std::memory_order_relaxed);
    if (PlatformReady()) PlatformEndBusy();
  }
  // What the handler left in the controls shows now.
  SyncAll();
  WindowState* pDialog = LookupState(m_hDialog);
  const bool done = pDialog == nullptr || --pDialog->busyDepth == 0;
  if (!done) return;
  const auto requested = std::find(g_closeRequested.begin(), g_closeRequested.end(), m_hDialog);
  if (requested == g_closeRequested.end()) return;
  g_closeRequested.erase(requested);
  // A dialog that is gone has nothing to close.
  if (pDialog != nullptr) PlatformPostClose(m_hDialog);
}

void Pump() {
  g_pumpDue.store(false, std::memory_order_relaxed);
  if (g_pumping || g_busyDepth == 0) return;
  g_pumping = true;
  SyncAll();
  // Input too: it meets the filter now, while its dialog is busy, and is dropped.
  PlatformDeliverQueued();
  g_pumping = false;
}

void RequestClose(HWND hDialog) {
  if (std::find(g_closeRequested.begin(), g_closeRequested.end(), hDialog) ==
      g_closeRequested.end())
    g_closeRequested.push_back(hDialog);
}

void DispatchButtonClick(HWND hControl) {
  WindowState* pControl = LookupState(hControl);
  if (pControl == nullptr || !PlatformHasWindow(pControl)) return;
  WindowState* pDialog = pControl->dialog;
  // Never into a handler that is running: the click is dropped.
  if (pDialog->busyDepth > 0) return;
  if (pControl->kind == ControlKind::RadioButton) {
    // An auto radio button checks itself and unchecks the other radio buttons of
    // its group: from the WS_GROUP control at or before it to the next one.
    const auto startsGroup = [](CWnd* p) {
      const WindowState* s = StateOf(p);
      return s != nullptr && (s->style & WS_GROUP);
    };
    auto& controls = pDialog->controls;
    const auto self = std::find(controls.begin(), controls.end(), pControl->wnd);
    auto first = self;
    while (first != controls.begin() && !startsGroup(*first)) --first;
    auto last = self + 1;
    while (last != controls.end() && !startsGroup(*last)) ++last;
    for (auto it = first; it != last; ++it) {
      WindowState* c = StateOf(*it);
      if (c != nullptr && c->kind == ControlKind::RadioButton) PlatformSetChecked(c, c == pControl);
    }
  }
  BusyScope scope(pDialog);
  pDialog->wnd->WindowProc(WM_COMMAND, MakeWParam(static_cast<UINT>(pControl->id), BN_CLICKED),
                           reinterpret_cast<LPARAM>(hControl));
}

void DispatchDialogCommand(HWND hDialog, UINT id) {
  WindowState* pDialog = LookupState(hDialog);
  if (pDialog == nullptr) return;
  BusyScope scope(pDialog);
  pDialog->wnd->WindowProc(WM_COMMAND, MakeWParam(id, BN_CLICKED), 0);
}

void DispatchClose(HWND hDialog) {
  WindowState* pDialog = LookupState(hDialog);
  if (pDialog == nullptr) return;
  if (pDialog->busyDepth > 0) {
    RequestClose(hDialog);
    return;
  }
  BusyScope scope(pDialog);
  pDialog->wnd->WindowProc(WM_CLOSE, 0, 0);
}

void NoteDirty(WindowState* pDialog) {
  pDialog->anyDirty = true;
  g_dirty.push_back(pDialog->hwnd);
  // Outside a handler nothing else brings the window up to date: post a sync.
  if (g_busyDepth == 0 && !g_syncPosted && PlatformReady()) {
    g_syncPosted = true;
    PlatformPostSync();
  }
}

void Sync(WindowState* pDialog) {
  if (pDialog->anyDirty) ApplyControls(pDialog);
}

void SyncAll() {
  g_syncPosted = false;
  // Applying a value may run window-system code that marks another dialog; take the
  // list first.
  std::vector<HWND> dirty;
  dirty.swap(g_dirty);
  for (HWND hDialog : dirty) {
    if (WindowState* pDialog = LookupState(hDialog)) Sync(pDialog);
  }
  // Keep the capacity: the per-byte path then notes dirty dialogs without allocating.
  dirty.clear();
  if (g_dirty.empty()) g_dirty.swap(dirty);
}

}  // namespace ui::detail
