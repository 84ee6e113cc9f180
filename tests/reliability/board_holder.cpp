// Another process that has a board open, as a second copy of the tool would: takes the
// emulator's configuration from the file named on the command line, opens the board at
// position 0, says "held <answer>" on standard output, and keeps the board open until
// its standard input ends or it is killed.
#include <unistd.h>

#include <cstdio>

#include "board/vorniq.h"
#include "sim/vorniq_sim.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <emulator configuration>\n", argv[0]);
    return 2;
  }
  if (vsim_configure_file(argv[1]) != 0) return 2;
  const int answer = VORNIQ_BDOpen(0, 3, 1);
  std::printf("held %d\n", answer);
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  VORNIQ_BDClose(0);
  return answer == BD_OK ? 0 : 1;
}
