// The executable's entry: the platform's, as on the original, where the class
// library supplies main and the application supplies only its application object.
#include "platform/kernel/standard_fds.h"
#include "platform/ui/ui.h"

int main(int argc, char** argv) {
  // A descriptor 0, 1 or 2 left closed by whoever started the window would be taken by
  // the driver's next file, a chip's contents among them, and Qt's messages go to 2.
  if (!qvkernel::keep_standard_descriptors()) return 1;
  return AfxWinMain(argc, argv);
}
