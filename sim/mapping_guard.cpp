#include "sim/mapping_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vsim {
namespace {

// One watched mapping. The handler may run between any two instructions of the thread
// that drives the boards, so begin is written last when a slot is filled and first when
// it is emptied; 0 marks an empty slot.
struct Watched {
  std::atomic<uintptr_t> begin{0};
  size_t length = 0;
  FastRead* fast = nullptr;
  const char* line = nullptr;
  size_t line_length = 0;
  volatile sig_atomic_t lost = 0;
};
static_assert(std::atomic<uintptr_t>::is_always_lock_free);

Watched g_watched[BD_MAX_POSITIONS];
struct sigaction g_previous {};
bool g_installed = false;

// What would have happened without us: the handler before ours, or the default action.
void pass_on(int signal, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) != 0) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(signal);
    return;
  }
  // The default action ends the process. A fault comes back as soon as the faulting
  // instruction runs again; a signal someone sent has to be sent again (it stays blocked,
  // and so pending, until this handler returns).
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  ::sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);
}

void on_sigbus(int signal, siginfo_t* info, void* context) {
  // Only the kernel's own reports of a fault carry an address worth believing.
  if (info != nullptr && info->si_code > 0) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Watched& slot : g_watched) {
      const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
      if (begin == 0 || address < begin || address - begin >= slot.length) continue;
      const int saved_errno = errno;
      void* fresh = ::mmap(reinterpret_cast<void*>(begin), slot.length, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      if (fresh == MAP_FAILED) break;  // nothing to put there: the fault stays a fault
      if (slot.lost == 0) {
        slot.lost = 1;
        // Atomic stores, as the entry point's loads are: this runs between two of its
        // instructions.
        std::atomic_ref(slot.fast->cells).store(nullptr, std::memory_order_relaxed);
        std::atomic_ref(slot.fast->program_cells).store(nullptr, std::memory_order_relaxed);
        ssize_t written = ::write(STDERR_FILENO, slot.line, slot.line_length);
        (void)written;
      }
      errno = saved_errno;
      return;
    }
  }
  pass_on(signal, info, context);
}

void install_once() {
  if (g_installed) return;
  struct sigaction action {};
  action.sa_sigaction = &on_sigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  g_installed = ::sigaction(SIGBUS, &action, &g_previous) == 0;
}

// The handler lives in this library: put the one before it back when the library goes, or
// a later SIGBUS of the process would jump into unmapped code.
__attribute__((destructor)) void uninstall() {
  if (!g_installed) return;
  struct sigaction current {};
  if (::sigaction(SIGBUS, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) != 0 &&
      current.sa_sigaction == &on_sigbus) {
    ::sigaction(SIGBUS, &g_previous, nullptr);
  }
  g_installed = false;
}

}  // namespace

void watch_mapping(uint32_t position, void* begin, size_t length, FastRead* fast,
                   const std::string& line) {
  if (position >= BD_MAX_POSITIONS) return;
  install_once();
  Watched& slot = g_watched[position];
  slot.begin.store(0, std::memory_order_release);
  slot.length = length;
  slot.fast = fast;
  slot.line = line.data();
  slot.line_length = line.size();
  slot.lost = 0;
  slot.begin.store(reinterpret_cast<uintptr_t>(begin), std::memory_order_release);
}

void unwatch_mapping(uint32_t position) {
  if (position < BD_MAX_POSITIONS) g_watched[position].begin.store(0, std::memory_order_release);
}

bool mapping_lost(uint32_t position) {
  return position < BD_MAX_POSITIONS && g_watched[position].begin.load() != 0 &&
         g_watched[position].lost != 0;
}

}  // namespace vsim
