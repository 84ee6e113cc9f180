// Creates one board object, as the main window does, with message boxes answered on
// standard output ("BOX <type> <text>"). Run by the board tests from a folder of
// their choosing, so that the driver library beside it is the one under test.
#include <cstdio>
#include <optional>
#include <string>

#include "board/driverboard.h"
#include "platform/ui/responder.h"

namespace {

class PrintingResponder : public ui::Responder {
 public:
  int OnMessageBox(const ui::MessageBoxCall& call) override {
    std::printf("BOX %u %s\n", call.type, call.text.c_str());
    std::fflush(stdout);
    return IDOK;
  }
  std::optional<std::string> OnFileDialog(const ui::FileDialogCall&) override { return {}; }
};

}  // namespace

int main() {
  PrintingResponder responder;
  ui::SetResponder(&responder);
  CDriverBoard* pBoard = new CDriverBoard;
  std::printf("LOADED %d\n", pBoard->Search());
  delete pBoard;
  return 0;
}
