// CFlashBoard: the board interface the main window works with. It holds the image to
// be written, the list of boards found, which board is current and open, and where
// progress notifications go. Discovery, opening and the flash algorithms belong to the
// driver board (driverboard.h).
#pragma once

#include "platform/kernel/kernel.h"
#include "platform/ui/ui.h"

// Progress notification sent to the window named with SetNotify: wParam is a byte
// offset into the image, lParam one of the kinds below.
constexpr UINT WM_FLASH_NOTIFY = WM_USER + 100;
constexpr LPARAM NOTIFY_PROGRESS = 0;
constexpr LPARAM NOTIFY_ERROR = 2;

// The window offers four board buttons, so at most four boards are listed.
constexpr DWORD MAX_BOARDS = 4;
constexpr DWORD BOARD_LABEL_SIZE = 128;

// The image: bytes of the logic file, byte k for flash address k.
struct CByteBuffer {
  CByteBuffer();
  ~CByteBuffer();
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;

  BYTE* m_pData;
  DWORD m_dwSize;
};

struct BoardState {
  BoardState() : m_nOpen(0), m_dwCurrent(0) {}

  int m_nOpen;        // 1 while a board is open
  DWORD m_dwCurrent;  // list index of the board opened last
};

struct BoardList {
  BoardList();

  DWORD m_dwCount;
  DWORD m_dwType[MAX_BOARDS];
  char m_szLabel[MAX_BOARDS][BOARD_LABEL_SIZE];
  // The driver's own position of each entry. Boards of unknown type are left out of
  // the list, so an entry's list index and its driver position can differ; every
  // driver call for an entry passes this position.
  DWORD m_dwPosition[MAX_BOARDS];
};

struct NotifyTarget {
  NotifyTarget() : m_hWnd(nullptr), m_uMessage(0) {}

  HWND m_hWnd;
  UINT m_uMessage;
};

class CFlashBoard {
 public:
  CFlashBoard();
  virtual ~CFlashBoard();
  CFlashBoard(const CFlashBoard&) = delete;
  CFlashBoard& operator=(const CFlashBoard&) = delete;

  virtual int ReadChipID() = 0;
  virtual BOOL Erase() = 0;
  virtual BOOL Program() = 0;
  virtual BOOL Verify() = 0;
  virtual BOOL Open(DWORD dwIndex) = 0;
  virtual void Close() = 0;
  virtual BOOL Search() = 0;

  // Makes the image dwSize bytes long and returns its storage for the caller to fill.
  // Storage grows (contents not kept) only when dwSize exceeds the current length. When
  // the larger storage cannot be allocated, returns null and the image stays as it was.
  virtual BYTE* GetBuffer(DWORD dwSize);
  // Inline: the flash loops read the size and notify once per byte, and the driver
  // board, being final, calls these two directly.
  virtual DWORD GetSize() { return m_Image.m_dwSize; }
  virtual const char* GetName(DWORD dwIndex);  // null when dwIndex is not below the count
  virtual DWORD GetCount();
  virtual DWORD GetCurrent();
  virtual int IsOpen();
  virtual void SetNotify(HWND hWnd, UINT uMessage);
  virtual void Notify(WPARAM wParam, LPARAM lParam) {
    if (m_Notify.m_hWnd == nullptr) return;
    SendMessageA(m_Notify.m_hWnd, m_Notify.m_uMessage, wParam, lParam);
  }

  DWORD GetCurrentType() const;

 protected:
  CByteBuffer m_Image;
  BoardState m_State;
  BoardList m_List;
  NotifyTarget m_Notify;
};
