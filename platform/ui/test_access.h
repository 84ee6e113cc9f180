// For tests only, on every platform: what a test does to the window as the operator
// would, through the window system (a real click on a real button), without naming the
// window system. The system's own code never includes this header.
#pragma once

#include "platform/ui/ui.h"

namespace ui::test {

// Clicks the control through the window system, as the mouse would. False when the
// control is gone or disabled (a disabled button takes no click).
bool Click(CWnd* pControl);
// Brings every window up to date now: the progress positions and status texts that are
// otherwise shown at the next update.
void SyncWindows();
// A handler of this dialog is running.
bool IsBusy(CWnd* pDialog);

}  // namespace ui::test
