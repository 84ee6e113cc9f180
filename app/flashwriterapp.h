// CFlashWriterApp: the application object. Its start-up runs the main dialog
// modally; the process ends when the dialog closes.
#pragma once

#include "platform/ui/ui.h"

class CFlashWriterApp : public CWinApp {
 public:
  CFlashWriterApp();

  BOOL InitInstance() override;

  DECLARE_MESSAGE_MAP()
};

extern CFlashWriterApp theApp;
