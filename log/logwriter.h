// CLogWriter: the tool's message log, a printf-style writer whose lines land in the
// main window's log control. g_Log is the one instance.
#pragma once

#include "platform/format/format.h"
#include "platform/kernel/kernel.h"
#include "platform/ui/ui.h"

// The format buffer and the output buffer, always of the same capacity.
class CLogBuffers {
 public:
  static constexpr DWORD INITIAL_CAPACITY = 1024;

  CLogBuffers();
  ~CLogBuffers();
  CLogBuffers(const CLogBuffers&) = delete;
  CLogBuffers& operator=(const CLogBuffers&) = delete;

  // Replaces both buffers by new ones of dwCapacity bytes; contents are not kept.
  void Grow(DWORD dwCapacity);

  char* m_pFormat;
  char* m_pOutput;
  DWORD m_dwCapacity;
};

class CLogWriter {
 public:
  CLogWriter();

  void Attach(CEdit* pOutput);
  void Print(LPCSTR lpszFormat, ...) QV_FORMAT_CHECK(2, 3);

 private:
  // The control is kept by its handle: once the window is gone the handle no longer
  // resolves and messages are dropped, instead of reaching a destroyed control.
  HWND m_hOutput;
  CLogBuffers m_Buffers;
};

extern CLogWriter g_Log;
