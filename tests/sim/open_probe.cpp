// A second tool for the emulator's Windows suites: loads VORNIQ.DLL the way the tool does
// (through the search, here PATH), configures it from a file, opens board 0, programs
// bytes 0 to n-1 with their own address and closes the board. Exits with the open's
// answer, so that a test sees what a second process gets.
// Usage: open_probe <config.toml> [n]
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "board/vorniq.h"

using Configure = int (*)(const char*);

int main(int argc, char** argv) {
  if (argc < 2) return 90;
  HMODULE driver = ::LoadLibraryA("VORNIQ.DLL");
  if (driver == nullptr) return 91;
  auto configure = reinterpret_cast<Configure>(
      reinterpret_cast<void*>(::GetProcAddress(driver, "vsim_configure_file")));
  auto open = reinterpret_cast<PFN_VORNIQ_BDOpen>(
      reinterpret_cast<void*>(::GetProcAddress(driver, "_VORNIQ_BDOpen@12")));
  auto close = reinterpret_cast<PFN_VORNIQ_BDClose>(
      reinterpret_cast<void*>(::GetProcAddress(driver, "_VORNIQ_BDClose@4")));
  auto io = reinterpret_cast<PFN_VORNIQ_IO_STATUS>(
      reinterpret_cast<void*>(::GetProcAddress(driver, "_VORNIQ_IO_STATUS@20")));
  if (configure == nullptr || open == nullptr || close == nullptr || io == nullptr) return 92;
  if (configure(argv[1]) != 0) return 93;
  int32_t answer = open(0, 3, 1);
  if (answer != BD_OK) return answer;
  const unsigned long count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  for (uint32_t address = 0; address < count; ++address)
    io(0, IO_PROGRAM, 0, address, address & 0xFF);
  close(0);
  return answer;
}
