/*
 * Sends WM_FLASH_NOTIFY to the counting handler, which then calls OnFlashNotify.
 */
#include "reliability/reliability_fixture.h"

namespace reliability {

BEGIN_MESSAGE_MAP(TestDlg, CFlashWriterDlg)
  ON_MESSAGE(WM_FLASH_NOTIFY, OnCountNotify)
END_MESSAGE_MAP()

}  // namespace reliability
