// CDriverBoard: the board object that works through the board driver library:
// loading it, discovering and opening boards, and the flash algorithms.
#pragma once

#include "board/flash/bus.h"
#include "board/flashboard.h"
#include "board/vorniq.h"

// Tells the user that the driver cannot be used; it must not return to the board
// object: it ends the process (the window's box and status 1) or throws (the command
// line's run error, which unwinds out of the constructor). lpszText is the operator's
// message, lpszReason the loader's own words (empty when the library loaded but lacks an
// entry point).
using DriverMissingHandler = void (*)(const char* lpszText, const char* lpszReason);

class CDriverBoard final : public CFlashBoard {
 public:
  // Loads the driver library; a missing library (or entry point) ends the process
  // with status 1 after telling the operator, unless another handler is installed.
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
  // The discovery conversation of Search, without building the list: the driver's
  // record as it answered, with the detail call made for each position examined.
  // FALSE when the search call did not answer BD_OK. *pdwListed, when given, takes the
  // driver's own count, before it is cut to the MAX_BOARDS positions examined.
  BOOL Discover(tDalvList* pList, DWORD* pdwListed = nullptr);
  // The identification conversation of ReadChipID, without the log line: the chip ID
  // (manufacturer byte * 256 + device byte); *pdwRV takes the last command write's
  // answer when given.
  DWORD IdentifyChip(DWORD* pdwRV = nullptr);
  // The size of the open board's chip when the tool knows the chip (its chip table), the
  // smallest size the table holds when it does not; 0 when no board is open or it is not
  // identified yet.
  DWORD GetChipSize() const;
  // FALSE when the image is larger than the open board's known chip: written from
  // address 0 it would wrap at the chip's end over its first bytes.
  BOOL ImageFitsChip() const;
  // What the command line's own flash operations (board/flash/flash_ops.h) need to
  // reach the chip.
  qvflash::BoardBus GetBus() const { return {GetIoEntry(), DriverPosition()}; }

  // Replaces what a missing driver does (null restores the message box and status 1).
  static void SetDriverMissingHandler(DriverMissingHandler pfnHandler);
  void BeginAccess();
  void EndAccess();
  void SetAccessMode(DWORD dwOn);

 private:
  // The driver's position of the current board (see BoardList::m_dwPosition).
  DWORD DriverPosition() const;
  static PFN_VORNIQ_IO_STATUS GetIoEntry();
  DWORD WriteCycle(DWORD dwAddress, DWORD dwData);
  DWORD ReadByte(DWORD dwAddress);

  HMODULE m_hDriver;
  DWORD m_dwChipID;
};
