// CDriverBoard: the board object that works through the board driver library:
// loading it, discovering and opening boards, and the flash algorithms.
#pragma once

#include "board/flashboard.h"
#include "board/vorniq.h"

class CDriverBoard final : public CFlashBoard {
 public:
  // Loads the driver library; a missing library (or entry point) ends the process
  // with status 1 after telling the operator.
  CDriverBoard();
  ~CDriverBoard() override;

  int ReadChipID() override;
  BOOL Erase() override;
  BOOL Program() override;
  BOOL Verify() override;
  BOOL Open(DWORD dwIndex) override;
  void Close() override;
  BOOL Search() override;

  virtual BOOL LoadDriver();
  virtual void FreeDriver();

  BOOL IsOldRevision();
  void BeginAccess();
  void EndAccess();
  void SetAccessMode(DWORD dwOn);

 private:
  // The driver's position of the current board (see BoardList::m_dwPosition).
  DWORD DriverPosition() const;
  DWORD WriteCycle(DWORD dwAddress, DWORD dwData);
  DWORD ReadByte(DWORD dwAddress);

  HMODULE m_hDriver;
};
