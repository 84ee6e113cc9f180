// The real dialog against boards that fail, one emulator fault per row: each row checks
// the log lines, the box and the status line the operator sees, that no failed step is
// reported as a success, and then that the tool goes on working - the emulator set up
// with a good board again, the board button clicked, and an Auto Run that writes it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reliability/reliability_fixture.h"

namespace reliability {
namespace {

// A good GRB1A board; every row's faulty board is this one with a fault added.
const std::string kGood = "[[board]]\ntype = 3\nchip = \"SST39SF010A\"\n";

// The image: 300 bytes of pattern, or 100 of pattern and 200 of the 0xFF padding that
// fills logic files to their chip's size.
enum class ImageKind { Pattern, Padded };

std::vector<BYTE> MakeImage(ImageKind kind) {
  std::vector<BYTE> image = Pattern(300);
  if (kind == ImageKind::Padded) std::fill(image.begin() + 100, image.end(), BYTE{0xFF});
  return image;
}

enum class Setup {
  None,
  HeldElsewhere,  // another process has the board open before the window starts
  RealTime,       // the waits are spent for real: the emulator's busy time runs on the clock
};

struct FaultRow {
  const char* name;
  std::string toml;  // "@FILE@" stands for the board's contents file
  Setup setup;
  ImageKind image;
  bool flashEqual;  // the flash holds the image before the command
  int button;       // 0: the start-up is the command
  std::string log;  // what the start-up, or the command, adds to the log
  std::string box;  // "" for none
  UINT icon;
  std::string status;
  int programsOfByte;  // IO_PROGRAM calls expected at programAddress (0: not checked)
  uint32_t programAddress;
};

const std::string kNotFound = "Qv Series BOARD NOT FOUND \r\n";
const std::string kInitFail = "BOARD INIT FAIL\r\n";
const std::string kAutoRunToProgram =
    "Chip's Function : READ VERIFY Start.. \r\n"
    "This Logic is ready to be written ! ! \r\n"
    "Chip's Function : ERASE SUCCESS \r\n"
    "Chip's Function : PROGRAM Start.. \r\n";
const std::string kAutoRunProgramFails =
    kAutoRunToProgram + "Chip's Function : PROGRAM FAIL ! \r\n";
const std::string kAutoRunSucceeds = kAutoRunToProgram +
                                     "Chip's Function : PROGRAM SUCCESS \r\n"
                                     "Chip's Function : VERIFY Start.. \r\n"
                                     "Chip's Function : VERIFY SUCCESS \r\n";
const std::string kProgramFails =
    "Chip's Function : PROGRAM Start.. \r\nChip's Function : PROGRAM FAIL ! \r\n";
const std::string kVerifyFails =
    "Chip's Function : VERIFY Start.. \r\nChip's Function : VERIFY FAIL ! \r\n";

std::string ErrorAt(unsigned offset) {
  char text[64];
  std::snprintf(text, sizeof text, " ERROR   OFFSET : %06Xh / 00012Ch", offset);
  return text;
}

std::string Faulty(const std::string& faults) { return kGood + "[board.faults]\n" + faults + "\n"; }

// Calls a board serves after its open before a command: the two access calls and the
// eight of the identification (a GRB1A gets no revision probe).
constexpr int kCallsAtStart = 10;

std::string GoneAfter(int calls) {
  return Faulty("disappear_after = " + std::to_string(kCallsAtStart + calls));
}

const FaultRow kRows[] = {
    {"search_fails", "[search]\nresult = 0\n" + kGood, Setup::None, ImageKind::Pattern, false, 0,
     kNotFound, "", 0, "", 0, 0},
    {"zero_boards", "[search]\ncount = 0\n", Setup::None, ImageKind::Pattern, false, 0, kNotFound,
     "", 0, "", 0, 0},
    {"open_refused", Faulty("refuse_open = true"), Setup::None, ImageKind::Pattern, false, 0,
     kInitFail, "", 0, "", 0, 0},
    {"board_held_by_another_process", kGood + "file = \"@FILE@\"\n", Setup::HeldElsewhere,
     ImageKind::Pattern, false, 0, kInitFail, "", 0, "", 0, 0},
    {"bit_stuck_at_0", Faulty("stuck_at_0 = [{ address = 7, mask = 0x04 }]"), Setup::None,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunProgramFails, " AUTORUN FAIL ! ", MB_ICONERROR,
     ErrorAt(7), 0, 0},
    {"bit_stuck_at_1", Faulty("stuck_at_1 = [{ address = 9, mask = 0x01 }]"), Setup::None,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunProgramFails, " AUTORUN FAIL ! ", MB_ICONERROR,
     ErrorAt(9), 0, 0},
    {"weak_byte_good_on_the_second_try", Faulty("weak = [{ address = 5, fails = 1 }]"), Setup::None,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunSucceeds, " AUTORUN SUCCESS ! ",
     MB_ICONINFORMATION, ErrorAt(0), 2, 5},
    {"weak_byte_good_on_the_third_try", Faulty("weak = [{ address = 5, fails = 2 }]"), Setup::None,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunSucceeds, " AUTORUN SUCCESS ! ",
     MB_ICONINFORMATION, ErrorAt(0), 3, 5},
    {"weak_byte_bad_on_all_three_tries", Faulty("weak = [{ address = 5, fails = 3 }]"), Setup::None,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunProgramFails, " AUTORUN FAIL ! ", MB_ICONERROR,
     ErrorAt(5), 3, 5},
    // The identification at start-up sends six command writes; the erase's sixth is the 12th.
    {"sixth_erase_write_rejected", Faulty("write_fails_at = 12"), Setup::None, ImageKind::Pattern,
     false, IDC_ERASE, "Chip's Function : ERASE FAIL ! \r\n", " ERASE FAIL ! ", MB_ICONERROR, "", 0,
     0},
    {"board_gone_during_program", GoneAfter(2 * 150), Setup::None, ImageKind::Pattern, false,
     IDC_PROGRAM, kProgramFails, " PROGRAM FAIL ! ", MB_ICONERROR, ErrorAt(150), 0, 0},
    {"board_gone_during_verify", GoneAfter(200), Setup::None, ImageKind::Pattern, true, IDC_VERIFY,
     kVerifyFails, " VERIFY FAIL ! ", MB_ICONERROR, ErrorAt(200), 0, 0},
    // A board that is gone answers every read with -1, whose low byte is the 0xFF of the
    // padding: still no byte of it may count as written or verified.
    {"board_gone_during_program_of_the_padding", GoneAfter(2 * 150), Setup::None, ImageKind::Padded,
     false, IDC_PROGRAM, kProgramFails, " PROGRAM FAIL ! ", MB_ICONERROR, ErrorAt(150), 0, 0},
    {"board_gone_during_verify_of_the_padding", GoneAfter(150), Setup::None, ImageKind::Padded,
     true, IDC_VERIFY, kVerifyFails, " VERIFY FAIL ! ", MB_ICONERROR, ErrorAt(150), 0, 0},
    // The erase is not polled: a chip still busy after the 100 ms wait ignores the programs
    // and answers its toggling status, and Auto Run must end in failure.
    {"chip_busy_past_the_erase_wait", Faulty("erase_busy_ms = 400"), Setup::RealTime,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunProgramFails, " AUTORUN FAIL ! ", MB_ICONERROR,
     ErrorAt(0), 0, 0},
    {"chip_busy_within_the_erase_wait", Faulty("erase_busy_ms = 40"), Setup::RealTime,
     ImageKind::Pattern, false, IDC_AUTORUN, kAutoRunSucceeds, " AUTORUN SUCCESS ! ",
     MB_ICONINFORMATION, ErrorAt(0), 0, 0},
};

// The board holder, running until Release.
class Holder {
 public:
  explicit Holder(const std::string& config) {
    int out[2], in[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = BOARD_HOLDER;
    char* const args[] = {program.data(), const_cast<char*>(config.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    m_input = in[1];
    char line[64] = {};
    const ssize_t got = ::read(out[0], line, sizeof line - 1);
    ::close(out[0]);
    m_said = got > 0 ? std::string(line, static_cast<size_t>(got)) : "";
  }
  ~Holder() { Release(); }
  const std::string& Said() const { return m_said; }
  // Ends the holder's input: it closes the board and exits. Answers its exit status.
  int Release() {
    if (m_pid <= 0) return -1;
    ::close(m_input);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t m_pid = 0;
  int m_input = -1;
  std::string m_said;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int ProgramsOf(uint32_t address) {
  const std::string prefix = "IO_STATUS 0 114 0 0x" + [address] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", address);
    return std::string(hex);
  }() + " ";
  int count = 0;
  const std::string calls = vsim_calls();
  for (std::size_t at = calls.find(prefix); at != std::string::npos;
       at = calls.find(prefix, at + 1)) {
    if (at == 0 || calls[at - 1] == '\n') ++count;
  }
  return count;
}

// Rows print as their names in GoogleTest's messages.
void PrintTo(const FaultRow& row, std::ostream* os) { *os << row.name; }

class DriverFaultTest : public ReliabilityTest, public ::testing::WithParamInterface<FaultRow> {};

TEST_P(DriverFaultTest, ReportsTheFaultAndGoesOnWorking) {
  const FaultRow& row = GetParam();
  const std::string toml = Replace(row.toml, "@FILE@", (dir_ / "board0.bin").string());
  const std::vector<BYTE> image = MakeImage(row.image);

  std::unique_ptr<Holder> holder;
  if (row.setup == Setup::HeldElsewhere) {
    const std::string config = (dir_ / "held.toml").string();
    std::ofstream(config) << toml;
    holder = std::make_unique<Holder>(config);
    ASSERT_EQ(holder->Said(), "held 128\n");
  }

  Start(toml);
  if (row.button == 0) {
    EXPECT_EQ(Log(), row.log);
    EXPECT_TRUE(responder_.messageBoxes.empty());
    EXPECT_FALSE(dlg_->m_pBoard->IsOpen());
  } else {
    ASSERT_TRUE(dlg_->m_pBoard->IsOpen()) << Log();
    if (row.flashEqual) Poke(image);
    LoadImage(image);
    vsim_clear_calls();
    MarkLog();
    responder_.Clear();
    Waits::RealTime() = row.setup == Setup::RealTime;
    {
      Watchdog watchdog(row.name, std::chrono::seconds(60));
      Click(row.button);
    }
    Waits::RealTime() = false;
    EXPECT_EQ(NewLog(), row.log);
    ASSERT_EQ(responder_.messageBoxes.size(), 1u);
    EXPECT_EQ(LastBox(), row.box);
    EXPECT_EQ(LastBoxType(), row.icon);
    if (row.programsOfByte != 0) {
      EXPECT_EQ(ProgramsOf(row.programAddress), row.programsOfByte);
    }
  }
  EXPECT_EQ(Status(), row.status);

  // The tool goes on working. Where a board button was offered, a good board behind it
  // opens and takes the image; where none ever was, the commands still answer, and only
  // with failures: there is no board to succeed on.
  if (Enabled(IDC_BOARD1)) {
    if (holder) {
      EXPECT_EQ(holder->Release(), 0);
    } else {
      ASSERT_EQ(vsim_configure(kGood.c_str()), 0) << vsim_last_error();
    }
    MarkLog();
    Click(IDC_BOARD1);
    EXPECT_EQ(NewLog(), "CHIP's ID : BFB5 \r\n");
    ASSERT_TRUE(dlg_->m_pBoard->IsOpen());
    if (row.button == 0) LoadImage(image);
    responder_.Clear();
    Click(IDC_AUTORUN);
    EXPECT_EQ(LastBox(), " AUTORUN SUCCESS ! ");
    EXPECT_EQ(Flash(static_cast<uint32_t>(image.size())), image);
  } else {
    LoadImage(image);
    responder_.Clear();
    Click(IDC_AUTORUN);
    Click(IDC_VERIFY);
    Click(IDC_PROGRAM);
    EXPECT_EQ(responder_.Texts(), (std::vector<std::string>{" AUTORUN FAIL ! ", " VERIFY FAIL ! ",
                                                            " PROGRAM FAIL ! "}));
  }
}

INSTANTIATE_TEST_SUITE_P(Reliability, DriverFaultTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<FaultRow>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace reliability
