// A contents file that another program cuts short or makes longer while its board is open:
// the board goes as an unplugged one does, with one line on stderr, and the tool lives on.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>

#include "sim_fixture.h"

namespace {

constexpr uint32_t kChipSize = 524288;

class sim_file_changes : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    file_ = path("board.bin");
    configure("[[board]]\nfile = \"" + file_ + "\"\n");
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
    program(0x10, 0x5A);
  }

  // Another process changes the file's size, as another program would.
  void resize_from_outside(off_t size) {
    ASSERT_EQ(in_child([&] { return ::truncate(file_.c_str(), size) == 0 ? 0 : 1; }), 0);
  }

  std::string line() const {
    return "libvorniq: board 0: " + file_ +
           ": the contents file changed size while the board was open; the board is gone, as "
           "if unplugged, and the file is left as it is";
  }

  // Gone as with disappear_after: closed, calls fail, no reopening, lock released, the
  // file as the other program left it.
  void expect_gone(off_t size) {
    EXPECT_EQ(read(0x10), 0xFFFFFFFFu);
    EXPECT_NE(write(0x5555, 0xAA), 0u);
    EXPECT_EQ(vsim_board_is_open(0), 0);
    EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_NO_BOARD);
    tDalvList list{};
    ASSERT_EQ(VORNIQ_BDSearch(&list), BD_OK);
    EXPECT_EQ(list.dwCount, 1u) << "the search still lists it";
    EXPECT_EQ(std::filesystem::file_size(file_), static_cast<uintmax_t>(size));
    int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock went with the board";
    ::close(fd);
  }

  std::string file_;
};

// Each way the tool's next call can meet the change. A page the file no longer reaches
// faults; the page it still covers and a longer file do not, and are found at the next
// call that is no per-byte read or program.
TEST_F(sim_file_changes, the_board_goes_at_the_next_call_that_meets_the_change) {
  struct Case {
    const char* name;
    off_t size;
    std::function<uint32_t()> call;
    uint32_t answer;  // of that call
  };
  const Case cases[] = {
      {"cut to nothing, a read (the fast path faults)", 0, [] { return read(0x40000); }, 0},
      {"cut to nothing, a program (the fast path faults)", 0, [] { return program(0x40000, 0x00); },
       0},
      {"cut to one page, a read past it", 4096, [] { return read(0x1000); }, 0},
      {"cut to one page, a command write", 4096, [] { return write(0x5555, 0xAA); }, 0xFFFFFFFF},
      {"cut to nothing, a chip erase", 0,
       [] {
         chip_erase();
         return 0u;
       },
       0},
      {"one byte longer, a command write", kChipSize + 1, [] { return write(0x5555, 0xAA); },
       0xFFFFFFFF},
      {"one byte longer, IO_STATUS2", kChipSize + 1,
       [] { return static_cast<uint32_t>(VORNIQ_IO_STATUS2(0, 3, BD_ACCESS_END, 0, 0, 0)); },
       0xFFFFFFFF},
      {"one byte longer, IO_MODE", kChipSize + 1,
       [] { return static_cast<uint32_t>(VORNIQ_IO_STATUS(0, IO_MODE, 0, 0, 0)); }, 0xFFFFFFFF},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    configure("[[board]]\nfile = \"" + file_ + "\"\n");
    std::filesystem::resize_file(file_, kChipSize);
    ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << vsim_last_error();
    resize_from_outside(row.size);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(row.call(), row.answer);
    expect_gone(row.size);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), line() + "\n") << "one line, once";
    EXPECT_EQ(vsim_last_error(), line());
  }
}

// The tool's Verify and Program loops on the fast path: the byte that meets the missing
// page reads 0, and every call after it answers as for a closed board.
TEST_F(sim_file_changes, a_verify_that_meets_a_cut_file_fails_at_the_next_byte) {
  resize_from_outside(8192);
  ::testing::internal::CaptureStderr();
  uint32_t address = 0;
  while (address < kChipSize && read(address) <= 0xFF) ++address;
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line() + "\n");
  EXPECT_EQ(address, 8193u) << "the read of 8192 met the fault";
  expect_gone(8192);
}

// With the trace on, every call takes the full path, and the read that faults is itself
// answered as for a closed board.
TEST_F(sim_file_changes, a_traced_read_that_faults_answers_as_gone) {
  ASSERT_EQ(vsim_trace_to(path("trace.txt").c_str()), 0);
  resize_from_outside(0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read(0x10), 0xFFFFFFFFu);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line() + "\n");
  expect_gone(0);
  EXPECT_NE(file_text(path("trace.txt")).find("IO_STATUS 0 111 0 0x10 0x0 -> 0xffffffff\n"),
            std::string::npos);
}

TEST_F(sim_file_changes, a_peek_of_a_cut_file_fails) {
  resize_from_outside(0);
  ::testing::internal::CaptureStderr();
  uint8_t cells[16];
  EXPECT_NE(vsim_peek(0, 0x10, cells, sizeof cells), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line() + "\n");
  expect_gone(0);
}

// Once the board has gone, the file is refused for its size until someone mends it, and
// then the next configuration opens it as before.
TEST_F(sim_file_changes, a_new_configuration_finds_the_file_as_it_was_left) {
  write(0x5555, 0xAA);
  resize_from_outside(kChipSize + 1);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(write(0x2AAA, 0x55), 0u);
  configure("[[board]]\nfile = \"" + file_ + "\"\n");
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), VSIM_FILE_ERROR);
  ::testing::internal::GetCapturedStderr();
  resize_from_outside(kChipSize);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  EXPECT_EQ(read(0x10), 0x5Au) << "what was programmed before the change";
}

// A SIGBUS that has nothing to do with a board's file still ends the process (or reaches
// the sanitizer's handler, which reports it and ends it).
TEST_F(sim_file_changes, other_bus_errors_are_left_to_what_was_there_before) {
  resize_from_outside(0);  // the emulator's handler is in place: a board file is mapped
  int status = in_child([&] {
    std::string other = path("other.bin");
    write_file(other, std::string(8192, 'x'));
    int fd = ::open(other.c_str(), O_RDWR | O_CLOEXEC);
    auto* map = static_cast<volatile uint8_t*>(
        ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0) return 2;
    // A sanitizer's report of the fault is expected here, and no news to the test's log.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDERR_FILENO);
    return static_cast<int>(map[4096]);  // faults: no page behind it
  });
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_NE(status, 0);
  EXPECT_NE(status, 2);
#else
  EXPECT_EQ(status, -SIGBUS);
#endif
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read(0x10), 0u) << "and the board's own fault is still caught";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line() + "\n");
  expect_gone(0);
}

// A Program killed by SIGKILL keeps every byte (contents_file_test.cpp); so does one that
// ends in a change of the file: the bytes before it are in the file.
TEST_F(sim_file_changes, bytes_programmed_before_a_growth_stay_in_the_file) {
  for (uint32_t address = 0; address < 4096; ++address) program(address, address & 0x7F);
  resize_from_outside(kChipSize + 4096);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(write(0x5555, 0xAA), 0u);
  ::testing::internal::GetCapturedStderr();
  std::vector<uint8_t> cells = file_bytes(file_);
  ASSERT_EQ(cells.size(), kChipSize + 4096);
  for (uint32_t address = 0; address < 4096; ++address) ASSERT_EQ(cells[address], address & 0x7F);
}

}  // namespace
