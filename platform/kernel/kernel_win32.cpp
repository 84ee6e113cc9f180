// The additions of the kernel layer on Windows: the safe library search, the test seams
// on the program's own imports, and the loader's words for a failed load.
#include <cstring>
#include <string>

#include "platform/kernel/kernel.h"

namespace {

thread_local std::string t_text;

// The program's import address table slot of kernel32's <name>, or null. Every call the
// program makes to that function goes through this slot (it is statically linked: the
// board library's calls are the program's).
void** ImportSlot(const char* lpszName) {
  auto* base = reinterpret_cast<BYTE*>(::GetModuleHandleA(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return nullptr;
  for (auto* desc = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
       desc->Name != 0; ++desc) {
    if (::lstrcmpiA(reinterpret_cast<const char*>(base + desc->Name), "kernel32.dll") != 0)
      continue;
    if (desc->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + desc->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), lpszName) == 0)
        return reinterpret_cast<void**>(&slots->u1.Function);
    }
  }
  return nullptr;
}

// Points the slot at pfn; returns what it held.
void* Patch(void** slot, void* pfn) {
  DWORD dwOld = 0;
  ::VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &dwOld);
  void* const before = *slot;
  *slot = pfn;
  ::VirtualProtect(slot, sizeof(*slot), dwOld, &dwOld);
  return before;
}

// The hook is a plain function; the slot needs the system's calling convention.
kernel::SleepHook g_sleepHook = nullptr;
void* g_realSleep = nullptr;
void WINAPI HookedSleep(DWORD dwMilliseconds) { g_sleepHook(dwMilliseconds); }

kernel::ReadFunction g_readFunction = nullptr;
void* g_realReadFile = nullptr;

// Installs pfn (or the real function again, for null) in the slot of lpszName.
void Replace(const char* lpszName, void*& real, void* pfn) {
  void** slot = ImportSlot(lpszName);
  if (slot == nullptr) return;
  if (real == nullptr) real = *slot;
  Patch(slot, pfn != nullptr ? pfn : real);
}

}  // namespace

namespace kernel {

BOOL RestrictLibrarySearch() {
  // A DLL directory set takes the current folder out of the search that LoadLibraryA makes
  // (the program's folder, this one, the system's folders, PATH). The program's own folder
  // changes nothing else, since it is searched first anyway. An empty string would say the
  // same to Windows, but wine takes it for no directory at all and keeps the current folder.
  // SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) would also take PATH out, and
  // with it a driver that its vendor installed on PATH: not used.
  const std::string folder = ExecutableDirectory();
  return !folder.empty() && ::SetDllDirectoryA(folder.c_str());
}

SleepHook SetSleepHook(SleepHook hook) {
  const SleepHook previous = g_sleepHook;
  g_sleepHook = hook;
  Replace("Sleep", g_realSleep, hook != nullptr ? reinterpret_cast<void*>(&HookedSleep) : nullptr);
  return previous;
}

ReadFunction SetReadFunction(ReadFunction function) {
  const ReadFunction previous = g_readFunction;
  g_readFunction = function;
  Replace("ReadFile", g_realReadFile, reinterpret_cast<void*>(function));
  return previous;
}

const char* ExecutableDirectory() {
  char szPath[MAX_PATH * 4];
  const DWORD dwLength = ::GetModuleFileNameA(nullptr, szPath, sizeof(szPath));
  t_text.clear();
  if (dwLength == 0 || dwLength >= sizeof(szPath)) return t_text.c_str();
  t_text.assign(szPath, dwLength);
  const std::size_t slash = t_text.find_last_of("\\/");
  t_text.resize(slash == std::string::npos ? 0 : slash);
  return t_text.c_str();
}

const char* LibrarySearchPlaces() {
  std::string places = ExecutableDirectory();
  places += " (beside the program)";
  char szFolder[MAX_PATH * 4];
  const UINT nSystem = ::GetSystemDirectoryA(szFolder, sizeof(szFolder));
  if (nSystem > 0 && nSystem < sizeof(szFolder)) places += ", " + std::string(szFolder);
  const UINT nWindows = ::GetWindowsDirectoryA(szFolder, sizeof(szFolder));
  if (nWindows > 0 && nWindows < sizeof(szFolder)) {
    places += ", " + std::string(szFolder) + "\\system";
    places += ", " + std::string(szFolder);
  }
  places += ", the folders of PATH";
  t_text = places;
  return t_text.c_str();
}

const char* LastLoadError() {
  const DWORD dwError = ::GetLastError();
  t_text.clear();
  if (dwError == ERROR_SUCCESS) return t_text.c_str();
  char szMessage[512] = "";
  DWORD dwLength = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, dwError, 0, szMessage, sizeof(szMessage), nullptr);
  while (dwLength > 0 && (szMessage[dwLength - 1] == '\n' || szMessage[dwLength - 1] == '\r' ||
                          szMessage[dwLength - 1] == ' '))
    szMessage[--dwLength] = '\0';
  std::string message = dwLength > 0 ? szMessage : "cannot be loaded";
  // The system's texts name the file as "%1", which is for FormatMessage's caller to fill.
  for (std::size_t at = message.find("%1"); at != std::string::npos; at = message.find("%1"))
    message.replace(at, 2, "the library");
  t_text = "LoadLibraryA: " + message;
  t_text += " (error " + std::to_string(dwError) + ")";
  ::SetLastError(dwError);
  return t_text.c_str();
}

}  // namespace kernel
