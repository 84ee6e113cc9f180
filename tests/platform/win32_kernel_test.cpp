// The kernel layer's additions on Windows: the seams on the program's own imports, the
// program's folder, and the loader's words for a failed load.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"

namespace {

std::vector<DWORD> g_waits;
void RecordWait(DWORD dwMilliseconds) { g_waits.push_back(dwMilliseconds); }

int g_reads = 0;
BOOL WINAPI FailingRead(HANDLE, LPVOID, DWORD, LPDWORD lpRead, LPOVERLAPPED) {
  ++g_reads;
  if (lpRead != nullptr) *lpRead = 0;
  ::SetLastError(ERROR_READ_FAULT);
  return FALSE;
}

TEST(win32_kernel, the_sleep_hook_takes_the_programs_sleeps_until_it_is_removed) {
  g_waits.clear();
  EXPECT_EQ(kernel::SetSleepHook(&RecordWait), nullptr);
  ::Sleep(100000);  // would be 100 s for real
  ::Sleep(0);
  EXPECT_EQ(kernel::SetSleepHook(nullptr), &RecordWait);
  ::Sleep(1);
  EXPECT_EQ(g_waits, (std::vector<DWORD>{100000, 0}));
}

TEST(win32_kernel, the_read_function_replaces_read_file_until_it_is_removed) {
  char szPath[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameA(nullptr, szPath, sizeof szPath), 0u);
  HANDLE hFile = ::CreateFileA(szPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  char buffer[2] = {};
  DWORD dwRead = 99;
  g_reads = 0;
  kernel::SetReadFunction(&FailingRead);
  EXPECT_FALSE(::ReadFile(hFile, buffer, 2, &dwRead, nullptr));
  EXPECT_EQ(dwRead, 0u);
  EXPECT_EQ(kernel::SetReadFunction(nullptr), &FailingRead);
  EXPECT_TRUE(::ReadFile(hFile, buffer, 2, &dwRead, nullptr));
  EXPECT_EQ(std::string(buffer, dwRead), "MZ") << "the real read again";
  EXPECT_EQ(g_reads, 1);
  ::CloseHandle(hFile);
}

TEST(win32_kernel, a_failed_load_says_why_in_the_systems_words) {
  EXPECT_EQ(::LoadLibraryA("QV-NO-SUCH-LIBRARY.DLL"), nullptr);
  const std::string reason = kernel::LastLoadError();
  EXPECT_EQ(reason.rfind("LoadLibraryA: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("(error 126)"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("%1"), std::string::npos) << reason;
  const std::string folder = kernel::ExecutableDirectory();
  EXPECT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), '\\');
  EXPECT_EQ(std::string(kernel::LibrarySearchPlaces()).rfind(folder + " (beside the program)", 0),
            0u);
}

}  // namespace
