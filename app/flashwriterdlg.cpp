#include "app/flashwriterdlg.h"

#include <cstring>
#include <new>

#include "app/resources.h"
#include "board/board_types.h"
#include "general/gfile.h"
#include "log/logwriter.h"
#include "platform/format/format.h"

namespace {

constexpr DWORD PROGRESS_STEP = 100;  // bytes per progress-bar step
constexpr DWORD OFFSET_STEP = 1000;   // bytes per offset read-out

// A comparison that could not be made: no board is open (none found, none picked, or
// its open failed), or the image is larger than the open board's chip. It proves
// nothing either way, so it is no reason to call the logic ready to be written.
BOOL CannotCompare(CDriverBoard* pBoard) {
  return !pBoard->IsOpen() || !pBoard->ImageFitsChip() ? TRUE : FALSE;
}

}  // namespace

BEGIN_MESSAGE_MAP(CFlashWriterDlg, CDialog)
  ON_WM_PAINT()
  ON_WM_QUERYDRAGICON()
  ON_BN_CLICKED_ARG(IDC_BOARD1, SelectBoard, 0)
  ON_BN_CLICKED_ARG(IDC_BOARD2, SelectBoard, 1)
  ON_BN_CLICKED_ARG(IDC_BOARD3, SelectBoard, 2)
  ON_BN_CLICKED_ARG(IDC_BOARD4, SelectBoard, 3)
  ON_BN_CLICKED(IDC_LOADFILE, OnLoadFile)
  ON_BN_CLICKED(IDC_ERASE, OnErase)
  ON_BN_CLICKED(IDC_PROGRAM, OnProgram)
  ON_BN_CLICKED(IDC_VERIFY, OnVerify)
  ON_MESSAGE(WM_FLASH_NOTIFY, OnFlashNotify)
  ON_BN_CLICKED(IDC_AUTORUN, OnAutoRun)
  ON_BN_CLICKED(IDC_READ, OnRead)
END_MESSAGE_MAP()

CFlashWriterDlg::CFlashWriterDlg(CWnd* pParent) : CDialog(IDD, pParent), m_pBoard(nullptr) {
  RegisterAppResources();
  m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
  m_szModel[0] = '\0';
}

CFlashWriterDlg::~CFlashWriterDlg() = default;

void CFlashWriterDlg::DoDataExchange(CDataExchange* pDX) { CDialog::DoDataExchange(pDX); }

BOOL CFlashWriterDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  g_Log.Attach(static_cast<CEdit*>(GetDlgItem(IDC_LOG)));

  m_pBoard = new CDriverBoard;
  m_pBoard->Search();

  const DWORD dwCount = m_pBoard->GetCount();
  for (DWORD i = 0; i < dwCount; ++i) {
    CWnd* pButton = GetDlgItem(IDC_BOARD1 + static_cast<int>(i));
    pButton->EnableWindow(TRUE);
    pButton->SetWindowText(m_pBoard->GetName(i));
  }

  if (dwCount == 0) {
    g_Log.Print("Qv Series BOARD NOT FOUND \r\n");
  } else if (dwCount == 1) {
    CheckDlgButton(IDC_BOARD1, BST_CHECKED);
    SelectBoard(0);
  }
  return TRUE;
}

void CFlashWriterDlg::SelectBoard(int i) {
  if (!m_pBoard->Open(static_cast<DWORD>(i))) {
    g_Log.Print("BOARD INIT FAIL\r\n");
    return;
  }

  const DWORD dwType = m_pBoard->GetCurrentType();
  std::strcpy(m_szModel, qvflash::base_model(dwType));

  m_pBoard->ReadChipID();

  if (dwType == BD_TYPE_GRB2A) {
    if (m_pBoard->IsOldRevision()) {
      g_Log.Print("THIS BOARD OLD VERSION \r\n");
      g_Log.Print("(QVGR 0220A - TV OUT2 SUPPORT) \r\n");
      std::strcat(m_szModel, "A");
    } else {
      g_Log.Print("THIS BOARD NEW VERSION \r\n");
      g_Log.Print("(QVGR 0220B - MVIEW SUPPORT) \r\n");
      std::strcat(m_szModel, "B");
    }
  }
}

BOOL CFlashWriterDlg::DestroyWindow() {
  if (m_pBoard != nullptr) {
    m_pBoard->Close();
    delete m_pBoard;
    m_pBoard = nullptr;
  }
  return CDialog::DestroyWindow();
}

void CFlashWriterDlg::OnPaint() {
  if (IsIconic()) {
    CPaintDC dc(this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

    const int cxIcon = GetSystemMetrics(SM_CXICON);
    const int cyIcon = GetSystemMetrics(SM_CYICON);
    CRect rect;
    GetClientRect(&rect);
    const int x = (rect.Width() - cxIcon + 1) / 2;
    const int y = (rect.Height() - cyIcon + 1) / 2;
    dc.DrawIcon(x, y, m_hIcon);
  } else {
    CDialog::OnPaint();
  }
}

HCURSOR CFlashWriterDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(m_hIcon); }

void CFlashWriterDlg::OnLoadFile() {
  CGFile* pFile = new CGFile;

  // The model names are at most nine characters, so the filter fits its buffer.
  char szFILTER[128];
  wsprintfA(szFILTER, "QvFile (*.Qv..)|*.%s|ALL FILE(*.*)|*.*||", m_szModel);

  if (!pFile->SelectFile(this, GENERIC_READ, m_szModel, szFILTER)) {
    delete pFile;
    return;
  }

  // A file that cannot be read whole is not loaded, and neither is an empty one (or one
  // whose size reads 0, as /proc's files do): an empty image would make Verify and Auto
  // Run report that the flash already holds the logic. The file is read into a buffer
  // of its own first. Only an ordinary file is a logic file: a device or a pipe has no
  // size to read.
  BOOL bLoaded = pFile->Open(nullptr, GENERIC_READ) && !pFile->IsTooLarge() &&
                 pFile->GetType() == FILE_TYPE_DISK;
  const DWORD dwSize = bLoaded ? pFile->GetSize() : 0;
  // A file larger than the open board's chip is no image for it: written from address 0
  // it would wrap at the chip's end over its first bytes. It is refused before it is
  // read, however large it is. A chip the tool does not know is held to the
  // smallest chip it knows.
  const DWORD dwChipSize = m_pBoard->GetChipSize();
  if (dwChipSize != 0 && dwSize > dwChipSize) bLoaded = FALSE;
  BYTE* pData = bLoaded && dwSize != 0 ? new (std::nothrow) BYTE[dwSize] : nullptr;
  // Exactly the size measured here: a count of 0 would measure the file again, and one
  // that grew in between would overrun the buffer.
  bLoaded = pData != nullptr && pFile->Read(pData, dwSize) == dwSize;
  BYTE* pImage = bLoaded ? m_pBoard->GetBuffer(dwSize) : nullptr;
  if (pImage == nullptr) {
    // A failed load leaves nothing armed: the operator meant this file, not the one
    // loaded before, so the image is dropped and the commands wait for a file again.
    m_pBoard->GetBuffer(0);
    GetDlgItem(IDC_READ)->EnableWindow(FALSE);
    GetDlgItem(IDC_ERASE)->EnableWindow(FALSE);
    GetDlgItem(IDC_PROGRAM)->EnableWindow(FALSE);
    GetDlgItem(IDC_VERIFY)->EnableWindow(FALSE);
    GetDlgItem(IDC_AUTORUN)->EnableWindow(FALSE);
    g_Log.Print("FILE OPEN FAIL : %s \r\n", pFile->GetPathName());
    delete[] pData;
    delete pFile;
    AfxMessageBox(" FILE OPEN FAIL ! ", MB_ICONERROR);
    return;
  }
  std::memcpy(pImage, pData, dwSize);
  delete[] pData;

  g_Log.Print("FILE SELECT : %s \r\n", pFile->GetPathName());
  g_Log.Print("FILE SELECT : %d BYTE \r\n", pFile->GetSize());
  pFile->Close();

  GetDlgItem(IDC_READ)->EnableWindow(TRUE);
  GetDlgItem(IDC_ERASE)->EnableWindow(TRUE);
  GetDlgItem(IDC_PROGRAM)->EnableWindow(TRUE);
  GetDlgItem(IDC_VERIFY)->EnableWindow(TRUE);
  GetDlgItem(IDC_AUTORUN)->EnableWindow(TRUE);

  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS))
      ->SetRange32(0, static_cast<int>(m_pBoard->GetSize()));
  m_pBoard->SetNotify(GetSafeHwnd(), WM_FLASH_NOTIFY);

  delete pFile;
}

void CFlashWriterDlg::OnRead() {
  g_Log.Print("Chip's Function : READ VERIFY Start.. \r\n");
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS))->SetPos(0);

  if (m_pBoard->Verify()) {
    g_Log.Print("Chip's Function : VERIFY \r\n");
    AfxMessageBox("The same Logic has been written before! ", MB_ICONINFORMATION);
  } else if (CannotCompare(m_pBoard)) {
    // Nothing was compared: Program and Auto Run would refuse the image too.
    g_Log.Print("Chip's Function : VERIFY FAIL ! \r\n");
    AfxMessageBox(" VERIFY FAIL ! ", MB_ICONERROR);
  } else {
    g_Log.Print("Chip's Function : VERIFY  \r\n");
    AfxMessageBox("This Logic is ready to be written ! ", MB_ICONINFORMATION);
  }
}

void CFlashWriterDlg::OnErase() {
  SetDlgItemText(IDC_STATUS, "");

  if (m_pBoard->Erase()) {
    g_Log.Print("Chip's Function : ERASE SUCCESS \r\n");
    AfxMessageBox(" ERASE SUCCESS ", MB_ICONINFORMATION);
  } else {
    g_Log.Print("Chip's Function : ERASE FAIL ! \r\n");
    AfxMessageBox(" ERASE FAIL ! ", MB_ICONERROR);
  }
}

void CFlashWriterDlg::OnProgram() {
  g_Log.Print("Chip's Function : PROGRAM Start.. \r\n");
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS))->SetPos(0);

  if (m_pBoard->Program()) {
    g_Log.Print("Chip's Function : PROGRAM SUCCESS \r\n");
    AfxMessageBox(" PROGRAM SUCCESS ", MB_ICONINFORMATION);
  } else {
    g_Log.Print("Chip's Function : PROGRAM FAIL ! \r\n");
    AfxMessageBox(" PROGRAM FAIL ! ", MB_ICONERROR);
  }
}

void CFlashWriterDlg::OnVerify() {
  g_Log.Print("Chip's Function : VERIFY Start.. \r\n");
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS))->SetPos(0);

  if (m_pBoard->Verify()) {
    g_Log.Print("Chip's Function : VERIFY SUCCESS \r\n");
    AfxMessageBox(" VERIFY SUCCESS ", MB_ICONINFORMATION);
  } else {
    g_Log.Print("Chip's Function : VERIFY FAIL ! \r\n");
    AfxMessageBox(" VERIFY FAIL ! ", MB_ICONERROR);
  }
}

void CFlashWriterDlg::OnAutoRun() {
  g_Log.Print("Chip's Function : READ VERIFY Start.. \r\n");
  if (m_pBoard->Verify()) {
    AfxMessageBox("The same Logic has been written before! ", MB_ICONINFORMATION);
    return;
  }
  // The comparison was refused (no board open, or an image larger than its chip):
  // nothing is erased.
  if (CannotCompare(m_pBoard)) {
    g_Log.Print("Chip's Function : VERIFY FAIL ! \r\n");
    AfxMessageBox(" AUTORUN FAIL ! ", MB_ICONERROR);
    return;
  }

  g_Log.Print("This Logic is ready to be written ! ! \r\n");
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS))->SetPos(0);

  if (!m_pBoard->Erase()) {
    g_Log.Print("Chip's Function : ERASE FAIL ! \r\n");
    AfxMessageBox(" AUTORUN FAIL ! ", MB_ICONERROR);
    return;
  }
  g_Log.Print("Chip's Function : ERASE SUCCESS \r\n");

  g_Log.Print("Chip's Function : PROGRAM Start.. \r\n");
  if (!m_pBoard->Program()) {
    g_Log.Print("Chip's Function : PROGRAM FAIL ! \r\n");
    AfxMessageBox(" AUTORUN FAIL ! ", MB_ICONERROR);
    return;
  }
  g_Log.Print("Chip's Function : PROGRAM SUCCESS \r\n");

  g_Log.Print("Chip's Function : VERIFY Start.. \r\n");
  if (m_pBoard->Verify()) {
    g_Log.Print("Chip's Function : VERIFY SUCCESS \r\n");
    AfxMessageBox(" AUTORUN SUCCESS ! ", MB_ICONINFORMATION);
  } else {
    g_Log.Print("Chip's Function : VERIFY FAIL ! \r\n");
    AfxMessageBox(" AUTORUN FAIL ! ", MB_ICONERROR);
  }
}

LRESULT CFlashWriterDlg::OnFlashNotify(WPARAM wParam, LPARAM lParam) {
  const DWORD dwOffset = static_cast<DWORD>(wParam);
  if (lParam == NOTIFY_ERROR) [[unlikely]] {
    ShowErrorOffset(dwOffset);
    return 0;
  }
  // Once per byte: the common case leaves at the first test.
  if (dwOffset % PROGRESS_STEP != 0 || dwOffset == 0) [[likely]]
    return 0;
  ShowProgress(dwOffset);
  return 0;
}

__attribute__((noinline)) void CFlashWriterDlg::ShowErrorOffset(DWORD dwOffset) {
  char OFST[128];
  wsprintfA(OFST, " ERROR   OFFSET : %06Xh / %06Xh", dwOffset, m_pBoard->GetSize());
  SetDlgItemText(IDC_STATUS, OFST);
}

__attribute__((noinline)) void CFlashWriterDlg::ShowProgress(DWORD dwOffset) {
  static_cast<CProgressCtrl*>(GetDlgItem(IDC_PROGRESS))->SetPos(static_cast<int>(dwOffset));
  if (dwOffset % OFFSET_STEP == 0) {
    char OFST[128];
    wsprintfA(OFST, " Running OFFSET : %06Xh / %06Xh", dwOffset, m_pBoard->GetSize());
    SetDlgItemText(IDC_STATUS, OFST);
  }
}
