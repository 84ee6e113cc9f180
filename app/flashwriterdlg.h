// CFlashWriterDlg: the main window. It offers the boards found on four board
// buttons, opens the one the operator picks, and runs the flash commands on it.
#pragma once

#include "app/resource.h"
#include "board/driverboard.h"
#include "platform/ui/ui.h"

class CFlashWriterDlg : public CDialog {
 public:
  explicit CFlashWriterDlg(CWnd* pParent = nullptr);
  ~CFlashWriterDlg() override;

  enum { IDD = IDD_QVFLASHWRITER_DIALOG };

  BOOL DestroyWindow() override;

 protected:
  void DoDataExchange(CDataExchange* pDX) override;
  BOOL OnInitDialog() override;

  void SelectBoard(int i);

  afx_msg void OnPaint();
  afx_msg HCURSOR OnQueryDragIcon();
  afx_msg void OnLoadFile();
  afx_msg void OnErase();
  afx_msg void OnProgram();
  afx_msg void OnVerify();
  afx_msg LRESULT OnFlashNotify(WPARAM wParam, LPARAM lParam);
  afx_msg void OnAutoRun();
  afx_msg void OnRead();

  // The two halves of OnFlashNotify that do something, kept out of line so that the
  // notification of every other byte costs a test and a return.
  void ShowErrorOffset(DWORD dwOffset);
  void ShowProgress(DWORD dwOffset);

  HICON m_hIcon;
  char m_szModel[128];
  CDriverBoard* m_pBoard;

  DECLARE_MESSAGE_MAP()
};
