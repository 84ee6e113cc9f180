// The window platform for a process that has no windows (the command line). The
// board object and the message log call it as they call the Qt one: no window ever
// exists here, so every handle fails safely as a destroyed window's does, and a
// message box's text goes to standard error.
#include <cstdio>

#include "platform/ui/ui.h"

LRESULT SendMessageA(HWND /*hWnd*/, UINT /*Msg*/, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  return 0;
}

BOOL IsWindow(HWND /*hWnd*/) { return FALSE; }

CWnd* CWnd::FromHandle(HWND /*hWnd*/) { return nullptr; }

CEdit* CEdit::FromHandle(HWND /*hWnd*/) { return nullptr; }

// Never reached: no handle resolves to a control. Defined for the message log, whose
// writer calls it once a handle has resolved.
void CEdit::ReplaceSel(LPCSTR /*lpszNewText*/, BOOL /*bCanUndo*/) {}

int AfxMessageBox(LPCSTR lpszText, UINT /*nType*/, UINT /*nIDHelp*/) {
  std::fprintf(stderr, "%s\n", lpszText != nullptr ? lpszText : "");
  return IDOK;
}
