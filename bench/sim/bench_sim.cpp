// What one driver call costs the tool. A Verify of a 512 KiB image is 524,288 IO_READ
// calls and a Program twice that, so the read must stay in the nanoseconds; the program
// call is measured bare and with a datasheet program time, sleeping and spinning.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "board/vorniq.h"
#include "sim/vorniq_sim.h"

namespace {

// The same loaded library as the linked one, reached the way the tool reaches it.
void* library() {
  static void* handle = ::dlopen(VSIM_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <typename Function>
Function entry(const char* name) {
  return reinterpret_cast<Function>(::dlsym(library(), name));
}

// A board at position 0 from toml, opened; false (and the benchmark skipped) otherwise.
bool open_board(benchmark::State& state, const std::string& toml) {
  vsim_record(0);
  vsim_trace_to(nullptr);
  auto open = entry<PFN_VORNIQ_BDOpen>("VORNIQ_BDOpen");
  if (open == nullptr || vsim_configure(toml.c_str()) != 0 || open(0, 3, 1) != BD_OK) {
    state.SkipWithError("no board");
    return false;
  }
  return true;
}

std::string contents_file() { return "/tmp/vsim-bench-" + std::to_string(::getpid()) + ".bin"; }

void read_loop(benchmark::State& state, bool clear_recording) {
  auto io_status = entry<PFN_VORNIQ_IO_STATUS>("VORNIQ_IO_STATUS");
  benchmark::DoNotOptimize(io_status);
  uint32_t address = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(io_status(0, IO_READ, 0, address, 0));
    address = (address + 1) & 0x7FFFF;
    // Keeps the recording's memory bounded; once per million calls is noise.
    if (clear_recording && address == 0) vsim_clear_calls();
  }
  state.SetItemsProcessed(state.iterations());
}

void IoRead_MemoryBoard(benchmark::State& state) {
  if (!open_board(state, "[[board]]\n")) return;
  read_loop(state, false);
}
BENCHMARK(IoRead_MemoryBoard);

void IoRead_FileBoard(benchmark::State& state) {
  std::string file = contents_file();
  if (!open_board(state, "[[board]]\nfile = \"" + file + "\"\n")) return;
  read_loop(state, false);
  vsim_configure("");
  std::remove(file.c_str());
}
BENCHMARK(IoRead_FileBoard);

// For comparison: the full path every read takes while a call has to be counted.
void IoRead_FullPath(benchmark::State& state) {
  if (!open_board(state, "[[board]]\n[board.faults]\ndisappear_after = 4294967295\n")) return;
  read_loop(state, false);
}
BENCHMARK(IoRead_FullPath);

void IoRead_Recording(benchmark::State& state) {
  if (!open_board(state, "[[board]]\n")) return;
  vsim_record(1);
  read_loop(state, true);
  vsim_record(0);
  vsim_clear_calls();
}
BENCHMARK(IoRead_Recording);

void program_loop(benchmark::State& state) {
  auto io_status = entry<PFN_VORNIQ_IO_STATUS>("VORNIQ_IO_STATUS");
  benchmark::DoNotOptimize(io_status);
  uint32_t address = 0;
  for (auto _ : state) {
    // 0xFF leaves every cell as it is, so the loop can run as long as it likes.
    benchmark::DoNotOptimize(io_status(0, IO_PROGRAM, 0, address, 0xFF));
    address = (address + 1) & 0x7FFFF;
  }
  state.SetItemsProcessed(state.iterations());
}

void IoProgram_FileBoard(benchmark::State& state) {
  std::string file = contents_file();
  if (!open_board(state, "[[board]]\nfile = \"" + file + "\"\n")) return;
  program_loop(state);
  vsim_configure("");
  std::remove(file.c_str());
}
BENCHMARK(IoProgram_FileBoard);

void IoProgram_MemoryBoard(benchmark::State& state) {
  if (!open_board(state, "[[board]]\n")) return;
  program_loop(state);
}
BENCHMARK(IoProgram_MemoryBoard);

// The SST39SF040's byte-program time is 14 us typical, 20 us at most; 20 makes a full
// 512 KiB Program take about 10 s, as on the real board. The time passes in the chip: the
// CPU column is what the call itself costs, and wall_per_chip_time is the wall clock from
// the first program to the board's close (which waits for what the chip still owes) over
// the programs' own time, 1 when no time is lost and none is skipped.
void program_with_time(benchmark::State& state, const char* wait) {
  if (!open_board(state, std::string("[[board]]\nprogram_us = 20\nwait = \"") + wait + "\"\n"))
    return;
  const auto start = std::chrono::steady_clock::now();
  program_loop(state);
  entry<PFN_VORNIQ_BDClose>("VORNIQ_BDClose")(0);
  const std::chrono::duration<double, std::micro> wall = std::chrono::steady_clock::now() - start;
  state.counters["wall_per_chip_time"] =
      wall.count() / (20.0 * static_cast<double>(state.iterations()));
}

void IoProgram_20us_Sleep(benchmark::State& state) { program_with_time(state, "sleep"); }
BENCHMARK(IoProgram_20us_Sleep)->Unit(benchmark::kMicrosecond)->Iterations(20000);

// A driver that polls in software: the time is spent on the CPU, and lost whenever the
// process is left off its core.
void IoProgram_20us_Spin(benchmark::State& state) { program_with_time(state, "spin"); }
BENCHMARK(IoProgram_20us_Spin)->Unit(benchmark::kMicrosecond)->Iterations(20000);

}  // namespace

BENCHMARK_MAIN();
