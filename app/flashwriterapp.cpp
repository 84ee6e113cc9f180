#include "app/flashwriterapp.h"

#include "app/flashwriterdlg.h"

BEGIN_MESSAGE_MAP(CFlashWriterApp, CWinApp)
  ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CFlashWriterApp theApp;

CFlashWriterApp::CFlashWriterApp() = default;

BOOL CFlashWriterApp::InitInstance() {
  InitCommonControls();
  CWinApp::InitInstance();
  AfxEnableControlContainer();
  SetRegistryKey("Local AppWizard-Generated Applications");

  CFlashWriterDlg dlg;
  m_pMainWnd = &dlg;
  dlg.DoModal();

  // The dialog has closed: end the application without a message loop of its own.
  return FALSE;
}
