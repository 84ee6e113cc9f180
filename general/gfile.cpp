/*
 * Keeps one path and one file handle and passes reads and writes to the kernel calls. SelectFile,
 * Format or Open's argument supplies the path; Open turns it into the handle that the size, type,
 * read and write calls share until Close. INVALID_HANDLE_VALUE marks the closed state, in which
 * those calls return early. Close leaves the path in place, so a later Open can reuse it.
 */
#include "general/gfile.h"

#include <cstdarg>
#include <cstring>

#include "platform/format/format.h"

CGFile::CGFile() : m_hFile(INVALID_HANDLE_VALUE) {}

CGFile::~CGFile() { Close(); }

BOOL CGFile::SelectFile(CWnd* pParent, DWORD dwMode, LPCSTR lpszExtension, LPCSTR lpszFilter) {
  CFileDialog dlg(dwMode == GENERIC_READ ? TRUE : FALSE, lpszExtension, nullptr,
                  OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, lpszFilter, pParent);
  if (dlg.DoModal() != IDOK) return FALSE;
  m_strPath = dlg.GetPathName();
  return TRUE;
}

BOOL CGFile::Open(LPCSTR lpszPath, DWORD dwMode) {
  if (m_hFile != INVALID_HANDLE_VALUE) return TRUE;
  // A stored path wins over lpszPath, and a path taken here stays stored even when opening fails.
  if (m_strPath.empty() && lpszPath != nullptr) m_strPath = lpszPath;
  if (m_strPath.empty()) return FALSE;

  if (dwMode == GENERIC_READ) {
    m_hFile = CreateFileA(m_strPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  } else {
    // CREATE_ALWAYS empties an existing file right here, before any Write.
    m_hFile = CreateFileA(m_strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  return m_hFile != INVALID_HANDLE_VALUE ? TRUE : FALSE;
}

void CGFile::Close() {
  if (m_hFile == INVALID_HANDLE_VALUE) return;
  CloseHandle(m_hFile);
  // Makes a second Close, such as the destructor's, do nothing.
  m_hFile = INVALID_HANDLE_VALUE;
}

DWORD CGFile::GetSize() {
  if (m_hFile == INVALID_HANDLE_VALUE) return 0;
  DWORD dwSZH = 0;
  const DWORD dwSize = GetFileSize(m_hFile, &dwSZH);
  // With a non-zero high half, 0xFFFFFFFF is a real low half: size 0x1FFFFFFFF returns 0xFFFFFFFF,
  // not 0.
  return dwSize == INVALID_FILE_SIZE && dwSZH == 0 ? 0 : dwSize;
}

BOOL CGFile::IsTooLarge() {
  if (m_hFile == INVALID_HANDLE_VALUE) return FALSE;
  DWORD dwSZH = 0;
  const DWORD dwSize = GetFileSize(m_hFile, &dwSZH);
  // 4 GiB - 1 fits the 32 bits, but it is also GetFileSize's failure answer, which
  // GetSize reads as 0: such a file would load as an empty image.
  return dwSZH != 0 || dwSize == INVALID_FILE_SIZE ? TRUE : FALSE;
}

DWORD CGFile::GetType() {
  if (m_hFile == INVALID_HANDLE_VALUE) return FILE_TYPE_UNKNOWN;
  return GetFileType(m_hFile);
}

DWORD CGFile::Read(LPVOID lpBuffer, DWORD dwCount) {
  if (m_hFile == INVALID_HANDLE_VALUE) return 0;
  // The buffer must then hold GetSize() bytes, counted from the file's start, not from the current
  // position.
  if (dwCount == 0) dwCount = GetSize();
  DWORD dwSIZE = 0;
  if (!ReadFile(m_hFile, lpBuffer, dwCount, &dwSIZE, nullptr)) return 0;
  return dwSIZE;
}

DWORD CGFile::Write(LPCVOID lpBuffer, DWORD dwCount) {
  if (m_hFile == INVALID_HANDLE_VALUE || dwCount == 0) return 0;
  DWORD dwSIZE = 0;
  if (!WriteFile(m_hFile, lpBuffer, dwCount, &dwSIZE, nullptr)) return 0;
  return dwSIZE;
}

void CGFile::Format(LPCSTR lpszFormat, ...) {
  // The formatter may write a whole 1024-byte line; format there, then keep what fits
  // the 256-byte path buffer.
  char szLine[WSPRINTF_LIMIT];
  va_list args;
  va_start(args, lpszFormat);
  wvsprintfA(szLine, lpszFormat, args);
  va_end(args);
  char lpszBuf[FORMAT_BUFFER_SIZE];
  std::strncpy(lpszBuf, szLine, sizeof(lpszBuf) - 1);
  lpszBuf[sizeof(lpszBuf) - 1] = '\0';
  m_strPath = lpszBuf;
}
