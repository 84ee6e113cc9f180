// Message tables and their dispatch, the same on every window system: static tables
// of (message, code, control id, handler), searched from the window's class to its
// bases, with the last lookup cached for the per-byte path.
#include <cstdint>
#include <typeinfo>

#include "platform/ui/busy_rules.h"
#include "platform/ui/ui.h"

// ---------------------------------------------------------------------------------
// Message tables.

namespace {

bool Matches(const MessageEntry& entry, UINT message, UINT code, UINT id) {
  if (entry.message != message) return false;
  return message != WM_COMMAND || (entry.code == code && entry.id == id);
}

const MessageEntry* Search(const MessageMap* pMap, UINT message, UINT code, UINT id) {
  for (; pMap != nullptr; pMap = pMap->base ? pMap->base() : nullptr) {
    for (const MessageEntry* e = pMap->entries; e->handler != nullptr; ++e) {
      if (Matches(*e, message, code, id)) return e;
    }
  }
  return nullptr;
}

// The last lookup: the flash loops send the same message to the same window
// hundreds of thousands of times in a row. Tables are static and never change, so an
// entry found once stays right for that key.
// A window's tables follow from its class alone, so the cache is keyed by the class
// (its type_info, read from the object without a call) rather than by the table
// GetMessageMap would give: the hit path then makes no call before the handler and
// ends in a jump to it. The key packs message, notification code and control id into
// one word.
struct LookupCache {
  const std::type_info* type = nullptr;
  std::uint64_t key = 0;
  const MessageEntry* entry = nullptr;
};
LookupCache g_cache;

std::uint64_t CacheKey(UINT message, UINT code, UINT id) {
  return (std::uint64_t{message} << 32) | (std::uint64_t{code} << 16) | id;
}

// A message the cache does not answer: the tables are searched and the cache takes
// the result. Out of line, so that the hit path of WindowProc stays a few
// instructions and ends in a jump to the handler.
__attribute__((noinline)) const MessageEntry* SearchAndCache(const std::type_info* pType,
                                                             const MessageMap* pMap, UINT message,
                                                             UINT code, UINT id) {
  const MessageEntry* pEntry = Search(pMap, message, code, id);
  g_cache = {pType, CacheKey(message, code, id), pEntry};
  return pEntry;
}

}  // namespace

const MessageMap* CCmdTarget::GetThisMessageMap() {
  static const MessageEntry entries[] = {{0, 0, 0, nullptr}};
  static const MessageMap map = {nullptr, entries};
  return &map;
}

const MessageMap* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const MessageEntry* CCmdTarget::FindMessageEntry(UINT message, UINT code, UINT id) const {
  return Search(GetMessageMap(), message, code, id);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  UINT code = 0;
  UINT id = 0;
  if (message == WM_COMMAND) {
    code = ui::detail::HighWord(wParam);
    id = ui::detail::LowWord(wParam);
  }
  const LookupCache& cache = g_cache;
  if (cache.type == &typeid(*this) && cache.key == CacheKey(message, code, id) &&
      cache.entry != nullptr) [[likely]]
    return cache.entry->handler(this, wParam, lParam);
  return DispatchUncached(message, code, id, wParam, lParam);
}

__attribute__((noinline)) LRESULT CWnd::DispatchUncached(UINT message, UINT code, UINT id,
                                                         WPARAM wParam, LPARAM lParam) {
  const MessageEntry* pEntry = SearchAndCache(&typeid(*this), GetMessageMap(), message, code, id);
  if (pEntry != nullptr) return pEntry->handler(this, wParam, lParam);
  return DefWindowProc(message, wParam, lParam);
}
