#include "board/flashboard.h"

#include <cstring>
#include <new>

CByteBuffer::CByteBuffer() : m_pData(new BYTE[1]()), m_dwSize(1) {}

CByteBuffer::~CByteBuffer() { delete[] m_pData; }

BoardList::BoardList() : m_dwCount(0), m_dwType{}, m_szLabel{}, m_dwPosition{} {
  for (DWORD i = 0; i < MAX_BOARDS; ++i) m_dwPosition[i] = i;
}

CFlashBoard::CFlashBoard() = default;

CFlashBoard::~CFlashBoard() = default;

BYTE* CFlashBoard::GetBuffer(DWORD dwSize) {
  if (dwSize > m_Image.m_dwSize) {
    // A file far larger than memory must not take the old image with it.
    BYTE* pData = new (std::nothrow) BYTE[dwSize];
    if (pData == nullptr) return nullptr;
    delete[] m_Image.m_pData;
    m_Image.m_pData = pData;
  }
  m_Image.m_dwSize = dwSize;
  return m_Image.m_pData;
}

const char* CFlashBoard::GetName(DWORD dwIndex) {
  if (dwIndex >= m_List.m_dwCount) return nullptr;
  return m_List.m_szLabel[dwIndex];
}

DWORD CFlashBoard::GetCount() { return m_List.m_dwCount; }

DWORD CFlashBoard::GetCurrent() { return m_State.m_dwCurrent; }

int CFlashBoard::IsOpen() { return m_State.m_nOpen; }

void CFlashBoard::SetNotify(HWND hWnd, UINT uMessage) {
  m_Notify.m_hWnd = hWnd;
  m_Notify.m_uMessage = uMessage;
}

DWORD CFlashBoard::GetCurrentType() const {
  // Only called after a successful open, whose index came from the list.
  const DWORD dwIndex = m_State.m_dwCurrent;
  return dwIndex < MAX_BOARDS ? m_List.m_dwType[dwIndex] : 0xFFFFFFFFu;
}
