// CGFile: one file handle and one path; chooses a file in the common file dialog and
// reads it whole (a logic file: a raw flash image, byte k for flash address k).
#pragma once

#include <string>

#include "platform/kernel/kernel.h"
#include "platform/ui/ui.h"

class CGFile {
 public:
  static constexpr int FORMAT_BUFFER_SIZE = 256;

  CGFile();
  virtual ~CGFile();
  CGFile(const CGFile&) = delete;
  CGFile& operator=(const CGFile&) = delete;

  // Open dialog for GENERIC_READ, save dialog otherwise. TRUE with the path taken when
  // the operator confirms a file (it need not exist); FALSE, path unchanged, on cancel.
  BOOL SelectFile(CWnd* pParent, DWORD dwMode, LPCSTR lpszExtension, LPCSTR lpszFilter);
  // Opens the stored path, or lpszPath when none is stored yet.
  BOOL Open(LPCSTR lpszPath, DWORD dwMode);
  void Close();
  // The low 32 bits of the size; 0 when closed.
  DWORD GetSize();
  // TRUE when the open file's size does not fit in the 32 bits GetSize returns (4 GiB - 1,
  // which GetSize cannot tell from a failure, counts as not fitting).
  BOOL IsTooLarge();
  // FILE_TYPE_DISK for an ordinary file; FILE_TYPE_UNKNOWN when closed.
  DWORD GetType();
  // One read of dwCount bytes (0: the whole file size). Returns the bytes read.
  DWORD Read(LPVOID lpBuffer, DWORD dwCount);
  DWORD Write(LPCVOID lpBuffer, DWORD dwCount);
  LPCSTR GetPathName() const { return m_strPath.c_str(); }
  // Sets the path from a printf-style format; text beyond 255 characters is cut.
  void Format(LPCSTR lpszFormat, ...);

 private:
  HANDLE m_hFile;
  std::string m_strPath;
};
