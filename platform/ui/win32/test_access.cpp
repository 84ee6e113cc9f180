// The tests' seam on Win32 (test_access.h): a click is a real BM_CLICK on the button,
// which the button turns into its notification to the dialog.
#include "platform/ui/test_access.h"

#include "platform/ui/win32/win32_impl.h"

namespace ui::test {

bool Click(CWnd* pControl) {
  if (pControl == nullptr || pControl->m_pImpl == nullptr) return false;
  const HWND hButton = pControl->m_pImpl->hwnd;
  if (!::IsWindowEnabled(hButton)) return false;
  ::SendMessageA(hButton, BM_CLICK, 0, 0);
  return true;
}

void SyncWindows() { ui::detail::SyncAll(); }

bool IsBusy(CWnd* pDialog) {
  return pDialog != nullptr && ui::detail::IsDialogBusy(pDialog->GetSafeHwnd());
}

}  // namespace ui::test
