// The kernel layer's additions on Windows: the program's folder, the search places and the
// loader's words for a failed load.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/kernel/kernel.h"

namespace {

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
