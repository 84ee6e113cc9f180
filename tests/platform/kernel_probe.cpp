// Loads the module named on the command line as the tool loads its driver and prints
// the identity of the library that answered, or "not loaded".
#include <cstdio>

#include "platform/kernel/kernel.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  HMODULE hModule = LoadLibraryA(argv[1]);
  if (hModule == nullptr) {
    std::puts("not loaded");
    return 0;
  }
  using Identity = const char* (*)();
  const auto identity = reinterpret_cast<Identity>(GetProcAddress(hModule, "_LoaderIdentity@0"));
  std::puts(identity != nullptr ? identity() : "no identity");
  FreeLibrary(hModule);
  return 0;
}
