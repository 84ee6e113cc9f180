// The kernel calls of the original platform that the flash writer makes: on Windows the
// real ones from <windows.h>, on POSIX our own. Only what the tool uses, each doing what
// the tool relies on.
#pragma once

#ifdef _WIN32
#include "platform/kernel/kernel_win32.h"
#else

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONG = std::int32_t;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPDWORD = DWORD*;
using HANDLE = void*;
using FARPROC = void (*)();
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

// A loaded library. Opaque: only the kernel layer looks inside.
struct KernelModule;
using HMODULE = KernelModule*;

#define TRUE 1
#define FALSE 0
#define WINAPI

// A file handle is a file descriptor in disguise; this is the closed one.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define INVALID_FILE_SIZE 0xFFFFFFFFu

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_TYPE_UNKNOWN = 0x0000;
constexpr DWORD FILE_TYPE_DISK = 0x0001;
constexpr DWORD FILE_TYPE_CHAR = 0x0002;
constexpr DWORD FILE_TYPE_PIPE = 0x0003;

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// "VORNIQ.DLL" -> libvorniq.so, looked for beside the executable, then on the system's
// library search path; never in the working directory, never by a relative path.
//
// The module name is lower-cased, a ".dll" extension is dropped and the name becomes
// lib<name>.so; a name with a slash or a backslash in it is refused (null). The first
// place that has a file of that name decides: it is loaded (RTLD_NOW | RTLD_LOCAL) or
// the call fails, and no later place is tried. The system step searches the absolute
// folders of the dynamic linker's search list (LD_LIBRARY_PATH, the executable's run
// path, the system folders, as the linker parsed them at start-up) one by one, by full
// path; then, as long as every element of that list is absolute, a plain dlopen of the
// bare name finds what only the linker's cache (ld.so.cache) knows. An empty or
// relative element would make the linker look in the working directory: such elements
// are skipped, and the cache is then not consulted.
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Tries the exact name, then the plain C name of a decorated standard-call name
// ("_VORNIQ_BDSearch@4" -> "VORNIQ_BDSearch"). A name that is not a pointer to text
// (the platform's ordinal form, a value below 0x10000) finds nothing.
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

// GENERIC_READ alone opens read-only, anything else opens for writing (with
// GENERIC_READ too, for reading and writing). OPEN_EXISTING opens what is there,
// CREATE_ALWAYS creates or truncates; other dispositions fail. Every descriptor is
// close-on-exec, non-blocking (a FIFO without a writer opens at once and reads empty;
// one without a reader refuses a write open at once) and never becomes a controlling
// terminal. A folder does not open: INVALID_HANDLE_VALUE. Sharing mode, security
// attributes, flags and template are not used.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// On an ordinary file, read(2) until nNumberOfBytesToRead bytes are in or the file ends;
// on a pipe, socket or device, one read(2) of at most that many. A read that a signal
// interrupts is repeated. FALSE on an error (EAGAIN included) with 0 bytes reported;
// end of file is TRUE with the bytes read before it (0 at the end). WriteFile is one
// write(2), repeated only when a signal interrupts it. No overlapped I/O.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// The low 32 bits of a regular file's size, the high 32 bits into *lpFileSizeHigh when
// given; 0 for FIFOs, sockets and devices. INVALID_FILE_SIZE (and 0 high) on a bad handle.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a device, FILE_TYPE_PIPE for a
// FIFO or socket, FILE_TYPE_UNKNOWN otherwise (a bad handle included).
DWORD GetFileType(HANDLE hFile);
BOOL CloseHandle(HANDLE hObject);
// Waits dwMilliseconds (0 yields the processor), carrying on after signals, unless a
// sleep hook is installed (kernel::SetSleepHook).
void Sleep(DWORD dwMilliseconds);

namespace kernel {

// Seam for tests and benchmarks: replaces what Sleep does (null restores the real
// wait). Returns the previous hook.
using SleepHook = void (*)(DWORD dwMilliseconds);
SleepHook SetSleepHook(SleepHook hook);

// Seam for tests: replaces the read(2) behind ReadFile (null restores it), so that a
// suite can make a read fail, be interrupted (EINTR) or come back short, as when a file
// shrinks between GetFileSize and ReadFile. Returns the previous function. The
// replacement gets the descriptor, the buffer and the count ReadFile was given.
using ReadFunction = ssize_t (*)(int fd, void* buffer, size_t count);
ReadFunction SetReadFunction(ReadFunction function);

// Folder of the running executable, without a trailing slash ("/" for the root; empty
// when /proc/self/exe cannot be read, and LoadLibraryA then skips that step).
const char* ExecutableDirectory();

// Where LoadLibraryA looks, in its order, for a person to read: the executable's folder,
// the linker's folders, its cache when it is consulted ("/opt/qv (beside the program),
// /usr/lib/x86_64-linux-gnu, ..., the linker's cache (ld.so.cache)"). Valid until the
// next call on this thread.
const char* LibrarySearchPlaces();

// Why the last LoadLibraryA of this thread failed, in the loader's own words, with the
// path it tried ("/opt/qv/libvorniq.so: invalid ELF header"); empty after a success.
const char* LastLoadError();

}  // namespace kernel

#endif  // _WIN32
