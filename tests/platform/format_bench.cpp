// The formatter's speed on the lines the tool writes, beside snprintf for scale.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/format/format.h"

namespace {

// Times wsprintfA on two short number lines and on string copies of three lengths, then times
// snprintf on the same two number lines. Each loop formats into a stack buffer, and the number
// loops change an argument every round so that the work cannot be folded into a constant.
// DoNotOptimize keeps the returned length alive and ClobberMemory makes the compiler treat the
// buffer as read.
void FormatFileSize(benchmark::State& state) {
  char output[WSPRINTF_LIMIT];
  unsigned int size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        wsprintfA(output, "FILE SELECT : %d BYTE \r\n", static_cast<int>(++size)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FormatFileSize);

void FormatOffset(benchmark::State& state) {
  char output[WSPRINTF_LIMIT];
  unsigned int offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        wsprintfA(output, " Running OFFSET : %06Xh / %06Xh", offset += 1000, 0x80000u));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(FormatOffset);

// The log's copy of a formatted line: "%s" with a line of the given length.
void FormatCopy(benchmark::State& state) {
  // Built before the loop, so its allocation is not part of the measured time.
  const std::string line(static_cast<std::size_t>(state.range(0)), 'x');
  char output[WSPRINTF_LIMIT];
  for (auto _ : state) {
    benchmark::DoNotOptimize(wsprintfA(output, "%s", line.c_str()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// 40 and 1000 characters fit below the 1023-character cut; 100000 goes far past it and shows what
// a long source costs once the output is full.
BENCHMARK(FormatCopy)->Arg(40)->Arg(1000)->Arg(100000);

void SnprintfFileSize(benchmark::State& state) {
  char output[WSPRINTF_LIMIT];
  unsigned int size = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(output, sizeof(output), "FILE SELECT : %d BYTE \r\n",
                                           static_cast<int>(++size)));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SnprintfFileSize);

void SnprintfOffset(benchmark::State& state) {
  char output[WSPRINTF_LIMIT];
  unsigned int offset = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::snprintf(
        output, sizeof(output), " Running OFFSET : %06Xh / %06Xh", offset += 1000, 0x80000u));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(SnprintfOffset);

}  // namespace
