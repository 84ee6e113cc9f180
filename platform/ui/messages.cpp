// Window handles and SendMessageA on Qt: the per-byte path of the flash loops, which
// send one notification for every byte they touch. The tables themselves are
// message_map.cpp's.
#include <cstdint>

#include "platform/ui/ui.h"
#include "platform/ui/ui_impl.h"

static_assert(sizeof(std::uintptr_t) == 8, "handles carry a 16-bit index and a 32-bit generation");

namespace ui::detail {

HandleSlot g_handleSlots[kHandleSlots];

namespace {

// Free slots form a list through nextFree (index + 1; 0 ends it). Slots that were
// never used are handed out from g_nextUnused first.
std::uint32_t g_firstFree = 0;
std::uint32_t g_nextUnused = 0;

}  // namespace

HWND AllocateHandle(CWnd* pWnd) {
  std::uint32_t index;
  if (g_firstFree != 0) {
    index = g_firstFree - 1;
    g_firstFree = g_handleSlots[index].nextFree;
  } else if (g_nextUnused < kHandleSlots) {
    index = g_nextUnused++;
  } else {
    return nullptr;  // FIXME: a fixed table; 4096 live windows is far beyond one dialog's needs
  }
  HandleSlot& slot = g_handleSlots[index];
  slot.wnd = pWnd;
  const std::uintptr_t value =
      (static_cast<std::uintptr_t>(slot.generation) << kIndexBits) | (index + 1);
  return reinterpret_cast<HWND>(value);
}

void ReleaseHandle(HWND hWnd) {
  if (LookupHandle(hWnd) == nullptr) return;
  const auto value = reinterpret_cast<std::uintptr_t>(hWnd);
  const auto index = static_cast<std::uint32_t>((value & ((1u << kIndexBits) - 1)) - 1);
  HandleSlot& slot = g_handleSlots[index];
  slot.wnd = nullptr;
  // A new generation makes every copy of the old handle fail; 0 is never used, so
  // that a slot's first handle differs from a stray small integer.
  if (++slot.generation == 0) slot.generation = 1;
  slot.nextFree = g_firstFree;
  g_firstFree = index + 1;
}

}  // namespace ui::detail

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  ui::detail::PollPump();
  if (m_pImpl == nullptr) return 0;
  return WindowProc(message, wParam, lParam);
}

LRESULT SendMessageA(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  // The pump runs first: it may let through an event that destroys the window.
  ui::detail::PollPump();
  CWnd* pWnd = ui::detail::LookupHandle(hWnd);
  if (pWnd == nullptr) return 0;
  return pWnd->WindowProc(Msg, wParam, lParam);
}

BOOL IsWindow(HWND hWnd) { return ui::detail::LookupHandle(hWnd) != nullptr ? TRUE : FALSE; }

CWnd* CWnd::FromHandle(HWND hWnd) { return ui::detail::LookupHandle(hWnd); }
