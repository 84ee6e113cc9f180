#include "board/driverboard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/board_types.h"
#include "board/flash/chip_table.h"
#include "board/flash/jedec.h"
#include "log/logwriter.h"
#include "platform/format/format.h"

namespace {

// The six entry points, one set per process, shared by every board object.
PFN_VORNIQ_BDSearch g_pfnBDSearch = nullptr;
PFN_VORNIQ_BDDetailInfo g_pfnBDDetailInfo = nullptr;
PFN_VORNIQ_BDOpen g_pfnBDOpen = nullptr;
PFN_VORNIQ_BDClose g_pfnBDClose = nullptr;
PFN_VORNIQ_IO_STATUS g_pfnIoStatus = nullptr;
PFN_VORNIQ_IO_STATUS2 g_pfnIoStatus2 = nullptr;

// Fixed arguments of the open and access calls.
constexpr DWORD OPEN_ARG1 = 3;
constexpr DWORD OPEN_ARG2 = 1;
constexpr DWORD ACCESS_ARG = 3;

// The window's tables of command cycles, from the command set's one description.
constexpr const auto& dwIDADDRTBL = qvflash::jedec::kIdentifyAddresses;
constexpr const auto& dwIDDATATBL = qvflash::jedec::kIdentifyData;
constexpr const auto& dwERASEADDRTBL = qvflash::jedec::kEraseAddresses;
constexpr const auto& dwERASEDATATBL = qvflash::jedec::kChipEraseData;

// The chip needs a moment to switch between identification and array reads; 10 ms is
// far beyond the datasheets' microseconds and costs nothing the operator notices.
constexpr DWORD ID_MODE_WAIT_MS = 10;
// Chip erase is not polled: this wait is the whole erase time, and the same settling
// wait ends program and verify.
constexpr DWORD OPERATION_WAIT_MS = 100;

constexpr DWORD PROGRESS_STEP = 100;

// The window's missing-driver path: the loader's reason on standard error for whoever
// installs the tool, the box for the operator, then an ordinary exit.
void ShowDriverMissing(const char* lpszText, const char* lpszReason) {
  if (lpszReason != nullptr && *lpszReason != '\0')
    std::fprintf(stderr, "qvflash: %s\n", lpszReason);
  AfxMessageBox(lpszText, MB_ICONERROR);
  std::exit(1);
}

DriverMissingHandler g_pfnDriverMissing = ShowDriverMissing;

[[noreturn]] void DriverMissing(const char* lpszText, const char* lpszReason) {
  g_pfnDriverMissing(lpszText, lpszReason);
  std::exit(1);  // a handler must not return; should one do so, the process still ends
}

}  // namespace

CDriverBoard::CDriverBoard() : m_hDriver(nullptr), m_dwChipID(0) { LoadDriver(); }

void CDriverBoard::SetDriverMissingHandler(DriverMissingHandler pfnHandler) {
  g_pfnDriverMissing = pfnHandler != nullptr ? pfnHandler : ShowDriverMissing;
}

PFN_VORNIQ_IO_STATUS CDriverBoard::GetIoEntry() { return g_pfnIoStatus; }

CDriverBoard::~CDriverBoard() { FreeDriver(); }

BOOL CDriverBoard::LoadDriver() {
  m_hDriver = LoadLibraryA("VORNIQ.DLL");
  if (m_hDriver == nullptr)
    DriverMissing("Not Found VORNIQ.DLL : Check Please !", kernel::LastLoadError());

  struct EntryPoint {
    const char* lpszName;
    void** ppfn;
  };
  const EntryPoint entries[] = {
      {"_VORNIQ_BDSearch@4", reinterpret_cast<void**>(&g_pfnBDSearch)},
      {"_VORNIQ_BDDetailInfo@8", reinterpret_cast<void**>(&g_pfnBDDetailInfo)},
      {"_VORNIQ_BDOpen@12", reinterpret_cast<void**>(&g_pfnBDOpen)},
      {"_VORNIQ_BDClose@4", reinterpret_cast<void**>(&g_pfnBDClose)},
      {"_VORNIQ_IO_STATUS@20", reinterpret_cast<void**>(&g_pfnIoStatus)},
      {"_VORNIQ_IO_STATUS2@24", reinterpret_cast<void**>(&g_pfnIoStatus2)},
  };
  for (const EntryPoint& entry : entries) {
    FARPROC pfn = GetProcAddress(m_hDriver, entry.lpszName);
    if (pfn == nullptr) {
      // A library without one of the six calls is no driver we can use; calling
      // through a null pointer later would crash the tool mid-operation.
      char szText[WSPRINTF_LIMIT];
      wsprintfA(szText, "VORNIQ.DLL : missing entry point %s", entry.lpszName);
      DriverMissing(szText, "");
    }
    *entry.ppfn = reinterpret_cast<void*>(pfn);
  }
  return TRUE;
}

void CDriverBoard::FreeDriver() {
  if (m_hDriver == nullptr) return;
  FreeLibrary(m_hDriver);
  m_hDriver = nullptr;
}

DWORD CDriverBoard::DriverPosition() const {
  const DWORD dwIndex = m_State.m_dwCurrent;
  return dwIndex < MAX_BOARDS ? m_List.m_dwPosition[dwIndex] : dwIndex;
}

DWORD CDriverBoard::WriteCycle(DWORD dwAddress, DWORD dwData) {
  return static_cast<DWORD>(g_pfnIoStatus(DriverPosition(), IO_WRITE, 0, dwAddress, dwData));
}

DWORD CDriverBoard::ReadByte(DWORD dwAddress) {
  return static_cast<DWORD>(g_pfnIoStatus(DriverPosition(), IO_READ, 0, dwAddress, 0));
}

BOOL CDriverBoard::Discover(tDalvList* pList, DWORD* pdwListed) {
  std::memset(pList, 0, sizeof(*pList));
  if (g_pfnBDSearch(pList) != BD_OK) return FALSE;
  if (pdwListed != nullptr) *pdwListed = pList->dwCount;
  if (pList->dwCount > MAX_BOARDS) pList->dwCount = MAX_BOARDS;
  for (DWORD p = 0; p < pList->dwCount; ++p) {
    tDtail detail;
    std::memset(&detail, 0, sizeof(detail));
    g_pfnBDDetailInfo(p, &detail);
  }
  return TRUE;
}

BOOL CDriverBoard::Search() {
  tDalvList list;
  if (!Discover(&list)) return FALSE;

  // Build into a copy: a search that lists nothing keeps the earlier list.
  BoardList found = m_List;
  DWORD dwEntries = 0;
  for (DWORD p = 0; p < list.dwCount; ++p) {
    const DWORD dwType = list.dwType[p];
    const qvflash::BoardType* pType = qvflash::board_type(dwType);
    if (pType == nullptr) continue;
    std::strcpy(found.m_szLabel[dwEntries], pType->label);
    found.m_dwType[dwEntries] = dwType;
    found.m_dwPosition[dwEntries] = p;
    ++dwEntries;
  }
  if (dwEntries == 0) return FALSE;

  found.m_dwCount = dwEntries;
  m_List = found;
  return TRUE;
}

BOOL CDriverBoard::Open(DWORD dwIndex) {
  Close();
  m_dwChipID = 0;  // the next board is not identified yet
  if (!Search()) return FALSE;
  const DWORD dwPosition = dwIndex < MAX_BOARDS ? m_List.m_dwPosition[dwIndex] : dwIndex;
  if (g_pfnBDOpen(dwPosition, OPEN_ARG1, OPEN_ARG2) != BD_OK) return FALSE;
  m_State.m_dwCurrent = dwIndex;
  BeginAccess();
  SetAccessMode(1);
  m_State.m_nOpen = 1;
  return TRUE;
}

void CDriverBoard::Close() {
  if (!m_State.m_nOpen) return;
  SetAccessMode(0);
  EndAccess();
  m_State.m_nOpen = 0;
  g_pfnBDClose(DriverPosition());
}

BOOL CDriverBoard::IsOldRevision() {
  if (GetCurrentType() != BD_TYPE_GRB2A) return FALSE;
  return g_pfnIoStatus(DriverPosition(), IO_VERSION, 0, 0, 0) == -1 ? TRUE : FALSE;
}

void CDriverBoard::BeginAccess() {
  g_pfnIoStatus2(DriverPosition(), ACCESS_ARG, BD_ACCESS_BEGIN, 0, 0, 0);
}

void CDriverBoard::EndAccess() {
  g_pfnIoStatus2(DriverPosition(), ACCESS_ARG, BD_ACCESS_END, 0, 0, 0);
}

void CDriverBoard::SetAccessMode(DWORD dwOn) {
  g_pfnIoStatus(DriverPosition(), IO_MODE, 0, 0, dwOn);
}

DWORD CDriverBoard::IdentifyChip(DWORD* pdwRV) {
  DWORD dwRV = 0;
  for (int i = 0; i < 3; ++i) dwRV = WriteCycle(dwIDADDRTBL[i], dwIDDATATBL[i]);
  Sleep(ID_MODE_WAIT_MS);

  const DWORD dwMaker = ReadByte(dwIDADDRTBL[3]) & 0xFF;
  const DWORD dwDevice = ReadByte(dwIDADDRTBL[4]) & 0xFF;
  const DWORD dwChipID = dwMaker * 256 + dwDevice;
  Sleep(ID_MODE_WAIT_MS);

  for (int i = 5; i < 8; ++i) dwRV = WriteCycle(dwIDADDRTBL[i], dwIDDATATBL[i]);
  Sleep(ID_MODE_WAIT_MS);  // back in array reads before anyone reads the array
  m_dwChipID = dwChipID;
  if (pdwRV != nullptr) *pdwRV = dwRV;
  return dwChipID;
}

int CDriverBoard::ReadChipID() {
  // The window's conversation step by step, apart from IdentifyChip: the operator's log
  // line comes before the last wait, which IdentifyChip keeps inside.
  DWORD dwRV = 0;
  for (int i = 0; i < 3; ++i) dwRV = WriteCycle(dwIDADDRTBL[i], dwIDDATATBL[i]);
  Sleep(ID_MODE_WAIT_MS);

  const DWORD dwMaker = ReadByte(dwIDADDRTBL[3]) & 0xFF;
  const DWORD dwDevice = ReadByte(dwIDADDRTBL[4]) & 0xFF;
  m_dwChipID = dwMaker * 256 + dwDevice;
  Sleep(ID_MODE_WAIT_MS);

  for (int i = 5; i < 8; ++i) dwRV = WriteCycle(dwIDADDRTBL[i], dwIDDATATBL[i]);
  g_Log.Print("CHIP's ID : %04X \r\n", m_dwChipID);
  Sleep(ID_MODE_WAIT_MS);
  return static_cast<int>(dwRV);
}

BOOL CDriverBoard::Erase() {
  // Without an open board there is nothing to erase; asking the driver anyway would
  // address whichever board happens to sit at the last index.
  if (!m_State.m_nOpen) {
    Sleep(OPERATION_WAIT_MS);  // every Erase, Program and Verify ends with it, a refused one too
    return FALSE;
  }
  DWORD dwRV = 0;
  for (int i = 0; i < 6; ++i) dwRV = WriteCycle(dwERASEADDRTBL[i], dwERASEDATATBL[i]);
  Sleep(OPERATION_WAIT_MS);
  return dwRV == 0 ? TRUE : FALSE;
}

DWORD CDriverBoard::GetChipSize() const {
  if (!m_State.m_nOpen) return 0;
  if (m_dwChipID == 0) return 0;
  const qvflash::ChipInfo* pChip = qvflash::find_chip(m_dwChipID);
  if (pChip != nullptr) return pChip->size;
  // A chip the tool does not know is taken to be as small as the smallest it knows: its
  // size cannot be read, and a larger image written from address 0 may wrap over its
  // first bytes.
  DWORD dwSmallest = 0;
  for (const qvflash::ChipInfo& chip : qvflash::known_chips())
    if (dwSmallest == 0 || chip.size < dwSmallest) dwSmallest = chip.size;
  return dwSmallest;
}

BOOL CDriverBoard::ImageFitsChip() const {
  const DWORD dwChipSize = GetChipSize();
  return dwChipSize == 0 || m_Image.m_dwSize <= dwChipSize ? TRUE : FALSE;
}

BOOL CDriverBoard::Program() {
  if (!m_State.m_nOpen) {
    Sleep(OPERATION_WAIT_MS);
    return FALSE;
  }
  // An image the chip cannot hold is not started: the failure is where the chip ends.
  if (!ImageFitsChip()) {
    Notify(GetChipSize(), NOTIFY_ERROR);
    Sleep(OPERATION_WAIT_MS);  // every Program and Verify ends with it, a refused one too
    return FALSE;
  }
  const DWORD dwBoard = DriverPosition();
  const PFN_VORNIQ_IO_STATUS pfnIo = g_pfnIoStatus;
  DWORD i = 0;
  for (; i < GetSize(); ++i) {
    const BYTE byData = m_Image.m_pData[i];
    BOOL bWritten = FALSE;
    for (int nTry = 0; nTry < qvflash::jedec::kProgramTries && !bWritten; ++nTry) {
      pfnIo(dwBoard, IO_PROGRAM, 0, i, byData);
      const DWORD dwRV = static_cast<DWORD>(pfnIo(dwBoard, IO_READ, 0, i, 0));
      bWritten = dwRV != qvflash::jedec::kNoByte && static_cast<BYTE>(dwRV) == byData;
    }
    if (!bWritten) {
      Notify(i, NOTIFY_ERROR);
      break;
    }
    if (i % PROGRESS_STEP == 0) Notify(i, NOTIFY_PROGRESS);
  }
  Sleep(OPERATION_WAIT_MS);
  return i == GetSize() ? TRUE : FALSE;
}

BOOL CDriverBoard::Verify() {
  // Without an open board a comparison proves nothing: never report it as equal.
  if (!m_State.m_nOpen) {
    Sleep(OPERATION_WAIT_MS);
    return FALSE;
  }
  if (!ImageFitsChip()) {
    Notify(GetChipSize(), NOTIFY_ERROR);
    Sleep(OPERATION_WAIT_MS);
    return FALSE;
  }
  const DWORD dwBoard = DriverPosition();
  const PFN_VORNIQ_IO_STATUS pfnIo = g_pfnIoStatus;
  BOOL bSame = TRUE;
  for (DWORD i = 0; i < GetSize(); ++i) {
    const DWORD dwRV = static_cast<DWORD>(pfnIo(dwBoard, IO_READ, 0, i, 0));
    if (dwRV == qvflash::jedec::kNoByte || static_cast<BYTE>(dwRV) != m_Image.m_pData[i]) {
      Notify(i, NOTIFY_ERROR);
      bSame = FALSE;
      break;
    }
    Notify(i, NOTIFY_PROGRESS);
  }
  Sleep(OPERATION_WAIT_MS);
  return bSame;
}
