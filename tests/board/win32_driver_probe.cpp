// Creates one board object, as the main window does, and writes what became of the driver
// to the file named by its argument: "LOADED <search>" or "MISSING <box text>" and
// "REASON <loader's reason>" (the missing-driver path ends the process with status 1, as
// the window's does). Run by the Windows board tests from folders of their choosing.
#include <cstdio>
#include <cstdlib>

#include "board/driverboard.h"

namespace {

FILE* g_out = nullptr;

void Missing(const char* lpszText, const char* lpszReason) {
  std::fprintf(g_out, "MISSING %s\nREASON %s\n", lpszText, lpszReason);
  std::fclose(g_out);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (g_out = std::fopen(argv[1], "wb")) == nullptr) return 90;
  CDriverBoard::SetDriverMissingHandler(&Missing);
  CDriverBoard* pBoard = new CDriverBoard;
  std::fprintf(g_out, "LOADED %d\n", pBoard->Search());
  delete pBoard;
  std::fclose(g_out);
  return 0;
}
