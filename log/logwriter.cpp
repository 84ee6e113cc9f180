/*
 * Formats a message into one buffer, copies it to the other and inserts that at the edit control's
 * selection. Attach sets the target; Print looks the handle up again for each message.
 */
#include "log/logwriter.h"

#include <cstdarg>
#include <cstring>

#include "platform/format/format.h"

CLogWriter g_Log;

CLogBuffers::CLogBuffers()
    : m_pFormat(new char[INITIAL_CAPACITY]()),
      m_pOutput(new char[INITIAL_CAPACITY]()),
      m_dwCapacity(INITIAL_CAPACITY) {}

CLogBuffers::~CLogBuffers() {
  delete[] m_pFormat;
  delete[] m_pOutput;
}

void CLogBuffers::Grow(DWORD dwCapacity) {
  delete[] m_pFormat;
  delete[] m_pOutput;
  m_pFormat = new char[dwCapacity]();
  m_pOutput = new char[dwCapacity]();
  m_dwCapacity = dwCapacity;
}

CLogWriter::CLogWriter() : m_hOutput(nullptr) {}

void CLogWriter::Attach(CEdit* pOutput) { m_hOutput = pOutput ? pOutput->GetSafeHwnd() : nullptr; }

void CLogWriter::Print(LPCSTR lpszFormat, ...) {
  const DWORD dwNeeded = static_cast<DWORD>(std::strlen(lpszFormat)) + 128;
  // Capacity never drops below 1024, the most wvsprintfA writes; a 900-character format needs 1028
  // and grows both.
  if (dwNeeded >= m_Buffers.m_dwCapacity) m_Buffers.Grow(dwNeeded);

  va_list args;
  va_start(args, lpszFormat);
  wvsprintfA(m_Buffers.m_pFormat, lpszFormat, args);
  va_end(args);
  // Passed as an argument, so a '%' in the finished text is not expanded again.
  wsprintfA(m_Buffers.m_pOutput, "%s", m_Buffers.m_pFormat);

  if (CEdit* pOutput = CEdit::FromHandle(m_hOutput)) {
    pOutput->ReplaceSel(m_Buffers.m_pOutput, FALSE);
  }
}
