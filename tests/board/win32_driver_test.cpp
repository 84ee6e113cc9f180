// The driver as Windows loads it: LoadLibraryA("VORNIQ.DLL") from the program's folder or
// PATH, never from the current folder; a driver of the other architecture or one that lacks
// an entry point is a failed load with its box and status 1.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/portable.h"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  DWORD status = 0;
  std::string text;
};

class win32_driver : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = qvtest::MakeTempFolder("qv-driver"); }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // A folder with its own copy of the probe and, when given, a driver as VORNIQ.DLL.
  fs::path station(const std::string& name, const std::string& driver = "") {
    fs::path dir = folder_ / name;
    fs::create_directories(dir);
    fs::copy_file(DRIVER_PROBE, dir / "driver_probe.exe");
    if (!driver.empty()) fs::copy_file(driver, dir / "VORNIQ.DLL");
    return dir;
  }

  // Runs the probe of dir with the working folder cwd and, when given, one more PATH folder.
  Outcome run(const fs::path& dir, const fs::path& cwd, const fs::path& on_path = {}) {
    const fs::path out = folder_ / "probe.txt";
    fs::remove(out);
    std::string command =
        "\"" + (dir / "driver_probe.exe").string() + "\" \"" + out.string() + "\"";
    std::string saved = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    if (!on_path.empty()) qvtest::SetEnv("PATH", on_path.string() + ";" + saved);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    Outcome outcome;
    const std::string cwd_text = cwd.string();
    BOOL started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    cwd_text.c_str(), &startup, &process);
    qvtest::SetEnv("PATH", saved);
    EXPECT_TRUE(started) << command;
    if (!started) return outcome;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    ::GetExitCodeProcess(process.hProcess, &outcome.status);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    std::ifstream in(out, std::ios::binary);
    outcome.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return outcome;
  }

  static std::string stub(int omit) {
    return std::string(STUB_DRIVERS) + "/omit" + std::to_string(omit) + "/VORNIQ.DLL";
  }

  fs::path folder_;
};

constexpr const char* kNotFound = "MISSING Not Found VORNIQ.DLL : Check Please !\n";

// A VORNIQ.DLL planted beside an operator's images, the current folder, is never loaded;
// the same file on PATH, where a vendor's installer may put it, is.
TEST_F(win32_driver, the_current_folder_is_not_searched_and_path_is) {
  const fs::path program = station("program");
  const fs::path images = folder_ / "images";
  fs::create_directories(images);
  fs::copy_file(stub(0), images / "VORNIQ.DLL");

  Outcome planted = run(program, images);
  EXPECT_EQ(planted.status, 1u);
  EXPECT_EQ(planted.text.rfind(kNotFound, 0), 0u) << planted.text;

  Outcome on_path = run(program, folder_, images);
  EXPECT_EQ(on_path.status, 0u);
  EXPECT_EQ(on_path.text, "LOADED 0\n") << "loaded; the stub has no boards";

  Outcome beside = run(station("beside", stub(0)), images);
  EXPECT_EQ(beside.status, 0u) << "the program's own folder comes first";
  EXPECT_EQ(beside.text, "LOADED 0\n");
}

// A driver of the other architecture (a 64-bit DLL for the 32-bit program, or the other
// way round) is a failed load: the box, status 1, and the loader's reason (error 193).
TEST_F(win32_driver, a_driver_of_the_other_architecture_is_not_found_with_the_reason) {
  Outcome outcome = run(station("other", OTHER_ARCH_DRIVER), folder_);
  EXPECT_EQ(outcome.status, 1u);
  EXPECT_EQ(outcome.text.rfind(kNotFound, 0), 0u) << outcome.text;
  EXPECT_NE(outcome.text.find("REASON LoadLibraryA: "), std::string::npos) << outcome.text;
  EXPECT_NE(outcome.text.find("(error 193)"), std::string::npos) << outcome.text;
}

TEST_F(win32_driver, a_driver_without_one_entry_point_is_refused_by_name) {
  const char* names[] = {"_VORNIQ_BDSearch@4", "_VORNIQ_BDDetailInfo@8", "_VORNIQ_BDOpen@12",
                         "_VORNIQ_BDClose@4",  "_VORNIQ_IO_STATUS@20",   "_VORNIQ_IO_STATUS2@24"};
  for (int omit = 1; omit <= 6; ++omit) {
    SCOPED_TRACE(names[omit - 1]);
    Outcome outcome = run(station("omit" + std::to_string(omit), stub(omit)), folder_);
    EXPECT_EQ(outcome.status, 1u);
    EXPECT_EQ(outcome.text, std::string("MISSING VORNIQ.DLL : missing entry point ") +
                                names[omit - 1] + "\nREASON \n");
  }
}

}  // namespace
