// The application's resources: dialog template 102 and icon 128.
#pragma once

#include "platform/ui/ui.h"

extern const IconImage g_MainIcon[3];

// Registers the template and the icon with the window platform (again is harmless).
void RegisterAppResources();
// Template 102 alone (app/dialog102.cpp), for a window platform test that lays it out.
void RegisterMainDialogTemplate();
