// The additions of the kernel layer on Windows: the safe library search, the program's
// folder, and the loader's words for a failed load.
#include <cstring>
#include <string>

#include "platform/kernel/kernel.h"

namespace {

thread_local std::string t_text;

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
