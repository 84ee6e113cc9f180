// A board's contents file is its flash: created erased, mapped while open, locked against a
// second process, and up to date whatever happens to the process.
#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#endif

#include <climits>
#include <optional>

#include "sim_fixture.h"

namespace {

// Adds to the common fixture what the contents tests share: a one-board configuration with a file,
// and a folder listing.
class sim_contents_file : public SimTest {
 protected:
  // The path is pasted into a quoted TOML string, so it must hold no quote, and a backslash would
  // start an escape. The extra text follows the board's own keys and so still belongs to that
  // board.
  void configure_file_board(const std::string& file, const std::string& chip = "SST39SF040",
                            const std::string& extra = "") {
    configure("[[board]]\nchip = \"" + chip + "\"\nfile = \"" + file + "\"\n" + extra);
  }
  // The order of a directory listing is unspecified, so compare the result as it stands only when
  // a single name is expected.
  std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

TEST_F(sim_contents_file, a_missing_file_is_created_erased_at_the_chip_size) {
  std::string file = path("new.bin");
  configure_file_board(file, "SST39SF010A");
  // Configuring only records the file name; the file appears with the open.
  EXPECT_FALSE(std::filesystem::exists(file)) << "nothing happens before the open";
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(file_bytes(file), std::vector<uint8_t>(131072, 0xFF));
  // The whole folder is compared, so any helper file left from the creation would show up here.
  EXPECT_EQ(names_in(folder_.string()), std::vector<std::string>{"new.bin"}) << "no temporary left";
}

TEST_F(sim_contents_file, programs_and_erases_land_in_the_file_at_once) {
  std::string file = path("live.bin");
  configure_file_board(file);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  program(0x1234, 0x5A);
  EXPECT_EQ(file_bytes(file)[0x1234], 0x5A) << "read through a second descriptor, board still open";
  chip_erase();
  EXPECT_EQ(file_bytes(file)[0x1234], 0xFF);
  // The last cell of the chip, so the reopening below also covers the far end of the file.
  program(0x7FFFF, 0x00);
  VORNIQ_BDClose(0);
  configure_file_board(file);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(read(0x7FFFF), 0x00u) << "a new configuration finds the old contents";
}

// A board never resizes a file to fit its chip, since the file may be something else altogether or
// the contents of another chip. The refusal must leave its 1000 bytes as they were.
TEST_F(sim_contents_file, a_file_of_another_size_is_refused_and_left_alone) {
  std::string file = path("short.bin");
  write_file(file, std::string(1000, 'x'));
  configure_file_board(file);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_FILE_ERROR);
  std::string expected = "libvorniq: board 0: " + file +
                         ": the contents file holds 1000 bytes, but a SST39SF040 holds 524288; "
                         "the board stays closed and the file is left as it is";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
  // The message is also kept for vsim_last_error(), there without the newline.
  EXPECT_EQ(vsim_last_error(), expected);
  EXPECT_EQ(file_text(file), std::string(1000, 'x'));
  EXPECT_EQ(vsim_board_is_open(0), 0);
}

TEST_F(sim_contents_file, unusable_files_refuse_the_open) {
  struct Case {
    const char* name;
    std::string file;
  };
  std::filesystem::create_directory(path("folder.bin"));
  // Given the exact size of the default chip, so that the read-only mode is the only thing left to
  // refuse it for.
  write_file(path("readonly.bin"), std::string(524288, '\xff'));
#ifdef _WIN32
  ::SetFileAttributesA(path("readonly.bin").c_str(), FILE_ATTRIBUTE_READONLY);
#else
  ::chmod(path("readonly.bin").c_str(), 0444);
#endif
  const Case cases[] = {
      {"a folder", path("folder.bin")},
      {"a file in a missing folder", path("missing/board.bin")},
      {"a read-only file", path("readonly.bin")},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
#ifdef _WIN32
    // Under wine as root the read-only attribute is a mode the account writes through.
    if (std::string(row.name) == "a read-only file") {
      // Finds out by trying whether the attribute holds for this account. OPEN_EXISTING neither
      // creates nor truncates, so the probe leaves the file unchanged; if it succeeds, the row
      // can't prove anything and is skipped.
      HANDLE writer = ::CreateFileA(row.file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
      if (writer != INVALID_HANDLE_VALUE) {
        ::CloseHandle(writer);
        continue;
      }
    }
#else
    if (::geteuid() == 0 && std::string(row.name) == "a read-only file")
      continue;  // root writes anyway
#endif
    configure_file_board(row.file);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_FILE_ERROR);
    std::string said = ::testing::internal::GetCapturedStderr();
    // Only the start is compared, because the reason after it differs between the rows and the
    // platforms.
    EXPECT_EQ(said.rfind("libvorniq: board 0: " + row.file + ": ", 0), 0u) << said;
  }
  EXPECT_FALSE(std::filesystem::exists(path("missing"))) << "only the default board makes folders";
}

// The name is resolved against the folder of the configuration file and not the current directory,
// so a configuration and its flash can be moved together.
TEST_F(sim_contents_file, a_relative_file_is_taken_from_the_configuration_folder) {
  std::filesystem::create_directory(path("conf"));
  write_file(path("conf/sim.toml"), "[[board]]\nfile = \"flash.bin\"\n");
  ASSERT_EQ(vsim_configure_file(path("conf/sim.toml").c_str()), 0) << vsim_last_error();
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_TRUE(std::filesystem::exists(path("conf/flash.bin")));
}

TEST_F(sim_contents_file, peek_and_poke_reach_the_file_of_a_closed_board) {
  std::string file = path("closed.bin");
  configure_file_board(file, "SST39SF020A");
  uint8_t cell = 0;
  // A peek doesn't create the file, while the poke below does, at the full size of the chip.
  EXPECT_NE(vsim_peek(0, 0, &cell, 1), 0) << "no file yet";
  uint8_t data[] = {1, 2, 3};
  // Three bytes from 0x3FFFD end exactly at the chip's 0x40000 bytes. The later try from 0x3FFFE
  // would reach 0x40001 and is refused.
  ASSERT_EQ(vsim_poke(0, 0x3FFFD, data, 3), 0);
  EXPECT_EQ(file_bytes(file).size(), 262144u);
  EXPECT_EQ(peek(0x3FFFE), 2);
  EXPECT_NE(vsim_poke(0, 0x3FFFE, data, 3), 0) << "runs past the chip";
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  // Still the 3 of the first poke. Had the refused one written the part that fits, this cell would
  // hold 2.
  EXPECT_EQ(read(0x3FFFF), 3u);
}

#ifndef _WIN32  // fork, SIGKILL, modes and descriptors: win32_contents_test.cpp has Windows' own
TEST_F(sim_contents_file, the_default_board_lives_in_the_state_folder) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg_state_home;
    std::string expected;
  };
  const Case cases[] = {
      {"XDG_STATE_HOME", path("state"), path("state/qvflash/board0.bin")},
      {"unset: ~/.local/state", std::nullopt, path("home/.local/state/qvflash/board0.bin")},
      {"relative: ignored", "relative/state", path("home/.local/state/qvflash/board0.bin")},
  };
  // Set for all rows; it decides the place only when XDG_STATE_HOME is unset or not an absolute
  // path.
  qvtest::SetEnv("HOME", path("home"));
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    if (row.xdg_state_home) {
      qvtest::SetEnv("XDG_STATE_HOME", *row.xdg_state_home);
    } else {
      qvtest::UnsetEnv("XDG_STATE_HOME");
    }
    // The environment is read again here, so both variables must be set by now.
    vsim_reset();
    EXPECT_STREQ(vsim_last_error(), "");
    tDalvList list{};
    ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
    EXPECT_EQ(list.dwCount, 1u);
    EXPECT_EQ(list.dwType[0], 4u);
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << vsim_last_error();
    EXPECT_EQ(VORNIQ_IO_STATUS(0, IO_VERSION, 0, 0, 0), 0) << "new revision";
    write(0x5555, 0xAA);
    write(0x2AAA, 0x55);
    write(0x5555, 0x90);
    // Manufacturer and device byte in one number: 0xBF * 256 + 0xB7 is 0xBFB7.
    EXPECT_EQ(read(0) * 256 + read(1), 0xBFB7u) << "SST39SF040";
    EXPECT_EQ(file_bytes(row.expected), std::vector<uint8_t>(524288, 0xFF));
    struct stat status {};
    ASSERT_EQ(::stat(std::filesystem::path(row.expected).parent_path().c_str(), &status), 0);
    // The mask strips the file type from st_mode. What remains must give the folder to its owner
    // alone.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    // Replaces the configuration, and with it the open board, before its file is removed. The
    // removal matters because the last two rows expect the same path: a file left by one would let
    // the next pass without creating anything.
    vsim_configure("");
    std::filesystem::remove_all(path("state"));
    std::filesystem::remove_all(path("home"));
  }
}
#endif  // _WIN32

// The lock is per open of the file, not per process: a second board of this process on the
// same file is refused as well.
TEST_F(sim_contents_file, two_boards_on_one_file_exclude_each_other) {
  std::string file = path("shared.bin");
  configure("[[board]]\nfile = \"" + file + "\"\n[[board]]\nfile = \"" + file + "\"\n");
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(VORNIQ_BDOpen(1, 3, 1), VSIM_IN_USE);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "libvorniq: board 1: " + file + ": the contents file is in use by another process\n");
  VORNIQ_BDClose(0);
  // The refused open leaves nothing behind: once board 0 lets go of the file, board 1 opens it
  // without a new configuration.
  EXPECT_EQ(VORNIQ_BDOpen(1, 3, 1), BD_OK);
}

#ifndef _WIN32  // fork, SIGKILL, modes and descriptors: win32_contents_test.cpp has Windows' own
TEST_F(sim_contents_file, a_second_process_cannot_open_an_open_board) {
  std::string file = path("locked.bin");
  std::string config = "[[board]]\nfile = \"" + file + "\"\n";
  configure(config);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  // Runs in a forked child, which hands the number back to the parent; 99 marks a child that
  // couldn't even configure.
  auto second_tool = [&] {
    // A fresh emulator in the child: configuring closes what the fork handed down.
    if (vsim_configure(config.c_str()) != 0) return 99;
    return static_cast<int>(VORNIQ_BDOpen(0, 3, 1));
  };
  EXPECT_EQ(in_child(second_tool), VSIM_IN_USE);
  EXPECT_EQ(in_child(second_tool), VSIM_IN_USE)
      << "the first child's close dropped the parent's lock";
  VORNIQ_BDClose(0);
  // Shows that the lock was the only obstacle: the same child succeeds as soon as the parent has
  // closed its board.
  EXPECT_EQ(in_child(second_tool), BD_OK);
}
#endif  // _WIN32

// The tool killed in the middle of a Program: the file holds every byte programmed before
// the kill, the rest is still erased, and the next process can open the board at once.
#ifndef _WIN32  // fork, SIGKILL, modes and descriptors: win32_contents_test.cpp has Windows' own
TEST_F(sim_contents_file, contents_survive_sigkill_during_a_long_program) {
  std::string file = path("killed.bin");
  configure_file_board(file);
  // The values stop at 250, so a programmed cell never looks erased and the point where the
  // programming stopped can be read off the file.
  auto pattern = [](uint32_t address) { return static_cast<uint8_t>(address % 251); };
  int progress[2];
  ASSERT_EQ(::pipe(progress), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(progress[0]);
    if (VORNIQ_BDOpen(0, 3, 1) != BD_OK) ::_exit(1);
    for (;;) {  // over and over: the parent decides when it ends
      // Later rounds program the same values again, which leaves the cells as they are, so the
      // file stays comparable however far the child gets.
      for (uint32_t address = 0; address < 524288; ++address) {
        program(address, pattern(address));
        // Reported only after the 4096 bytes are programmed, so a number the parent has read is a
        // promise about the file.
        if ((address + 1) % 4096 == 0) {
          uint32_t done = address + 1;
          if (::write(progress[1], &done, sizeof done) != sizeof done) ::_exit(2);
        }
      }
    }
  }
  ::close(progress[1]);
  // Waits for the first 65536 bytes. The parent has closed its own writing end, so if the child
  // exits early the read returns 0 and the test fails instead of hanging.
  uint32_t reported = 0;
  while (reported < 65536) ASSERT_EQ(::read(progress[0], &reported, sizeof reported), 4);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(progress[0]);
  // A child that left through _exit would not count: the test needs one that was killed in
  // mid-work.
  ASSERT_TRUE(WIFSIGNALED(status));

  std::vector<uint8_t> cells = file_bytes(file);
  ASSERT_EQ(cells.size(), 524288u);
  uint32_t programmed = 0;
  while (programmed < cells.size() && cells[programmed] == pattern(programmed)) ++programmed;
  // The child goes on between its last report and the signal, so the file may hold more than was
  // reported, but not less.
  EXPECT_GE(programmed, reported);
  for (uint32_t address = programmed; address < cells.size(); ++address) {
    ASSERT_EQ(cells[address], 0xFF)
        << "at " << address << ", after " << programmed << " programmed";
  }
  // The parent configured this board before the fork but didn't open it, so this is its first
  // open.
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << "the lock died with the process";
  // Address 4096 is among the reported bytes; its value is 4096 % 251, which is 80.
  EXPECT_EQ(read(0x1000), pattern(0x1000));
}
#endif  // _WIN32

#ifndef _WIN32  // fork, SIGKILL, modes and descriptors: win32_contents_test.cpp has Windows' own
// Looks up the process's own descriptors for the contents file and the trace file. An inherited
// descriptor could keep a file open, and a board locked, in a program started by the tool.
TEST_F(sim_contents_file, descriptors_are_closed_on_exec) {
  std::string file = path("cloexec.bin");
  std::string trace = path("trace.txt");
  configure_file_board(file);
  ASSERT_EQ(vsim_trace_to(trace.c_str()), 0);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
    // Other descriptors are passed over, as are links that can't be read any more, such as one
    // closed during the walk.
    if (error || (target != file && target != trace)) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    ++seen;
  }
  // Without this count the test would pass even if the loop had recognised neither file.
  EXPECT_EQ(seen, 2);
}
#endif  // _WIN32

}  // namespace
