// The whole tool's start-up in a process of its own (tests/reliability/run_probe.cpp):
// with a driver library that is missing or lacks an entry point, the window never comes
// up, the operator is told in the system's words, and the process ends with status 1;
// with the emulator, one start-up and Auto Run go through from the platform's entry on.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ui/ui.h"

namespace {

namespace fs = std::filesystem;

struct ProbeResult {
  int status;
  std::string output;
};

ProbeResult RunCommand(const std::string& command) {
  ProbeResult result{-1, ""};
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
    const int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return result;
}

fs::path Scratch(const std::string& name) {
  fs::path dir =
      fs::temp_directory_path() / ("reliability_" + std::to_string(::getpid()) + "_" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The process ends from inside the dialog's initialisation, while Qt still holds its font
// caches: LeakSanitizer, when it runs, is told about those.
const std::string kChildEnvironment =
    "env -u LD_LIBRARY_PATH -u VORNIQ_SIM_CONFIG -u VORNIQ_SIM_TRACE "
    "LSAN_OPTIONS=suppressions=" LSAN_SUPPRESSIONS " ";

TEST(ToolProcess, MissingLibraryOrEntryPointEndsWithTheBoxAndStatusOne) {
  struct Row {
    std::string driver;  // "" for none beside the tool
    std::string box;
  };
  const Row rows[] = {
      {"", "Not Found VORNIQ.DLL : Check Please !"},
      {STUB_DRIVER_1, "VORNIQ.DLL : missing entry point _VORNIQ_BDSearch@4"},
      {STUB_DRIVER_2, "VORNIQ.DLL : missing entry point _VORNIQ_BDDetailInfo@8"},
      {STUB_DRIVER_3, "VORNIQ.DLL : missing entry point _VORNIQ_BDOpen@12"},
      {STUB_DRIVER_4, "VORNIQ.DLL : missing entry point _VORNIQ_BDClose@4"},
      {STUB_DRIVER_5, "VORNIQ.DLL : missing entry point _VORNIQ_IO_STATUS@20"},
      {STUB_DRIVER_6, "VORNIQ.DLL : missing entry point _VORNIQ_IO_STATUS2@24"},
  };
  const fs::path dir = Scratch("startup_missing");
  for (const Row& row : rows) {
    // The probe alone in a folder, with the library under test beside it, as the tool
    // would stand after a broken installation.
    fs::remove_all(dir / "tool");
    fs::create_directories(dir / "tool");
    fs::copy_file(RUN_PROBE, dir / "tool" / "qvflash");
    if (!row.driver.empty()) fs::copy_file(row.driver, dir / "tool" / "libvorniq.so");
    const ProbeResult result =
        RunCommand("cd '" + (dir / "tool").string() + "' && " + kChildEnvironment + "./qvflash");
    EXPECT_EQ(result.status, 1) << row.box << "\n" << result.output;
    // One box and nothing else: the window never came up, so no script ran in it.
    EXPECT_EQ(result.output, "BOX " + std::to_string(MB_ICONERROR) + " " + row.box + "\n");
  }
  fs::remove_all(dir);
}

TEST(ToolProcess, WholeToolStartsAndRunsOneAutoRun) {
  const fs::path dir = Scratch("startup_autorun");
  const std::string config = (dir / "boards.toml").string();
  std::ofstream(config) << "[[board]]\ntype = 3\nchip = \"SST39SF010A\"\nfile = \"board0.bin\"\n";
  std::vector<char> image(5000);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  const std::string logic = (dir / "logic.QVGR0210").string();
  std::ofstream(logic, std::ios::binary)
      .write(image.data(), static_cast<std::streamsize>(image.size()));

  const ProbeResult result =
      RunCommand("cd '" + dir.string() + "' && env VORNIQ_SIM_CONFIG='" + config +
                 "' XDG_STATE_HOME='" + dir.string() + "' " RUN_PROBE " '" + logic + "'");
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_EQ(result.output, "BOX " + std::to_string(MB_ICONINFORMATION) +
                               "  AUTORUN SUCCESS ! \n"
                               "LOG\n"
                               "CHIP's ID : BFB5 \r\n"
                               "FILE SELECT : " +
                               logic +
                               " \r\n"
                               "FILE SELECT : 5000 BYTE \r\n"
                               "Chip's Function : READ VERIFY Start.. \r\n"
                               "This Logic is ready to be written ! ! \r\n"
                               "Chip's Function : ERASE SUCCESS \r\n"
                               "Chip's Function : PROGRAM Start.. \r\n"
                               "Chip's Function : PROGRAM SUCCESS \r\n"
                               "Chip's Function : VERIFY Start.. \r\n"
                               "Chip's Function : VERIFY SUCCESS \r\n"
                               "\nEND LOG\n"
                               "STATUS  Running OFFSET : 000FA0h / 001388h\n");
  // The flash kept what was written: the board's contents file holds the image.
  std::ifstream flash(dir / "board0.bin", std::ios::binary);
  std::vector<char> written(image.size());
  flash.read(written.data(), static_cast<std::streamsize>(written.size()));
  EXPECT_EQ(written, image);
  fs::remove_all(dir);
}

}  // namespace
