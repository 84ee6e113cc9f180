/*
 * Registers the dialog template and the icon's images, which the CFlashWriterDlg constructor needs
 * done before its LoadIcon call.
 */
#include "app/resources.h"

#include "app/resource.h"

void RegisterAppResources() {
  RegisterMainDialogTemplate();
  RegisterIconResource(IDR_MAINFRAME, g_MainIcon, sizeof(g_MainIcon) / sizeof(g_MainIcon[0]));
}
