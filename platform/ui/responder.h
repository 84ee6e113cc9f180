// Test seam of the window platform: a responder that tests install answers message
// boxes and file dialogs instead of the operator, and sees what would have been shown.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ui.h"

namespace ui {

struct MessageBoxCall {
  std::string text;
  std::string caption;
  UINT type;  // MB_ bits as passed
};

struct FileDialogCall {
  bool open;  // open dialog (TRUE) or save dialog
  std::string defaultExtension;
  std::string fileName;
  DWORD flags;
  std::string filter;  // as passed, pipe-separated
  // The entries in Qt's form, in order, on every platform: "QvFile (*.Qv..) (*.QVGR0210)".
  std::vector<std::string> nameFilters;
};

class Responder {
 public:
  virtual ~Responder() = default;
  // Returns the button pressed (IDOK).
  virtual int OnMessageBox(const MessageBoxCall& call) = 0;
  // Returns the chosen path, or nothing for a cancelled dialog.
  virtual std::optional<std::string> OnFileDialog(const FileDialogCall& call) = 0;
};

// Installs the responder (null removes it: real dialogs again). Returns the previous one.
Responder* SetResponder(Responder* pResponder);
// The responder installed now, or null.
Responder* CurrentResponder();

// Turns "Name|*.a;*.b|All|*.*||" into Qt's name filters, in order.
std::vector<std::string> ConvertFilter(const std::string& filter);

}  // namespace ui
