// For tests only: the Qt widgets behind the platform's windows, so that a test can
// click real buttons, type into the real log and look at real pixels. The system's
// own code never includes this header.
#pragma once

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QWidget>

#include "platform/ui/ui.h"

// The control's widget (the button, the edit, the bar), or a dialog's window; null
// for a window that is gone.
QWidget* QtWidget(CWnd* pWnd);
QWidget* QtWidget(HWND hWnd);
// The control's whole rectangle, border included, in its dialog's client coordinates.
QRect QtControlRect(CWnd* pWnd);
// The dialog's font and its base units (average character width and height).
QFont QtDialogFont(CWnd* pDialog);
QSize QtDialogBaseUnits(CWnd* pDialog);
QIcon QtIcon(HICON hIcon);
// Brings every window up to date now: the progress positions and status texts that
// are otherwise shown at the next update.
void QtSyncWindows();
// A handler of this dialog is running.
bool QtIsBusy(CWnd* pDialog);
