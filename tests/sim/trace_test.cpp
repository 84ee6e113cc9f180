// The conversation as the emulator tells it: the trace file and the in-memory recording.
#ifndef _WIN32
#include <signal.h>
#endif

#include "sim_fixture.h"

namespace {

// One tool session: discovery, open, identification, a program and its read-back, the
// revision probe, close; then calls that reach no board.
void converse() {
  tDalvList list{};
  tDtail detail{};
  VORNIQ_BDSearch(&list);
  VORNIQ_BDDetailInfo(0, &detail);
  VORNIQ_BDOpen(0, 3, 1);
  VORNIQ_IO_STATUS2(0, 3, BD_ACCESS_BEGIN, 0, 0, 0);
  VORNIQ_IO_STATUS(0, IO_MODE, 0, 0, 1);
  VORNIQ_IO_STATUS(0, IO_WRITE, 0, 0x5555, 0xAA);
  VORNIQ_IO_STATUS(0, IO_WRITE, 0, 0x2AAA, 0x55);
  VORNIQ_IO_STATUS(0, IO_WRITE, 0, 0x5555, 0x90);
  VORNIQ_IO_STATUS(0, IO_READ, 0, 0, 0);
  VORNIQ_IO_STATUS(0, IO_READ, 0, 1, 0);
  VORNIQ_IO_STATUS(0, IO_WRITE, 0, 0x5555, 0xF0);
  VORNIQ_IO_STATUS(0, IO_PROGRAM, 0, 0x1F, 0x3C);
  VORNIQ_IO_STATUS(0, IO_READ, 0, 0x1F, 0);
  VORNIQ_IO_STATUS(0, IO_VERSION, 0, 0, 0);
  VORNIQ_IO_STATUS(0, IO_MODE, 0, 0, 0);
  VORNIQ_IO_STATUS2(0, 3, BD_ACCESS_END, 0, 0, 0);
  VORNIQ_BDClose(0);
  VORNIQ_IO_STATUS(0, IO_READ, 0, 0xFFFFFFFF, 0);
  VORNIQ_BDOpen(4294967295u, 3, 1);
  VORNIQ_BDDetailInfo(9, &detail);
}

const char kConversation[] =
    "BDSearch -> 128\n"
    "BDDetailInfo 0 -> 128\n"
    "BDOpen 0 3 1 -> 128\n"
    "IO_STATUS2 0 3 15 0 0 0 -> 0\n"
    "IO_STATUS 0 113 0 0x0 0x1 -> 0x0\n"
    "IO_STATUS 0 112 0 0x5555 0xaa -> 0x0\n"
    "IO_STATUS 0 112 0 0x2aaa 0x55 -> 0x0\n"
    "IO_STATUS 0 112 0 0x5555 0x90 -> 0x0\n"
    "IO_STATUS 0 111 0 0x0 0x0 -> 0xbf\n"
    "IO_STATUS 0 111 0 0x1 0x0 -> 0xb7\n"
    "IO_STATUS 0 112 0 0x5555 0xf0 -> 0x0\n"
    "IO_STATUS 0 114 0 0x1f 0x3c -> 0x0\n"
    "IO_STATUS 0 111 0 0x1f 0x0 -> 0x3c\n"
    "IO_STATUS 0 115 0 0x0 0x0 -> 0xffffffff\n"
    "IO_STATUS 0 113 0 0x0 0x0 -> 0x0\n"
    "IO_STATUS2 0 3 14 0 0 0 -> 0\n"
    "BDClose 0\n"
    "IO_STATUS 0 111 0 0xffffffff 0x0 -> 0xffffffff\n"
    "BDOpen 4294967295 3 1 -> 1\n"
    "BDDetailInfo 9 -> 1\n";

const char kBoard[] = "[[board]]\nversion = -1\n";

using sim_trace = SimTest;

TEST_F(sim_trace, the_environment_names_the_trace_file) {
  std::string trace = path("trace.txt");
  write_file(path("sim.toml"), kBoard);
  qvtest::SetEnv("VORNIQ_SIM_CONFIG", path("sim.toml"));
  qvtest::SetEnv("VORNIQ_SIM_TRACE", trace);
  vsim_reset();
  converse();
  EXPECT_EQ(file_text(trace), kConversation);
  // Every process of a run (the tool and each worker it starts) loads the library afresh
  // and adds its lines to the one file: nothing is ever emptied.
  vsim_reset();
  EXPECT_EQ(file_text(trace), kConversation) << "a load emptied the trace";
  converse();
  EXPECT_EQ(file_text(trace), std::string(kConversation) + kConversation);
}

#ifndef _WIN32  // fork and SIGKILL: win32_contents_test.cpp has the Windows kill
TEST_F(sim_trace, lines_are_in_the_file_when_the_process_is_killed) {
  std::string trace = path("killed.txt");
  configure(kBoard);
  int status = in_child([&] {
    if (vsim_trace_to(trace.c_str()) != 0) return 1;
    converse();
    ::raise(SIGKILL);
    return 2;
  });
  EXPECT_EQ(status, -SIGKILL);
  EXPECT_EQ(file_text(trace), kConversation);
}
#endif  // _WIN32

TEST_F(sim_trace, recording_gives_the_trace_text) {
  configure(kBoard);
  vsim_record(1);
  converse();
  EXPECT_EQ(vsim_calls(), std::string(kConversation));
  EXPECT_EQ(vsim_call_count(), 20u);
  vsim_clear_calls();
  EXPECT_STREQ(vsim_calls(), "");
  EXPECT_EQ(vsim_call_count(), 0u);
  ASSERT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK);
  read(0x1F);  // the fast path too is recorded while recording is on
  vsim_record(0);
  read(0);
  program(0, 0);
  EXPECT_EQ(vsim_calls(), std::string("BDOpen 0 3 1 -> 128\nIO_STATUS 0 111 0 0x1f 0x0 -> 0x3c\n"));
  vsim_reset();
  EXPECT_EQ(vsim_call_count(), 0u) << "a reset clears the recording";
}

// Both at once, and the trace follows vsim_trace_to from one file to the next.
TEST_F(sim_trace, trace_and_recording_together) {
  configure("[[board]]\n");
  vsim_record(1);
  ASSERT_EQ(vsim_trace_to(path("one.txt").c_str()), 0);
  VORNIQ_BDOpen(0, 3, 1);
  ASSERT_EQ(vsim_trace_to(path("two.txt").c_str()), 0);
  read(0x40);
  ASSERT_EQ(vsim_trace_to(nullptr), 0);
  VORNIQ_BDClose(0);
  EXPECT_EQ(file_text(path("one.txt")), "BDOpen 0 3 1 -> 128\n");
  EXPECT_EQ(file_text(path("two.txt")), "IO_STATUS 0 111 0 0x40 0x0 -> 0xff\n");
  EXPECT_EQ(vsim_calls(),
            std::string("BDOpen 0 3 1 -> 128\nIO_STATUS 0 111 0 0x40 0x0 -> 0xff\nBDClose 0\n"));
}

TEST_F(sim_trace, a_trace_file_that_cannot_be_opened_is_reported) {
  std::string trace = path("missing/trace.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_NE(vsim_trace_to(trace.c_str()), 0);
  std::string expected = trace + ": cannot open the trace file: No such file or directory";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected + "\n");
  EXPECT_EQ(vsim_last_error(), expected);
  configure("[[board]]\n");
  EXPECT_EQ(VORNIQ_BDOpen(0, 3, 1), BD_OK) << "the emulator works on without a trace";
}

}  // namespace
