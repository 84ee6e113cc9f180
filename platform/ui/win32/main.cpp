// The executable's entry: the platform's, as on the original, where the class
// library supplies main and the application supplies only its application object.
#include "platform/ui/ui.h"

int main(int argc, char** argv) { return AfxWinMain(argc, argv); }
