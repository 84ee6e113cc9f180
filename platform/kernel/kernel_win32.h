// The kernel calls on Windows are the system's own: LoadLibraryA, GetProcAddress,
// FreeLibrary, CreateFileA, ReadFile, WriteFile, GetFileSize, GetFileType, CloseHandle and
// Sleep come from <windows.h>. What is here is what the POSIX layer offers beside them.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kernel {

// Takes the current folder out of the library search before the first LoadLibraryA: a
// VORNIQ.DLL planted beside an operator's images must never be loaded. The search is then
// the program's folder, the system's folders and PATH, where a vendor's installer puts its
// driver. Runs once, before main (kSafeLibrarySearch below); TRUE when Windows took it.
// (SetDllDirectoryA with the program's own folder.)
BOOL RestrictLibrarySearch();

// Folder of the running program, without a trailing backslash (empty when unknown).
const char* ExecutableDirectory();

// Where LoadLibraryA looks, in its order, for a person to read: "C:\qv (beside the
// program), C:\windows\system32, C:\windows\system, C:\windows, the folders of PATH".
// Valid until the next call on this thread.
const char* LibrarySearchPlaces();

// Why the LoadLibraryA just made failed, in the system's words, from the thread's last
// error ("LoadLibraryA: Bad EXE format (error 193)"): call it right after the failure.
const char* LastLoadError();

}  // namespace kernel

// In every program that can load a library, before main.
inline const BOOL kSafeLibrarySearch = kernel::RestrictLibrarySearch();
