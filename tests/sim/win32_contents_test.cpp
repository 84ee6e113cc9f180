// The emulator as VORNIQ.DLL: its export table, its state folder, and a contents file that
// a second process can neither open nor change while a board holds it.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "sim_fixture.h"

namespace {

// The names in a loaded DLL's export table.
std::vector<std::string> exported_names(HMODULE module) {
  std::vector<std::string> names;
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
  const auto* name_table = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD index = 0; index < exports->NumberOfNames; ++index)
    names.emplace_back(reinterpret_cast<const char*>(base + name_table[index]));
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the second tool with the configuration in file; answers its exit status.
int second_tool(const std::string& config, unsigned programs = 0) {
  std::string command = "\"" OPEN_PROBE "\" \"" + config + "\" " + std::to_string(programs);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
    return -1;
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  ::GetExitCodeProcess(process.hProcess, &status);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

using sim_win32 = SimTest;

TEST_F(sim_win32, the_dll_exports_the_decorated_entry_points_and_the_control_functions_only) {
  HMODULE module = ::GetModuleHandleA("VORNIQ.DLL");
  ASSERT_NE(module, nullptr) << "the test links VORNIQ.DLL";
  std::vector<std::string> expected = {"_VORNIQ_BDClose@4",
                                       "_VORNIQ_BDDetailInfo@8",
                                       "_VORNIQ_BDOpen@12",
                                       "_VORNIQ_BDSearch@4",
                                       "_VORNIQ_IO_STATUS2@24",
                                       "_VORNIQ_IO_STATUS@20",
                                       "vsim_board_is_open",
                                       "vsim_call_count",
                                       "vsim_calls",
                                       "vsim_chip_count",
                                       "vsim_chip_info",
                                       "vsim_clear_calls",
                                       "vsim_configure",
                                       "vsim_configure_file",
                                       "vsim_last_error",
                                       "vsim_peek",
                                       "vsim_poke",
                                       "vsim_record",
                                       "vsim_reset",
                                       "vsim_trace_to"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exported_names(module), expected);

  // The tool's way in: the decorated names, called with the header's convention, reach the
  // boards this test configures.
  EXPECT_EQ(::LoadLibraryA(VSIM_LIBRARY_FILE), module) << "the file is the linked library";
  auto open = reinterpret_cast<PFN_VORNIQ_BDOpen>(
      reinterpret_cast<void*>(::GetProcAddress(module, "_VORNIQ_BDOpen@12")));
  auto io_status = reinterpret_cast<PFN_VORNIQ_IO_STATUS>(
      reinterpret_cast<void*>(::GetProcAddress(module, "_VORNIQ_IO_STATUS@20")));
  ASSERT_NE(open, nullptr);
  ASSERT_NE(io_status, nullptr);
  configure("[[board]]\n");
  ASSERT_EQ(open(0, 3, 1), BD_OK);
  poke(0x10, 0x77);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(io_status(0, IO_READ, 0, 0x10, 0), 0x77);
  ::FreeLibrary(module);
  EXPECT_EQ(vsim_board_is_open(0), 1) << "still loaded: the test links it";
}

// %LOCALAPPDATA% first, as the Linux build takes $XDG_STATE_HOME.
TEST_F(sim_win32, the_default_board_lives_in_local_app_data) {
  qvtest::SetEnv("LOCALAPPDATA", path("local"));
  vsim_reset();
  EXPECT_STREQ(vsim_last_error(), "");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << vsim_last_error();
  write(0x5555, 0xAA);
  write(0x2AAA, 0x55);
  write(0x5555, 0x90);
  EXPECT_EQ(read(0) * 256 + read(1), 0xBFB7u) << "SST39SF040";
  EXPECT_EQ(file_bytes(path("local") + "\\qvflash\\board0.bin"),
            std::vector<uint8_t>(524288, 0xFF));
  vsim_configure("");
}

TEST_F(sim_win32, a_second_process_can_neither_open_nor_change_an_open_board) {
  const std::string file = path("locked.bin");
  const std::string config = path("locked.toml");
  write_file(config, "[[board]]\nfile = '" + file + "'\n");
  ASSERT_EQ(vsim_configure_file(config.c_str()), 0) << vsim_last_error();
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(second_tool(config), VSIM_IN_USE);
  EXPECT_EQ(second_tool(config), VSIM_IN_USE) << "the first one's exit dropped the lock";

  // Another program may read the file but not write it, nor cut it short under the map.
  HANDLE writer = ::CreateFileA(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  program(0x20, 0x5A);
  EXPECT_EQ(file_bytes(file)[0x20], 0x5A) << "readers see the programs at once";

  VORNIQ_BDClose(0);
  EXPECT_EQ(second_tool(config, 4), BD_OK);
  EXPECT_EQ(peek(3), 3) << "the second process programmed the file";
}

// A power cut: the process ends at the n-th call with no close; what it programmed before
// is in the file, and the next process opens the board at once.
TEST_F(sim_win32, the_nth_call_ends_the_process_and_the_file_keeps_what_was_programmed) {
  const std::string file = path("cut.bin");
  const std::string config = path("cut.toml");
  write_file(config, "[[board]]\nfile = '" + file + "'\n[board.faults]\nkill_at_call = 6\n");
  EXPECT_EQ(second_tool(config, 100), 137);
  std::vector<uint8_t> bytes = file_bytes(file);
  ASSERT_EQ(bytes.size(), 524288u);
  EXPECT_EQ(bytes[4], 4) << "calls 1 to 5 programmed bytes 0 to 4";
  EXPECT_EQ(bytes[5], 0xFF) << "call 6 never reached the chip";
  write_file(config, "[[board]]\nfile = '" + file + "'\n");
  EXPECT_EQ(second_tool(config), BD_OK) << "no lock left behind";
}

}  // namespace
