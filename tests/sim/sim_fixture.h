// What every emulator suite shares: a fresh emulator in a private folder, and the calls
// spelled the way the tool makes them.
#ifndef TESTS_SIM_SIM_FIXTURE_H
#define TESTS_SIM_SIM_FIXTURE_H

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board/vorniq.h"
#include "sim/vorniq_sim.h"
#include "support/portable.h"

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = qvtest::MakeTempFolder("vsim-test");
    // The emulator must never see the developer's own state folder or configuration.
    qvtest::SetEnv("XDG_STATE_HOME", (folder_ / "state").string());
    qvtest::SetEnv("LOCALAPPDATA", (folder_ / "state").string());
    qvtest::UnsetEnv("VORNIQ_SIM_CONFIG");
    qvtest::UnsetEnv("VORNIQ_SIM_TRACE");
    vsim_reset();
  }

  void TearDown() override {
    vsim_trace_to(nullptr);
    vsim_configure("");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // With forward slashes on Windows too, so that a path goes into a TOML string as it is.
  std::string path(const std::string& name) const { return (folder_ / name).generic_string(); }

  void configure(const std::string& toml) {
    ASSERT_EQ(vsim_configure(toml.c_str()), 0) << vsim_last_error();
  }

  // One board at position 0 with the given chip, in memory, opened as the tool opens it.
  void open_board(const std::string& chip = "SST39SF040", const std::string& extra = "") {
    configure("[[board]]\nchip = \"" + chip + "\"\n" + extra);
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << vsim_last_error();
  }

  static uint32_t read(uint32_t address, uint32_t position = 0) {
    return static_cast<uint32_t>(VORNIQ_IO_STATUS(position, IO_READ, 0, address, 0));
  }
  static uint32_t write(uint32_t address, uint32_t data, uint32_t position = 0) {
    return static_cast<uint32_t>(VORNIQ_IO_STATUS(position, IO_WRITE, 0, address, data));
  }
  static uint32_t program(uint32_t address, uint32_t data, uint32_t position = 0) {
    return static_cast<uint32_t>(VORNIQ_IO_STATUS(position, IO_PROGRAM, 0, address, data));
  }
  // The tool's six-cycle chip erase.
  static void chip_erase(uint32_t position = 0) {
    for (auto [address, data] : {std::pair{0x5555u, 0xAAu},
                                 {0x2AAAu, 0x55u},
                                 {0x5555u, 0x80u},
                                 {0x5555u, 0xAAu},
                                 {0x2AAAu, 0x55u},
                                 {0x5555u, 0x10u}}) {
      write(address, data, position);
    }
  }

  static uint8_t peek(uint32_t address, uint32_t position = 0) {
    uint8_t cell = 0;
    EXPECT_EQ(vsim_peek(position, address, &cell, 1), 0);
    return cell;
  }
  static void poke(uint32_t address, uint8_t cell, uint32_t position = 0) {
    EXPECT_EQ(vsim_poke(position, address, &cell, 1), 0);
  }

  static std::vector<uint8_t> file_bytes(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static std::string file_text(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write_file(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  // True when no board holds the file: it can be locked (Linux) or opened for writing with
  // no sharing (Windows).
  static bool file_is_free(const std::string& file) {
#ifdef _WIN32
    HANDLE handle = ::CreateFileA(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    ::CloseHandle(handle);
    return true;
#else
    int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return locked;
#endif
  }

#ifndef _WIN32
  // Runs body in a child process, which is as much a second process to the emulator as
  // another tool would be. Answers the child's exit status, or -signal when it was killed.
  static int in_child(const std::function<int()>& body) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
#endif

  std::filesystem::path folder_;
};

#endif
