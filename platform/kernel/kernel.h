// The kernel calls of the original platform that the flash writer makes, on POSIX.
// Only what the tool uses, each doing what the tool relies on.
#pragma once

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
HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Tries the exact name, then the plain C name of a decorated standard-call name
// ("_VORNIQ_BDSearch@4" -> "VORNIQ_BDSearch").
FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL FreeLibrary(HMODULE hLibModule);

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_CHAR for a device, FILE_TYPE_PIPE for a
// FIFO or socket, FILE_TYPE_UNKNOWN otherwise (a bad handle included).
DWORD GetFileType(HANDLE hFile);
BOOL CloseHandle(HANDLE hObject);
void Sleep(DWORD dwMilliseconds);

namespace kernel {

// Seam for tests and benchmarks: replaces what Sleep does (null restores the real
// wait). Returns the previous hook.
using SleepHook = void (*)(DWORD dwMilliseconds);
SleepHook SetSleepHook(SleepHook hook);

// Folder of the running executable, without a trailing slash.
const char* ExecutableDirectory();

}  // namespace kernel
